// Schema: reading schema documents into the merged tree of groups, and the
// checks of one value against one setting. A document is read into a copy
// of the schema and the copy replaces it only when the whole document was
// read, so a document that fails half way leaves nothing of itself behind.
//
// The document library keeps no positions, so a message about an element
// finds its line and column by counting start tags in the text: the parser
// makes one element per start tag, in the order of the text.
#include "service/schema.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/qxapi.h"
#include "service/text_place.h"
#include "xml/document.h"

namespace {

bool Same(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Returns null when the attribute is absent and an empty string when it is written empty, and
// callers rely on the difference: Flag leaves its value alone for an absent attribute but rejects
// secret="". The comparison of names is exact in case.
const char* AttributeOf(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (Same(a->name, name)) return a->value;
  return nullptr;
}

}  // namespace

// --- Positions of elements in the text ---

namespace {

// Offsets of the start tags of text in order, as far as the root element
// reaches; comments, CDATA sections, processing instructions and end tags
// are passed over as the parser passes them.
std::vector<size_t> StartTagOffsets(const char* text) {
  // One forward pass in which end is set to the closing '>' of the construct at p, so that the
  // scan resumes one byte after it. Anything that looks like a tag inside a comment or CDATA
  // section is jumped over, since counting it would shift the number of every element that
  // follows.
  std::vector<size_t> offsets;
  const char* p = text;
  while ((p = strchr(p, '<')) != nullptr) {
    const char* end = nullptr;
    if (strncmp(p, "<!--", 4) == 0) {
      end = strstr(p + 4, "-->");
      // The match stands on the first of three bytes, so 2 more bring end to the '>' as in the
      // other branches. With "<!--a-->" at offset 0 the match is at 5, end becomes 7 and the scan
      // goes on at 8.
      if (end != nullptr) end += 2;
    } else if (strncmp(p, "<![CDATA[", 9) == 0) {
      end = strstr(p + 9, "]]>");
      if (end != nullptr) end += 2;
    } else if (p[1] == '?' || p[1] == '/') {
      end = strchr(p, '>');
    } else {
      offsets.push_back(static_cast<size_t>(p - text));
      // A '>' inside a quoted attribute value does not close the tag: in <a b="x>y"> the first '>'
      // is passed over because quote still holds the opening mark. The other kind of quote inside
      // a value is ordinary text for the same reason.
      char quote = 0;
      for (end = p + 1; *end != '\0'; ++end) {
        if (quote != 0) {
          if (*end == quote) quote = 0;
        } else if (*end == '"' || *end == '\'') {
          quote = *end;
        } else if (*end == '>') {
          break;
        }
      }
      if (*end == '\0') end = nullptr;
    }
    // An unclosed construct ends the scan; the offsets gathered so far are still returned.
    if (end == nullptr) break;
    p = end + 1;
  }
  return offsets;
}

}  // namespace

// Gives "line:column", the form that starts the messages of both the parser failure in
// ReadSchemaText and SchemaReader::Fail.
std::string LineColumn(const char* text, size_t offset) {
  TextPlace place = PlaceInText(text, offset);
  return std::to_string(place.line) + ":" + std::to_string(place.column);
}

// Pairs the tree with the text: the nth element in pre-order belongs to the nth start tag. For a
// root a with children b and d, where b holds c, the numbers are a 0, b 1, c 2 and d 3. The text
// and the nodes are kept by pointer, so both must outlive later calls of Of.
void ElementPositions::Number(const char* parsedText, const XmlNode* root) {
  text = parsedText;
  offsets = StartTagOffsets(parsedText);
  order.clear();
  // Pre-order, iteratively: climb back through the parent links.
  size_t index = 0;
  const XmlNode* node = root;
  while (node != nullptr) {
    order.emplace(node, index++);
    if (node->firstChild != nullptr) {
      node = node->firstChild;
      continue;
    }
    while (node != nullptr && node != root && node->nextSibling == nullptr) node = node->parent;
    // The climb above stops at the root or at a node that has a next sibling. Reaching the root
    // means the whole tree is numbered; the root's own siblings are never entered.
    node = node == nullptr || node == root ? nullptr : node->nextSibling;
  }
}

// A node that was not numbered, or whose number has no offset, is reported at the start of the
// text, so that a message can still be made.
std::string ElementPositions::Of(const XmlNode* node) const {
  auto found = order.find(node);
  size_t offset = found != order.end() && found->second < offsets.size() ? offsets[found->second] : 0;
  return LineColumn(text, offset);
}

namespace {

// --- Reading one document ---

struct SchemaReader {
  std::string source;
  ElementPositions positions;
  std::string error;

