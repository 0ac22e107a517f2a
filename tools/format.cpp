// kestro format: a file written back by the document library's writer, in
// the layout the parser noted in it or the one the options ask for. The
// writer streams through a sink of our own straight to standard output;
// that sink is also where "--indent N" widens each level to N spaces, since
// the writer itself indents by one character per level.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/cli.h"
#include "tools/diagnosis.h"
#include "xml/writer.h"

namespace {

// Spaces per level, or 0 to write the writer's breaks as they come. The
// program writes one document at a time, so one setting serves.
uint32_t gSpacesPerLevel = 0;

// A piece cut from the tab layout string is a line break and its
// indentation: only there is a tab widened, never in a text or a value.
void FormatSink(XmlDocument*, const char* bytes, uint32_t count) {
  const char* tabs = kestro::detail::kLayoutTabs;
  bool isBreak = bytes >= tabs && bytes < tabs + kLayoutStorage;
  if (!isBreak || gSpacesPerLevel == 0) {
    Output(bytes, count);
    return;
  }
  static const std::string kSpaces(64, ' ');
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes[i] != '\t') {
      Output(bytes + i, 1);
      continue;
    }
    for (uint32_t left = gSpacesPerLevel; left > 0;) {
      uint32_t piece = left < kSpaces.size() ? left : static_cast<uint32_t>(kSpaces.size());
      Output(kSpaces.data(), piece);
      left -= piece;
    }
  }
}

}  // namespace

int RunFormat(const Verb& verb, int argc, char** argv) {
  static const OptionRule kOptions[] = {
      {"--indent", true}, {"--crlf", false}, {"--no-declaration", false}};
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kOptions, 3, &line, &status)) return status;
  if (line.operands.size() != 1) return UsageError(verb, "give one FILE");

  uint16_t clearBits = 0, setBits = 0;
  gSpacesPerLevel = 0;
  if (const std::string* indent = line.Value("--indent")) {
    clearBits |= FormatTabIndent | FormatSpaceIndent;
    setBits |= FormatLineBreak;
    if (*indent == "tab") {
      setBits |= FormatTabIndent;
    } else {
      char* end = nullptr;
      unsigned long width = strtoul(indent->c_str(), &end, 10);
      if (indent->empty() || *end != '\0' || !isdigit(static_cast<unsigned char>((*indent)[0])) ||
          width > 16) {
        return UsageError(verb, "--indent takes \"tab\" or a number of spaces from 0 to 16, not \"%s\"",
                          indent->c_str());
      }
      if (width > 0) {
        setBits |= FormatTabIndent;
        gSpacesPerLevel = static_cast<uint32_t>(width);
      }
    }
  }
  if (line.Has("--crlf")) setBits |= FormatLineBreak | FormatCrLf;
  if (line.Has("--no-declaration")) setBits |= FormatNoDeclaration;

  const char* operand = line.operands[0];
  XmlDocument document;
  std::string text, reason;
  LoadOutcome loaded = LoadOrDiagnose(operand, &document, &text, &reason);
  if (loaded == LoadUnreadable) Complain(verb, "%s: %s", InputName(operand).c_str(), reason.c_str());
  if (loaded != LoadDone) return ExitFailed;
  document.formatFlags = static_cast<uint16_t>((document.formatFlags & ~clearBits) | setBits);
  document.sink = FormatSink;
  document.WriteTree();
  Output((document.formatFlags & FormatCrLf) != 0 ? "\r\n" : "\n",
         (document.formatFlags & FormatCrLf) != 0 ? 2 : 1);
  return ExitOk;
}
