// kestro query: the elements a path query selects in a file, one line each:
// the element's place as a path from the root, with a position among its
// same-named siblings where there are several ("/a/b[2]/c"), then " = " and
// its text; for a path that ends in an attribute step, "/@name" and the
// attribute's value instead.
#include <cstring>
#include <string>

#include "tools/cli.h"
#include "tools/diagnosis.h"
#include "xml/nodelist.h"
#include "xpath/query.h"

namespace {

std::string PlaceOf(const XmlNode* node) {
  std::string place;
  for (; node != nullptr; node = node->parent) {
    std::string step = std::string("/") + node->name;
    if (node->parent != nullptr) {
      int index = 0, same = 0;
      for (const XmlNode* sibling = node->parent->firstChild; sibling != nullptr;
           sibling = sibling->nextSibling) {
        if (strcmp(sibling->name, node->name) != 0) continue;
        ++same;
        if (sibling == node) index = same;
      }
      if (same > 1) step += "[" + std::to_string(index) + "]";
    }
    place = step + place;
  }
  return place;
}

bool IsBlank(const char* text) {
  for (; *text != '\0'; ++text)
    if (static_cast<unsigned char>(*text) > 0x20) return false;
  return true;
}

// Whether the path's last step is an attribute step, read by the library's
// own path parser so that the answer follows its grammar exactly.
bool EndsInAttributeStep(const char* path) {
  CompiledPath compiled;
  if (compiled.Compile(path) != PathErrorNone || compiled.count == 0) return false;
  return compiled.steps[compiled.count - 1].kind == KindAttributeTest;
}

}  // namespace

int RunQuery(const Verb& verb, int argc, char** argv) {
  static const OptionRule kOptions[] = {{"--count", false}};
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kOptions, 1, &line, &status)) return status;
  if (line.operands.size() != 2) return UsageError(verb, "give one FILE and one PATH");
  const char* operand = line.operands[0];
  const char* path = line.operands[1];

  XmlDocument document;
  std::string reason;
  LoadOutcome loaded = LoadOrDiagnose(operand, &document, &reason);
  if (loaded == LoadUnreadable) Complain(verb, "%s: %s", InputName(operand).c_str(), reason.c_str());
  if (loaded != LoadDone) return ExitFailed;

  XmlCursor cursor(&document);
  XmlNodeList* selected = cursor.SelectNodes(path);
  if (selected == nullptr) {
    return UsageError(verb, "bad path \"%s\": error %u %s", OneLine(path).c_str(),
                      static_cast<unsigned>(document.lastPathError),
                      document.GetPathErrorText());
  }
  int32_t count = selected->GetCount();
  if (line.Has("--count")) {
    OutputFormat("%d\n", static_cast<int>(count));
  } else {
    bool attributes = EndsInAttributeStep(path);
    XmlCursor match;
    for (selected->Rewind(); selected->current != nullptr; selected->MoveNext()) {
      selected->GetCurrent(&match);
      std::string entry = PlaceOf(match.node);
      if (attributes && match.attribute != nullptr) {
        entry += "/@" + std::string(match.attribute->name) + " = " + OneLine(match.attribute->value);
      } else if (match.node->text != nullptr &&
                 !(match.node->firstChild != nullptr && IsBlank(match.node->text))) {
        entry += " = " + OneLine(match.node->text);
      }
      entry += '\n';
      Output(entry);
    }
  }
  delete selected;
  return count > 0 ? ExitOk : ExitFailed;
}