  // Returns false so that a check can fail with a single return statement. The readers pass that
  // false straight up and stop at the first error, which is why one error string is enough.
  bool Fail(const XmlNode* element, const std::string& message) {
    error = positions.Of(element) + ": " + message;
    return false;
  }

  // The allowed list must end with a null pointer, which is what stops the inner loop.
  bool OnlyAttributes(const XmlNode* element, const char* const* allowed) {
    for (const XmlAttribute* a = element->firstAttribute; a != nullptr; a = a->next) {
      bool known = false;
      for (const char* const* name = allowed; *name != nullptr && !known; ++name) known = Same(a->name, *name);
      if (!known) return Fail(element, std::string("<") + element->name + "> has no attribute " + a->name);
    }
    return true;
  }

  // An absent attribute succeeds and leaves *value as it was, so what the caller put there
  // beforehand is the default. The accepted spellings are exact: "True", "1" and "yes" fail here,
  // though CanonicalBoolean takes them as values of a boolean setting.
  bool Flag(const XmlNode* element, const char* name, bool* value) {
    const char* text = AttributeOf(element, name);
    if (text == nullptr) return true;
    if (Same(text, "true")) *value = true;
    else if (Same(text, "false")) *value = false;
    else return Fail(element, std::string(name) + " is true or false, not \"" + text + "\"");
    return true;
  }

  bool Name(const XmlNode* element, const char* attribute, const char** value) {
    *value = AttributeOf(element, attribute);
    if (*value == nullptr || (*value)[0] == '\0')
      return Fail(element, std::string("<") + element->name + "> needs a " + attribute);
    std::string detail;
    // An attribute can hold characters that XML forbids once its character references are decoded,
    // so the name is checked in its decoded form.
    if (CheckXmlText(*value, &detail) != 0) return Fail(element, std::string(attribute) + ": " + detail);
    // Names are joined with '/' into paths such as "server/port". A slash within a name would make
    // two different places read the same.
    if (strchr(*value, '/') != nullptr)
      return Fail(element, std::string(attribute) + " \"" + *value + "\" holds a '/'");
    return true;
  }

  // The attribute must be present: text is read without a null test. ReadSetting makes sure of
  // that before each call, for min and max by first requiring that they come together.
  bool Integer(const XmlNode* element, const char* name, int64_t* value) {
    const char* text = AttributeOf(element, name);
    // strtoll reports overflow through errno but does not clear it on success, so an old error
    // would otherwise make a good number fail.
    errno = 0;
    char* end = nullptr;
    long long parsed = text[0] != '\0' ? strtoll(text, &end, 10) : 0;
    // The test for an empty text comes first because end is still null in that case. Trailing
    // characters fail as well: for "12x" end stops at the 'x'.
    if (text[0] == '\0' || *end != '\0' || errno != 0)
      return Fail(element, std::string(name) + " is a whole number, not \"" + text + "\"");
    *value = parsed;
    return true;
  }

