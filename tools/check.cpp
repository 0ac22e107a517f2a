// kestro check: each file parsed as the module checks a Get or Set request.
// A request the module refuses comes back only as "request failed"; this is
// how its author learns which error the parser found and where.
#include <string>

#include "tools/cli.h"
#include "tools/diagnosis.h"

int RunCheck(const Verb& verb, int argc, char** argv) {
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, nullptr, 0, &line, &status)) return status;
  if (line.operands.empty()) return UsageError(verb, "no file given");
  bool allOk = true;
  for (const char* operand : line.operands) {
    std::string name = InputName(operand);
    std::string reason;
    XmlDocument document;
    LoadOutcome loaded = LoadOrDiagnose(operand, &document, &reason);
    if (loaded == LoadUnreadable) {
      fflush(stdout);
      fprintf(stderr, "%s: error cannot read the file: %s\n", name.c_str(), reason.c_str());
    }
    if (loaded == LoadDone) {
      OutputFormat("%s: ok\n", name.c_str());
    } else {
      allOk = false;
    }
  }
  return allOk ? ExitOk : ExitFailed;
}
