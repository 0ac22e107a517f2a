// kestro query: the elements a path query selects in a file, one line each:
// the element's place as a path the program itself can read back, then
// " = " and its text; for a path that ends in an attribute step, "/@name"
// and the attribute's value instead. A step is the element's name, or,
// among same-named siblings, its name and an attribute that tells it apart
// ("parm[@name='X']"). Where the path language cannot say it (siblings
// alike in every attribute, a value holding "/" or both quotes, the root
// element), the place is the element's start tag in the file,
// FILE:LINE:COLUMN. Every path is compiled before it is printed, to see
// that the library reads it as meant.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/cli.h"
#include "tools/diagnosis.h"
#include "tools/json_output.h"
#include "xml/nodelist.h"
#include "xpath/path.h"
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

// The literal for value in a predicate, or empty when none can hold it: a
// literal has no escapes, and a "/" splits a path wherever it stands.
std::string Literal(const char* value) {
  if (strchr(value, '/') != nullptr) return std::string();
  if (strchr(value, '\'') == nullptr) return std::string("'") + value + "'";
  if (strchr(value, '"') == nullptr) return std::string("\"") + value + "\"";
  return std::string();
}

// One step of a readable path: a name, and perhaps an attribute and its
// value that tell the element apart from its same-named siblings.
struct ReadableStep {
  const char* name;
  const char* attribute = nullptr;
  const char* value = nullptr;
};

// How often each name, and each name with an attribute and value, occurs
// among the children of one element; an attribute that an element repeats
// counts each time, so a value counted once is on one element alone, once.
struct SiblingIndex {
  std::unordered_map<std::string, int> names;
  std::unordered_map<std::string, int> values;

  static std::string Key(const char* name, const char* attribute, const char* value) {
    return std::string(name) + '\0' + attribute + '\0' + value;
  }
  explicit SiblingIndex(const XmlNode* parent) {
    for (const XmlNode* child = parent->firstChild; child != nullptr; child = child->nextSibling) {
      ++names[child->name];
      for (const XmlAttribute* a = child->firstAttribute; a != nullptr; a = a->next)
        ++values[Key(child->name, a->name, a->value)];
    }
  }
};

// Readable paths of one document. Each element's step is made from the
// index of its parent's children, built once for each parent, so that
// every match of a large query costs the depth of its element.
struct ReadablePaths {
  std::unordered_map<const XmlNode*, SiblingIndex> indexes;

  // The step that leads from node's parent to node alone; false when none.
  bool StepTo(const XmlNode* node, ReadableStep* step) {
    auto found = indexes.find(node->parent);
    if (found == indexes.end()) found = indexes.emplace(node->parent, SiblingIndex(node->parent)).first;
    const SiblingIndex& index = found->second;
    *step = ReadableStep{node->name};
    if (index.names.at(node->name) == 1) return true;
    for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
      if (Literal(a->value).empty()) continue;
      auto count = index.values.find(SiblingIndex::Key(node->name, a->name, a->value));
      if (count == index.values.end() || count->second != 1) continue;
      step->attribute = a->name;
      step->value = a->value;
      return true;
    }
    return false;
  }

  // A path from the root element that selects node alone, or empty. The
  // text is compiled and its steps compared with the ones meant, so that
  // no name or literal the path language would read otherwise gets through.
  std::string Of(const XmlNode* node) {
    if (node->parent == nullptr) return std::string();
    std::vector<ReadableStep> steps;
    for (const XmlNode* at = node; at->parent != nullptr; at = at->parent) {
      ReadableStep step;
      if (!StepTo(at, &step)) return std::string();
      steps.insert(steps.begin(), step);
    }
    std::string path;
    size_t expected = 0;
    for (const ReadableStep& step : steps) {
      if (!path.empty()) path += '/';
      path += step.name;
      ++expected;
      if (step.attribute != nullptr) {
        path += std::string("[@") + step.attribute + "=" + Literal(step.value) + "]";
        ++expected;
      }
    }
    CompiledPath compiled;
    if (compiled.Compile(path.c_str()) != PathErrorNone || compiled.count != expected)
      return std::string();
    uint32_t at = 0;
    for (const ReadableStep& step : steps) {
      const PathStep& test = compiled.steps[at++];
      if (test.kind != KindNameTest || test.axis != AxisChild || test.absolute || test.name == nullptr ||
          strcmp(test.name, step.name) != 0)
        return std::string();
      if (step.attribute == nullptr) continue;
      const PathStep& predicate = compiled.steps[at++];
      if (predicate.kind != KindEqual || predicate.name != nullptr || predicate.attributeName == nullptr ||
          strcmp(predicate.attributeName, step.attribute) != 0 || predicate.value == nullptr ||
          strcmp(predicate.value, step.value) != 0)
        return std::string();
    }
    return path;
  }
};

// FILE:LINE:COLUMN of elements' start tags. The parser ends names in place
// in its copy of the text, so a name's address in that copy is its offset;
// the line starts are found once, so that each element costs a search.
struct Locations {
  const XmlDocument& document;
  const std::string& name;
  const std::string& text;
  std::vector<size_t> lineStarts{0};

  Locations(const XmlDocument& document, const std::string& name, const std::string& text)
      : document(document), name(name), text(text) {
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
      lineStarts.push_back(at + 1);
  }

  std::string Of(const XmlNode* node) const {
    for (const XmlBlock* block = document.stringBlocks; block != nullptr; block = block->next) {
      const char* base = reinterpret_cast<const char*>(block + 1);
      if (node->name <= base || node->name >= base + text.size()) continue;
      size_t offset = static_cast<size_t>(node->name - base) - 1;
      size_t length = strlen(node->name);
      if (text[offset] != '<' || text.compare(offset + 1, length, node->name) != 0) break;
      size_t line = static_cast<size_t>(std::upper_bound(lineStarts.begin(), lineStarts.end(), offset) -
                                        lineStarts.begin());
      size_t column = offset - lineStarts[line - 1] + 1;
      return name + ":" + std::to_string(line) + ":" + std::to_string(column);
    }
    return name;
  }
};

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

  std::string name = InputName(operand);
  XmlDocument document;
  std::string text, reason;
  LoadOutcome loaded = LoadOrDiagnose(operand, &document, &text, &reason);
  if (loaded == LoadUnreadable) Complain(verb, "%s: %s", name.c_str(), reason.c_str());
  if (loaded != LoadDone) return ExitFailed;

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
  ReadablePaths readablePaths;
  // The parser has cut the loaded text where it stands, so the places of the
  // matches are counted on a regular file's text read again (a pipe's was
  // kept from its one read); a file that cannot be read again, or no longer
  // holds a match's tag where it stood, leaves that match with its file
  // name alone.
  if (text.empty() && count > 0 && !ReadInput(operand, &text, &reason)) text.clear();
  Locations locations(document, name, text);
  json.BeginObject();
  json.Key("matches");
  json.BeginArray();
  XmlCursor match;
  for (selected->Rewind(); selected->current != nullptr; selected->MoveNext()) {
    selected->GetCurrent(&match);
    std::string readable = readablePaths.Of(match.node);
    std::string location = locations.Of(match.node);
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