  // Builds the setting in a local and adds it to the group as the last step, after every check has
  // passed. The limits are filled in before the default is read, because CheckSchemaValue judges
  // the default by the fields set so far.
  bool ReadSetting(const XmlNode* element, const std::string& path, SchemaGroup* group) {
    static const char* const kAllowed[] = {"name", "datatype", "default", "min", "max", "unit", "choices",
                                           "max-length", "access", "secret", "description", nullptr};
    if (!OnlyAttributes(element, kAllowed)) return false;
    if (element->firstChild != nullptr) return Fail(element, "<setting> holds elements");
    SchemaSetting setting;
    const char* name;
    if (!Name(element, "name", &name)) return false;
    setting.name = name;
    setting.source = source;
    std::string where = path + setting.name;
    // Groups merge across documents but settings do not: group may already hold settings of an
    // earlier document, and a second declaration of one is an error that names the source of the
    // first.
    if (const SchemaSetting* earlier = group->FindSetting(name))
      return Fail(element, where + " is declared already, by " + earlier->source);
    const char* datatype = AttributeOf(element, "datatype");
    if (datatype == nullptr) return Fail(element, where + ": <setting> needs a datatype");
    // The first three spellings choose a datatype; ipv4, hostname and url set the kind instead and
    // leave datatype at its initial value. SchemaKindName therefore looks at the kind first.
    if (Same(datatype, "string")) setting.datatype = SchemaString;
    else if (Same(datatype, "integer")) setting.datatype = SchemaInteger;
    else if (Same(datatype, "boolean")) setting.datatype = SchemaBoolean;
    else if (Same(datatype, "ipv4")) setting.kind = SchemaIpv4;
    else if (Same(datatype, "hostname")) setting.kind = SchemaHostname;
    else if (Same(datatype, "url")) setting.kind = SchemaUrl;
    else
      return Fail(element, where + ": unknown datatype \"" + datatype +
                               "\": string, integer, boolean, ipv4, hostname and url are known");
    const char* description = AttributeOf(element, "description");
    if (description == nullptr || description[0] == '\0')
      return Fail(element, where + ": <setting> needs a description");
    setting.description = description;

    bool integer = setting.datatype == SchemaInteger;
    bool plainString = setting.datatype == SchemaString && setting.kind == SchemaPlain;
    const char* minimum = AttributeOf(element, "min");
    const char* maximum = AttributeOf(element, "max");
    if ((minimum != nullptr || maximum != nullptr || AttributeOf(element, "unit") != nullptr) && !integer)
      return Fail(element, where + ": min, max and unit are for integers");
    // True when exactly one of the two is given. Past this line a test of minimum alone stands for
    // both, which the block below depends on.
    if ((minimum == nullptr) != (maximum == nullptr)) return Fail(element, where + ": min and max come together");
    if (minimum != nullptr) {
      if (!Integer(element, "min", &setting.minimum) || !Integer(element, "max", &setting.maximum)) return false;
      if (setting.minimum > setting.maximum) return Fail(element, where + ": min is above max");
      setting.hasRange = true;
    }
    if (const char* unit = AttributeOf(element, "unit")) setting.unit = unit;
    const char* choices = AttributeOf(element, "choices");
    const char* maxLength = AttributeOf(element, "max-length");
    if ((choices != nullptr || maxLength != nullptr) && !plainString)
      return Fail(element, where + ": choices and max-length are for strings");
    if (choices != nullptr) {
      // Splits at each bar: "low|high" gives "low" (3 bytes up to the bar) and then "high" (the
      // rest). Empty pieces are kept, so "|a" allows the empty string as well as "a", and
      // choices="" allows nothing but the empty string.
      for (const char* p = choices;;) {
        const char* bar = strchr(p, '|');
        setting.choices.emplace_back(p, bar != nullptr ? static_cast<size_t>(bar - p) : strlen(p));
        if (bar == nullptr) break;
        p = bar + 1;
      }
    }
    if (maxLength != nullptr) {
      int64_t length = 0;
      if (!Integer(element, "max-length", &length)) return false;
      // Zero is refused because CheckSchemaValue takes a maxLength of 0 to mean no limit. The
      // upper bound keeps the cast to 32 bits below exact.
      if (length < 1 || length > 0x7FFFFFFF) return Fail(element, where + ": max-length is from 1 to 2147483647");
      setting.maxLength = static_cast<uint32_t>(length);
    }
    if (const char* access = AttributeOf(element, "access")) {
      if (Same(access, "read-only")) setting.readOnly = true;
      else if (!Same(access, "read-write"))
        return Fail(element, where + ": access is read-write or read-only, not \"" + access + "\"");
    }
    if (!Flag(element, "secret", &setting.secret)) return false;
    if (const char* value = AttributeOf(element, "default")) {
      std::string stored, detail;
      // Characters are checked first, then the value against the setting. What is kept is the form
      // CheckSchemaValue stores, so a boolean default written "yes" becomes "true".
      if (CheckXmlText(value, &detail) != 0 || CheckSchemaValue(setting, value, &stored, &detail) != 0)
        return Fail(element, where + ": the default does not fit: " + detail);
      setting.hasDefault = true;
      setting.defaultValue = stored;
    }
    group->settings.push_back(std::move(setting));
    return true;
  }

