// kestro check: each file loaded and parsed as the module checks a Get or Set
// request.
// A request the module refuses comes back only as "request failed"; this is
// how its author learns which error the parser found and where. With --json
// the verdicts are one document on standard output and nothing goes to
// standard error.
#include <string>

#include "tools/cli.h"
#include "tools/diagnosis.h"
#include "tools/json_output.h"

namespace {

void JsonPlace(JsonWriter* json, size_t offset, size_t line, size_t column) {
  json->Key("line");
  json->Number(static_cast<int64_t>(line));
  json->Key("column");
  json->Number(static_cast<int64_t>(column));
  json->Key("byte");
  json->Number(static_cast<int64_t>(offset));
}

void JsonVerdict(JsonWriter* json, const std::string& name, const Diagnosis* diagnosis) {
  json->BeginObject();
  json->Key("file");
  json->String(name);
  json->Key("ok");
  json->Bool(diagnosis == nullptr);
  if (diagnosis != nullptr) {
    json->Key("error");
    json->BeginObject();
    if (diagnosis->positioned) JsonPlace(json, diagnosis->offset, diagnosis->line, diagnosis->column);
    if (diagnosis->code != 0) {
      json->Key("code");
      json->Number(diagnosis->code);
    }
    json->Key("message");
    json->String(diagnosis->message);
    if (!diagnosis->detail.empty()) {
      json->Key("detail");
      json->String(diagnosis->detail);
    }
    if (diagnosis->hasNote) {
      json->Key("note");
      json->BeginObject();
      JsonPlace(json, diagnosis->noteOffset, diagnosis->noteLine, diagnosis->noteColumn);
      json->Key("message");
      json->String(diagnosis->note);
      json->EndObject();
    }
    json->EndObject();
  }
  json->EndObject();
}

}  // namespace

int RunCheck(const Verb& verb, int argc, char** argv) {
  static const OptionRule kOptions[] = {{"--json", false}};
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kOptions, 1, &line, &status)) return status;
  if (line.operands.empty()) return UsageError(verb, "no file given");
  bool asJson = line.Has("--json");
  JsonWriter json;
  json.BeginObject();
  json.Key("files");
  json.BeginArray();
  bool allOk = true;
  for (const char* operand : line.operands) {
    std::string name = InputName(operand);
    std::string text, reason;
    Diagnosis diagnosis;
    bool ok;
    XmlDocument document;
    LoadOutcome loaded = LoadDiagnosed(operand, &document, &text, &diagnosis, &reason);
    if (loaded == LoadUnreadable) diagnosis.message = "cannot read the file: " + reason;
    ok = loaded == LoadDone;
    allOk = allOk && ok;
    if (asJson) {
      JsonVerdict(&json, name, ok ? nullptr : &diagnosis);
    } else if (ok) {
      OutputFormat("%s: ok\n", name.c_str());
    } else {
      PrintDiagnosis(name, text, diagnosis);
    }
  }
  json.EndArray();
  json.EndObject();
  if (asJson) Output(json.Finish());
  return allOk ? ExitOk : ExitFailed;
}
