// kestro query: the elements a path query selects in a file, one line each:
// the element's place as a path the program itself can read back, then
// " = " and its text; for a path that ends in an attribute step, "/@name"
// and the attribute's value instead. A step is the element's name, or,
// among same-named siblings, its name and an attribute that tells it apart
// ("parm[@name='X']"). Where the path language cannot say it (siblings
// alike in every attribute, a value holding "/" or both quotes, the root
// element), the place is the element's start tag in the file,
// FILE:LINE:COLUMN. Every path is checked by running it before it is
// printed.
#include <cstring>
#include <string>

#include "tools/cli.h"
#include "tools/diagnosis.h"
#include "tools/json_output.h"
#include "xml/nodelist.h"
#include "xpath/query.h"

namespace {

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

const char* AttributeValue(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

// The literal for value in a predicate, or empty when none can hold it: a
// literal has no escapes, and a "/" splits a path wherever it stands.
std::string Literal(const char* value) {
  if (strchr(value, '/') != nullptr) return std::string();
  if (strchr(value, '\'') == nullptr) return std::string("'") + value + "'";
  if (strchr(value, '"') == nullptr) return std::string("\"") + value + "\"";
  return std::string();
}

// The step that leads from node's parent to node alone, or empty.
std::string StepTo(const XmlNode* node) {
  int same = 0;
  for (const XmlNode* sibling = node->parent->firstChild; sibling != nullptr; sibling = sibling->nextSibling)
    if (strcmp(sibling->name, node->name) == 0) ++same;
  if (same == 1) return node->name;
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
    std::string literal = Literal(a->value);
    if (literal.empty() || AttributeValue(node, a->name) != a->value) continue;  // a duplicate name
    bool unique = true;
    for (const XmlNode* sibling = node->parent->firstChild; sibling != nullptr && unique;
         sibling = sibling->nextSibling) {
      if (sibling == node || strcmp(sibling->name, node->name) != 0) continue;
      const char* other = AttributeValue(sibling, a->name);
      unique = other == nullptr || strcmp(other, a->value) != 0;
    }
    if (unique) return std::string(node->name) + "[@" + a->name + "=" + literal + "]";
  }
  return std::string();
}

// A path from the root element that selects node and nothing else, or empty.
std::string ReadablePath(XmlDocument* document, const XmlNode* node) {
  if (node->parent == nullptr) return std::string();
  std::string path;
  for (const XmlNode* at = node; at->parent != nullptr; at = at->parent) {
    std::string step = StepTo(at);
    if (step.empty()) return std::string();
    path = path.empty() ? step : step + "/" + path;
  }
  XmlCursor cursor(document);
  XmlNodeList* selected = cursor.SelectNodes(path.c_str());
  bool exact = false;
  if (selected != nullptr && selected->GetCount() == 1) {
    XmlCursor match;
    selected->Rewind();
    selected->GetCurrent(&match);
    exact = match.node == node;
  }
  delete selected;
  return exact ? path : std::string();
}

// FILE:LINE:COLUMN of node's start tag. The parser ends names in place in its
// copy of the text, so a name's address in that copy is its offset.
std::string Location(const XmlDocument& document, const std::string& name, const std::string& text,
                     const XmlNode* node) {
  for (const XmlBlock* block = document.stringBlocks; block != nullptr; block = block->next) {
    const char* base = reinterpret_cast<const char*>(block + 1);
    if (node->name <= base || node->name >= base + text.size()) continue;
    size_t offset = static_cast<size_t>(node->name - base) - 1;
    size_t length = strlen(node->name);
    if (text[offset] != '<' || text.compare(offset + 1, length, node->name) != 0) break;
    size_t line, column;
    LineAndColumn(text, offset, &line, &column);
    return name + ":" + std::to_string(line) + ":" + std::to_string(column);
  }
  return name;
}

}  // namespace

int RunQuery(const Verb& verb, int argc, char** argv) {
  static const OptionRule kOptions[] = {{"--count", false}, {"--json", false}};
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kOptions, 2, &line, &status)) return status;
  if (line.operands.size() != 2) return UsageError(verb, "give one FILE and one PATH");
  const char* operand = line.operands[0];
  const char* path = line.operands[1];
  bool asJson = line.Has("--json");

  std::string text;
  if (!ReadInputOrComplain(verb, operand, &text)) return ExitFailed;
  std::string name = InputName(operand);
  XmlDocument document;
  if (!ParseOrDiagnose(name, text, &document)) return ExitFailed;

  XmlCursor cursor(&document);
  XmlNodeList* selected = cursor.SelectNodes(path);
  if (selected == nullptr) {
    return UsageError(verb, "bad path \"%s\": error %u %s", OneLine(path).c_str(),
                      static_cast<unsigned>(document.lastPathError),
                      document.GetPathErrorText());
  }
  int32_t count = selected->GetCount();
  JsonWriter json;
  if (line.Has("--count")) {
    if (asJson) {
      json.BeginObject();
      json.Key("count");
      json.Number(count);
      json.EndObject();
      Output(json.Finish());
    } else {
      OutputFormat("%d\n", static_cast<int>(count));
    }
    delete selected;
    return count > 0 ? ExitOk : ExitFailed;
  }
  bool attributes = EndsInAttributeStep(path);
  json.BeginObject();
  json.Key("matches");
  json.BeginArray();
  XmlCursor match;
  for (selected->Rewind(); selected->current != nullptr; selected->MoveNext()) {
    selected->GetCurrent(&match);
    std::string readable = ReadablePath(&document, match.node);
    std::string location = Location(document, name, text, match.node);
    bool attribute = attributes && match.attribute != nullptr;
    bool hasText = !attribute && match.node->text != nullptr &&
                   !(match.node->firstChild != nullptr && IsBlank(match.node->text));
    if (asJson) {
      json.BeginObject();
      json.Key("path");
      if (readable.empty()) {
        json.Null();
      } else {
        json.String(readable);
      }
      json.Key("location");
      json.String(location);
      if (attribute) {
        json.Key("attribute");
        json.String(match.attribute->name);
        json.Key("value");
        json.String(match.attribute->value);
      } else {
        json.Key("text");
        if (hasText) {
          json.String(match.node->text);
        } else {
          json.Null();
        }
      }
      json.EndObject();
      continue;
    }
    std::string entry = readable.empty() ? location : readable;
    if (attribute) {
      entry += "/@" + std::string(match.attribute->name) + " = " + EscapeText(match.attribute->value);
    } else if (hasText) {
      entry += " = " + EscapeText(match.node->text);
    }
    Output(entry + "\n");
  }
  json.EndArray();
  json.EndObject();
  if (asJson) Output(json.Finish());
  delete selected;
  return count > 0 ? ExitOk : ExitFailed;
}