  // A group declared again (here or by an earlier document) gains what this
  // declaration adds; it may not say otherwise about being open.
  bool ReadGroup(const XmlNode* element, const std::string& path, SchemaGroup* parent) {
    // Unlike the settings, a group's name is in its type attribute, and that is what existing
    // groups are matched by.
    static const char* const kAllowed[] = {"type", "open", "description", nullptr};
    if (!OnlyAttributes(element, kAllowed)) return false;
    const char* type;
    if (!Name(element, "type", &type)) return false;
    std::string where = path + type;
    SchemaGroup* group = nullptr;
    for (SchemaGroup& existing : parent->groups)
      if (existing.type == type) group = &existing;
    // Stays false when the attribute is absent, so a new group is closed unless it says otherwise.
    // For a group that exists already, the comparison below is made only when open is written out;
    // leaving it off agrees with either state.
    bool open = false;
    if (!Flag(element, "open", &open)) return false;
    if (group == nullptr) {
      parent->groups.emplace_back();
      // The pointer must stay good through the recursion below. It does because the children are
      // added to this group's own lists and nothing is added to parent->groups until this call has
      // returned.
      group = &parent->groups.back();
      group->type = type;
      group->open = open;
      group->source = source;
      if (const char* description = AttributeOf(element, "description")) group->description = description;
    } else if (AttributeOf(element, "open") != nullptr && open != group->open) {
      return Fail(element, where + " is declared " + (group->open ? "open" : "closed") + " already, by " +
                               group->source);
    } else if (group->description.empty()) {
      // The first description that is not empty wins; later ones are ignored without an error.
      if (const char* description = AttributeOf(element, "description")) group->description = description;
    }
    for (const XmlNode* child = element->firstChild; child != nullptr; child = child->nextSibling) {
      // One reader runs for each child, chosen by element name, and the slash added to the path
      // makes a setting "port" in group "server" show as "server/port" in messages.
      bool ok = Same(child->name, "group")     ? ReadGroup(child, where + "/", group)
                : Same(child->name, "setting") ? ReadSetting(child, where + "/", group)
                                               : Fail(child, std::string("<") + child->name +
                                                                 "> does not belong in a <group>");
      if (!ok) return false;
    }
    return true;
  }
};

// Levenshtein distance with a swap of neighbours as one edit (optimal
// string alignment), in twelfths: an edit costs 12, a change of case 1.
uint32_t NameDistance(const std::string& a, const std::string& b) {
  size_t n = a.size(), m = b.size();
  // d[i][j] is the cost of turning the first i bytes of a into the first j bytes of b. The first
  // row and column are pure insertions and deletions, 12 each.
  std::vector<std::vector<uint32_t>> d(n + 1, std::vector<uint32_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = static_cast<uint32_t>(12 * i);
  for (size_t j = 0; j <= m; ++j) d[0][j] = static_cast<uint32_t>(12 * j);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      // "Port" against "port" costs 1 and "part" against "port" 12, so a name that differs in case
      // alone ranks ahead of one with a wrong letter.
      uint32_t change = a[i - 1] == b[j - 1] ? 0 : lower(a[i - 1]) == lower(b[j - 1]) ? 1 : 12;
      uint32_t best = std::min(std::min(d[i - 1][j] + 12, d[i][j - 1] + 12), d[i - 1][j - 1] + change);
      // The two letters are compared without regard to case and the swap costs 12 whatever their
      // case. "prot" against "port" is thus 12, where two replacements would come to 24.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        best = std::min(best, d[i - 2][j - 2] + 12);
      d[i][j] = best;
    }
  }
  return d[n][m];
}

// Decodes one UTF-8 sequence at p in the loose form the parser's reference
// decoding may give: overlong zero (C0 80), surrogates and code points up to
// 0x1FFFFF are read, with *loose set. Returns the length, or 0 when the
// bytes are no such sequence.
size_t DecodeSequence(const unsigned char* p, uint32_t* code, bool* loose) {
  *loose = false;
  // The text must end in a zero byte. No read goes past it, because a zero is no continuation byte
  // and stops the sequence. Callers end their loops at the zero, so a plain 0 is not passed in.
  if (p[0] < 0x80) {
    *code = p[0];
    return 1;
  }
  if (p[0] == 0xC0 && p[1] == 0x80) {
    *code = 0;
    *loose = true;
    return 2;
  }
  size_t length = p[0] >= 0xC2 && p[0] <= 0xDF ? 2 : p[0] >= 0xE0 && p[0] <= 0xEF ? 3
                : p[0] >= 0xF0 && p[0] <= 0xF7 ? 4 : 0;
  if (length == 0) return 0;
  // The mask strips the length bits of the first byte, leaving 5, 4 or 3 bits for lengths 2, 3 and
  // 4. E2 82 AC gives 2, then 0x82, then 0x20AC.
  uint32_t value = p[0] & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = value << 6 | (p[i] & 0x3F);
  }
  static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Indexed by length: a value that would have fitted a shorter sequence is refused. E0 80 80
  // decodes to 0, below 0x800, and returns 0.
  if (value < kSmallest[length]) return 0;
  *loose = (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF;
  *code = value;
  return length;
}

// Takes exactly four decimal numbers and nothing after them. The empty string fails here;
// CheckSchemaValue lets an empty value through before it asks.
bool IsIpv4(const char* value) {
  int parts = 0;
  const char* p = value;
  for (;;) {
    int digits = 0, number = 0;
    while (*p >= '0' && *p <= '9' && digits < 4) number = number * 10 + (*p++ - '0'), ++digits;
    // Up to four digits are consumed so that "1234" is seen as too long, while number stays at
    // 9999 at most. p[-digits] is the first digit just read: "0" passes, "010" does not.
    if (digits == 0 || digits > 3 || number > 255 || (digits > 1 && p[-digits] == '0')) return false;
    if (++parts == 4) return *p == '\0';
    if (*p++ != '.') return false;
  }
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// RFC 1123: labels of letters, digits and inner hyphens, 63 bytes at most
// each, 253 in all; one final dot is allowed.
bool IsHostname(const char* value) {
  size_t length = strlen(value);
  if (length > 0 && value[length - 1] == '.') --length;
  if (length == 0 || length > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = value[i];
    if (c == '.') {
      // label counts the bytes since the last dot, so 0 means that nothing stands before this one.
      // It also guards the look at value[i - 1], which needs i to be above 0.
      if (label == 0 || value[i - 1] == '-') return false;
      label = 0;
    } else if (IsAlnum(c) || (c == '-' && label > 0)) {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  // A hyphen is tested inside the loop when a dot follows it; the last label has no such dot, so
  // its final byte is looked at here.
  return value[length - 1] != '-';
}

// A scheme (a letter, then letters, digits, '+', '-', '.'), ':', and then
// no blank or control byte.
bool IsUrl(const char* value) {
  const char* p = value;
  if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) return false;
  while (IsAlnum(*p) || *p == '+' || *p == '-' || *p == '.') ++p;
  if (*p != ':') return false;
  for (++p; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7F) return false;
  return true;
}

// Counts the bytes that are not UTF-8 continuation bytes, which is one per character in
// well-formed text: a two-byte letter counts once.
size_t CountCharacters(const char* value) {
  size_t count = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p != 0; ++p)
    if ((*p & 0xC0) != 0x80) ++count;
  return count;
}

// Puts last between the final two names and a comma between the others: a, b and c with " or "
// give "a, b or c". A single name stands alone and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& names, const char* last) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? last : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace

// Looks in this group alone, not in the groups below it, and matches case exactly.
const SchemaSetting* SchemaGroup::FindSetting(const char* name) const {
  for (const SchemaSetting& setting : settings)
    if (setting.name == name) return &setting;
  return nullptr;
}

const SchemaGroup* SchemaGroup::FindGroup(const char* wanted) const {
  for (const SchemaGroup& group : groups)
    if (group.type == wanted) return &group;
  return nullptr;
}

const char* SchemaDatatypeName(SchemaDatatype datatype) {
  switch (datatype) {
    case SchemaInteger: return "integer";
    case SchemaBoolean: return "boolean";
    default: return "string";
  }
}

// The kind is the narrower word and goes first; a setting without one of these three kinds is
// called by its datatype.
const char* SchemaKindName(const SchemaSetting& setting) {
  switch (setting.kind) {
    case SchemaIpv4: return "ipv4";
    case SchemaHostname: return "hostname";
    case SchemaUrl: return "url";
    default: return SchemaDatatypeName(setting.datatype);
  }
}

// Merges one document into *schema. On false, *error holds "line:column: message" and *schema is
// as before; a shortage of memory is thrown, and leaves *schema unchanged too.
bool ReadSchemaText(const char* text, const std::string& source, Schema* schema, std::string* error) {
  XmlDocument document;
  document.options = ParseCharacterReferences;
  if (!document.ParseText(text)) {
    // A shortage says nothing of the document: it is the caller's to report,
    // as the service's strings report theirs, and never taken for a broken
    // file that would then be remembered as one.
    if (document.lastError == ParseErrorOutOfMemory) throw std::bad_alloc();
    *error = LineColumn(text, document.textOffset) + ": " + document.GetErrorText();
    return false;
  }
  SchemaReader reader;
  reader.source = source;
  // Must come before any Fail, which asks positions for the place of the element. It needs the
  // finished tree, so parse errors above use the document's own offset instead.
  reader.positions.Number(text, document.root);
  if (!Same(document.root->name, "kestro-schema")) {
    reader.Fail(document.root, std::string("the root element is <") + document.root->name + ">, not <kestro-schema>");
    *error = reader.error;
    return false;
  }
  // All groups are read into this copy, so an error in the third group also discards what the
  // first two added. The move after the loop is the one place where the caller's schema changes.
  SchemaGroup root = schema->root;
  for (const XmlNode* child = document.root->firstChild; child != nullptr; child = child->nextSibling) {
    bool ok = Same(child->name, "group")
                  ? reader.ReadGroup(child, "", &root)
                  : reader.Fail(child, std::string("<") + child->name + "> does not belong in <kestro-schema>");
    if (!ok) {
      *error = reader.error;
      return false;
    }
  }
  schema->root = std::move(root);
  return true;
}

// Made once and never destroyed: a thread that ends the process (a Java
// virtual machine's) must not run its destructor while another still reads it.
const Schema& BuiltInSchema() {
  static Schema* schema = nullptr;
  static std::once_flag once;
  // A shortage throws out of call_once, which then runs again next time.
  std::call_once(once, [] {
    // Owned by the unique_ptr while it is being filled, so an exception frees it. The static
    // pointer is set last and never points to a half-read schema.
    std::unique_ptr<Schema> built(new Schema);
    std::string error;
    // The compiled-in document is read by a test on every build: a failure
    // here cannot ship, and would leave the schema empty rather than crash.
    ReadSchemaText(kBuiltInSchema, "the built-in schema", built.get(), &error);
    schema = built.release();
  });
  return *schema;
}

// Returns the constant "true" or "false", which the caller need not free, or null for any other
// text, the empty string included. "YES" gives "true".
const char* CanonicalBoolean(const char* value) {
  static const char* const kTrue[] = {"true", "1", "yes"};
  static const char* const kFalse[] = {"false", "0", "no"};
  // Compared without regard to ASCII case; the spellings are lower case.
  auto same = [](const char* a, const char* spelling) {
    for (; *spelling != '\0'; ++a, ++spelling)
      if ((*a >= 'A' && *a <= 'Z' ? *a + 32 : *a) != *spelling) return false;
    // The whole value must be used up: "yesterday" matches all of "yes" but fails here. A value
    // shorter than the spelling has already failed in the loop, at its zero byte.
    return *a == '\0';
  };
  for (const char* spelling : kTrue)
    if (same(value, spelling)) return "true";
  for (const char* spelling : kFalse)
    if (same(value, spelling)) return "false";
  return nullptr;
}

// Returns 0 and writes *stored when the value fits; otherwise returns a result code and writes
// *detail, leaving *stored alone. Booleans are stored in canonical form, the other values as
// given, so an integer "+5" stays "+5". Forbidden characters are not looked for here; that is the
// work of CheckXmlText.
uint32_t CheckSchemaValue(const SchemaSetting& setting, const char* value, std::string* stored,
                          std::string* detail) {
  const std::string& name = setting.name;
  if (setting.datatype == SchemaBoolean) {
    const char* canonical = CanonicalBoolean(value);
    if (canonical == nullptr) {
      *detail = name + " is boolean: true or false (also 1 or 0, yes or no), not \"" + value + "\"";
      return QxResultValueMismatch;
    }
    *stored = canonical;
    return 0;
  }
  if (setting.datatype == SchemaInteger) {
    // One sign is allowed and at least one digit must follow it. strtoll would skip leading blanks
    // and stop quietly at a stray letter; after this check it can fail only by overflow.
    const char* digits = value[0] == '-' || value[0] == '+' ? value + 1 : value;
    bool numeral = digits[0] != '\0';
    for (const char* p = digits; numeral && *p != '\0'; ++p) numeral = *p >= '0' && *p <= '9';
    if (!numeral) {
      *detail = name + " is integer, not \"" + std::string(value) + "\"";
      return QxResultValueMismatch;
    }
    errno = 0;
    long long number = strtoll(value, nullptr, 10);
    // On overflow strtoll returns the nearest limit, which could lie inside a range that reaches
    // the 64-bit maximum, so overflow is tested beside the bounds. With a range it is reported as
    // out of range, without one as a mismatch of type.
    bool overflow = errno == ERANGE;
    if (setting.hasRange && (overflow || number < setting.minimum || number > setting.maximum)) {
      *detail = name + " is from " + std::to_string(setting.minimum) + " to " + std::to_string(setting.maximum) +
                (setting.unit.empty() ? "" : " " + setting.unit) + ", not " + value;
      return QxResultOutOfRange;
    }
    if (overflow) {
      *detail = name + " is a signed 64-bit integer, not " + value;
      return QxResultValueMismatch;
    }
    *stored = value;
    return 0;
  }
  // An empty value passes for the three address kinds, as an address left unset. Choices get no
  // such exception: there the empty string must be listed.
  bool empty = value[0] == '\0';
  if (setting.kind == SchemaIpv4 && !empty && !IsIpv4(value)) {
    *detail = name + " is an IPv4 address, four numbers from 0 to 255 joined by dots, not \"" +
              std::string(value) + "\"";
    return QxResultWrongType;
  }
  if (setting.kind == SchemaHostname && !empty && !IsHostname(value)) {
    *detail = name + " is a host name (letters, digits and hyphens in dot-separated labels), not \"" +
              std::string(value) + "\"";
    return QxResultWrongType;
  }
  if (setting.kind == SchemaUrl && !empty && !IsUrl(value)) {
    *detail = name + " is a URL (scheme:address, no blanks), not \"" + std::string(value) + "\"";
    return QxResultWrongType;
  }
  if (!setting.choices.empty()) {
    bool listed = false;
    for (const std::string& choice : setting.choices) listed = listed || choice == value;
    if (!listed) {
      *detail = name + " is one of " + Joined(setting.choices, " or ") + ", not \"" + value + "\"";
      return QxResultNotAChoice;
    }
  }
  // The limit is in characters, not bytes, and 0 means that there is none.
  if (setting.maxLength != 0 && CountCharacters(value) > setting.maxLength) {
    *detail = name + " holds at most " + std::to_string(setting.maxLength) + " characters, not " +
              std::to_string(CountCharacters(value));
    return QxResultTooLong;
  }
  *stored = value;
  return 0;
}

// Returns 0 when every character may stand in an XML 1.0 document, else a code that tells broken
// UTF-8 from a well-formed but forbidden character. Positions in *detail are byte offsets from 0.
// An empty text passes.
uint32_t CheckXmlText(const char* text, std::string* detail) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t at = 0; p[at] != 0;) {
    uint32_t code = 0;
    bool loose = false;
    size_t length = DecodeSequence(p + at, &code, &loose);
    if (length == 0) {
      char hex[8];
      snprintf(hex, sizeof hex, "0x%02X", p[at]);
      *detail = std::string("byte ") + hex + " at " + std::to_string(at) + " begins no UTF-8 character";
      return QxResultInvalidUtf8;
    }
    // Surrogates and values above 0x10FFFF come back with loose set, so the open-ended last test
    // admits nothing beyond the Unicode range.
    bool allowed = !loose && (code == 0x09 || code == 0x0A || code == 0x0D || (code >= 0x20 && code <= 0xD7FF) ||
                              (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000);
    if (!allowed) {
      // "beyond U+10FFFF" is 15 characters and fills the buffer exactly with its zero byte; a
      // longer wording needs a larger array.
      char name[16];
      if (code > 0x10FFFF) snprintf(name, sizeof name, "beyond U+10FFFF");
      else snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code));
      *detail = std::string("the character ") + name + " at byte " + std::to_string(at);
      return QxResultForbiddenCharacter;
    }
    at += length;
  }
  return 0;
}

