// kestro check-store: the store file against the schema, through the
// settings service's QX_CheckStore, in a session of its own. Each value
// that a Set would now refuse is printed as STORE:LINE:COLUMN: PATH: why,
// the way compilers point into a file; the values stay as they are.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/qxapi.h"
#include "tools/cli.h"
#include "tools/service_client.h"
#include "tools/store_access.h"
#include "xml/document.h"

namespace {

const char* AttributeOf(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return "";
}

// The report, asked for again with the size the service names when the
// first buffer is too small.
uint32_t AskReport(std::string* report) {
  static const char kInit[] = "kestro";
  QX_Init(kInit, sizeof kInit - 1);
  QxHandle session = 0;
  uint32_t result = QX_ConnectA(&session, "kestro-check-store", 0);
  if (result != 0) return result;
  std::vector<char> buffer(1 << 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t length = static_cast<uint32_t>(buffer.size());
    result = QX_CheckStore(session, buffer.data(), &length);
    if (result == QxResultAnswerTooSmall && attempt == 0) {
      buffer.resize(length);
      continue;
    }
    if (result != QxResultAnswerTooSmall) report->assign(buffer.data());
    break;
  }
  QX_Disconnect(session);
  return result;
}

}  // namespace

int RunCheckStore(const Verb& verb, int argc, char** argv) {
  CommandLine line;
  int status;
  const OptionRule kOptions[] = {kStoreOption};
  if (!ReadCommandLine(verb, argc, argv, kOptions, 1, &line, &status) || !ChooseStore(verb, line, &status))
    return status;
  if (!line.operands.empty()) return UsageError(verb, "check-store takes no operands; QXAPI_STORE names the store");
  std::string report;
  uint32_t result = AskReport(&report);
  XmlDocument document;
  document.options = ParseCharacterReferences;
  if (result != 0 || !document.ParseText(report.c_str()) || strcmp(document.root->name, "store-check") != 0) {
    Complain(verb, "%s", DescribeResult(result).c_str());
    ReportAnswerErrors(verb, report);
    return ExitStatusFor(result == 0 ? static_cast<uint32_t>(QxResultStoreMalformed) : result);
  }
  std::string file = AttributeOf(document.root, "file");
  int found = 0;
  fflush(stdout);
  for (const XmlNode* child = document.root->firstChild; child != nullptr; child = child->nextSibling) {
    ++found;
    if (strcmp(child->name, "schema-error") == 0) {
      fprintf(stderr, "%s\n", OneLine(AttributeOf(child, "desc")).c_str());
      continue;
    }
    fprintf(stderr, "%s:%s:%s: %s: %s\n", file.c_str(), AttributeOf(child, "line"), AttributeOf(child, "column"),
            OneLine(AttributeOf(child, "path")).c_str(), OneLine(AttributeOf(child, "desc")).c_str());
  }
  if (found != 0) return ExitFailed;
  OutputFormat("%s: ok\n", file.c_str());
  return ExitOk;
}
