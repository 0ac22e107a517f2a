// Direct answers (direct_answer.h). The request text is read once, left to
// right, and the answer written as it goes: it is the request's own text
// with each <parm-query name="K"/> replaced by <parm name="K" value="V"
// datatype="D"/>, because in this shape the writer gives back exactly the
// bytes it was parsed from (no layout, no declaration, nothing to escape).
// The store's strings go out as they are, so a value or datatype with a
// byte the writer escapes sends the request to the walk. Any doubt at all
// is a false, never a different answer: the walk is the definition.
#include "service/direct_answer.h"

#include <cstring>

#include "service/device_info.h"

namespace {

constexpr char kRootOpen[] = "<wap-provisioningdoc>";
constexpr char kRootClose[] = "</wap-provisioningdoc>";
constexpr char kGroupOpen[] = "<characteristic type=\"";
constexpr char kGroupClose[] = "</characteristic>";
constexpr char kQueryOpen[] = "<parm-query name=\"";
constexpr char kQueryEnd[] = "/>";

// Fewer levels than the parser takes (64), so every text taken here parses.
constexpr int kMaxLevels = 32;
// Longer keys go to the walk; a key is looked up as a terminated copy.
constexpr size_t kMaxKey = 255;

template <size_t N>
bool Take(const char*& at, const char (&literal)[N]) {
  if (strncmp(at, literal, N - 1) != 0) return false;
  at += N - 1;
  return true;
}

// A byte that a key may hold: one the parser keeps as it is inside a
// quoted value and the writer writes back as it is.
bool KeyByte(unsigned char c) {
  return c >= 0x20 && c <= 0x7E && c != '"' && c != '&' && c != '\'' && c != '<' && c != '>';
}

// The key up to its closing quote, copied into key; false when there is
// none, or it is empty, too long or holds another byte.
bool TakeKey(const char*& at, char (&key)[kMaxKey + 1]) {
  size_t length = 0;
  while (KeyByte(static_cast<unsigned char>(at[length]))) {
    if (length == kMaxKey) return false;
    key[length] = at[length];
    length++;
  }
  if (length == 0 || at[length] != '"') return false;
  key[length] = '\0';
  at += length + 1;
  return true;
}

// A store string the writer would write as it is in an attribute value
// (with control characters written as references, as answers are).
bool WrittenAsIs(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    switch (*p) {
      case '"': case '&': case '\'': case '<': case '>': case '\t': case '\n': case '\r':
        return false;
      default:
        break;
    }
  }
  return true;
}

const char* AttributeOf(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

// The store document as a DirectLookup: its groups and settings through
// index, or a plain scan of the children with a null index.
struct DocumentLookup {
  StoreIndex* index;
};

const void* DocumentGroup(void* context, const void* parent, const char* type) {
  return FindStoreChild(static_cast<DocumentLookup*>(context)->index, static_cast<const XmlNode*>(parent), true, type);
}

bool DocumentSetting(void* context, const void* parent, const char* name, const char** value,
                     const char** datatype) {
  const XmlNode* parm =
      FindStoreChild(static_cast<DocumentLookup*>(context)->index, static_cast<const XmlNode*>(parent), false, name);
  if (parm == nullptr) return false;
  *value = AttributeOf(parm, "value");
  *datatype = AttributeOf(parm, "datatype");
  return true;
}

}  // namespace

bool AnswerDirectly(const char* text, const XmlDocument& store, StoreIndex* index, std::string* answer) {
  if (store.root == nullptr) return false;
  DocumentLookup document = {index};
  return AnswerDirectlyFrom(text, DirectLookup{&document, store.root, DocumentGroup, DocumentSetting}, answer);
}

bool AnswerDirectlyFrom(const char* text, const DirectLookup& lookup, std::string* answer) {
  const char* at = text;
  if (!Take(at, kRootOpen)) return false;
  answer->assign(kRootOpen, sizeof kRootOpen - 1);
  // The store group each open level stands in; levels[0] is the root.
  const void* levels[kMaxLevels + 1] = {lookup.root};
  int depth = 0;
  bool itemSeen = false;  // the current level has at least one item
  char key[kMaxKey + 1];
  for (;;) {
    const char* start = at;
    if (Take(at, kGroupOpen)) {
      if (depth == kMaxLevels || !TakeKey(at, key) || *at++ != '>') return false;
      // Top-level DeviceInfo is the host's, answered live by the walk.
      if (depth == 0 && strcmp(key, kDeviceInfoType) == 0) return false;
      const void* group = lookup.group(lookup.context, levels[depth], key);
      if (group == nullptr) return false;
      levels[++depth] = group;
      itemSeen = false;
      answer->append(start, static_cast<size_t>(at - start));
      continue;
    }
    if (Take(at, kQueryOpen)) {
      if (!TakeKey(at, key) || !Take(at, kQueryEnd)) return false;
      const char* value = nullptr;
      const char* datatype = nullptr;
      if (!lookup.setting(lookup.context, levels[depth], key, &value, &datatype)) return false;
      if (value == nullptr) value = "";
      if (datatype == nullptr) datatype = "string";
      if (!WrittenAsIs(value) || !WrittenAsIs(datatype)) return false;
      answer->append("<parm name=\"").append(key).append("\" value=\"").append(value);
      answer->append("\" datatype=\"").append(datatype).append("\"/>");
      itemSeen = true;
      continue;
    }
    // The end of a level: every level holds at least one item.
    if (!itemSeen) return false;
    if (depth > 0) {
      if (!Take(at, kGroupClose)) return false;
      answer->append(kGroupClose, sizeof kGroupClose - 1);
      depth--;
      itemSeen = true;  // the group just closed is an item of its parent
      continue;
    }
    // The root closes the text: anything after it goes to the walk.
    if (!Take(at, kRootClose) || *at != '\0') return false;
    answer->append(kRootClose, sizeof kRootClose - 1);
    return true;
  }
}