// Applies the same rule as CheckXmlText but replaces instead of failing, so the result passes that
// check. The two conditions must be changed together. The replacement is U+FFFD, itself an allowed
// character.
std::string SanitizedXmlText(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::string out;
  for (size_t at = 0; p[at] != 0;) {
    uint32_t code = 0;
    bool loose = false;
    size_t length = DecodeSequence(p + at, &code, &loose);
    bool allowed = length != 0 && !loose &&
                   (code == 0x09 || code == 0x0A || code == 0x0D || (code >= 0x20 && code <= 0xD7FF) ||
                    (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000);
    if (allowed) out.append(text + at, length);
    else out += "\xEF\xBF\xBD";
    // An undecodable byte is skipped alone, so a cut-off E2 82 becomes two replacement characters.
    // A decoded but forbidden character is skipped whole and becomes one.
    at += length != 0 ? length : 1;
  }
  return out;
}

std::vector<std::string> ClosestNames(const std::string& wanted, const std::vector<std::string>& candidates) {
  std::vector<std::string> closest;
  // Up to one edit in names of up to four letters, two in longer ones.
  uint32_t best = wanted.size() <= 4 ? 12 : 24;
  for (const std::string& candidate : candidates) {
    // An exact match has distance 0 and would push out every real suggestion.
    if (candidate == wanted) continue;
    uint32_t distance = NameDistance(wanted, candidate);
    if (distance > best) continue;
    // A strictly closer name throws out those found before, while a tie is added to them. For
    // "prot", "port" sets best to 12; a later "Prot" at distance 1 replaces it. Since best never
    // grows, the names left at the end all share the smallest distance.
    if (distance < best) closest.clear();
    best = distance;
    bool seen = false;
    for (const std::string& name : closest) seen = seen || name == candidate;
    if (!seen) closest.push_back(candidate);
  }
  return closest;
}

// An empty list gives an empty string, so there is no question without a name in it; "port" and
// "part" give "did you mean port or part?".
std::string SuggestionText(const std::vector<std::string>& names) {
  return names.empty() ? std::string() : "did you mean " + Joined(names, " or ") + "?";
}
