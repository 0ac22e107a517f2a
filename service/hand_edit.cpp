// Edits by hand: the prior a Set's record carries, and the replay of records
// onto an edited store. Both walk a request's groups beside the store's
// through the store's look-up tables, so a record of n settings costs n
// look-ups. The walks recurse once per group level; requests and priors are
// parsed documents, so they stay within the parser's 64 levels.
#include "service/hand_edit.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "service/journal.h"
#include "xml/cursor.h"

namespace {

bool Named(const XmlNode* node, const char* name) { return strcmp(node->name, name) == 0; }

// A value as the prior keeps it: a hash, so that a record stays the size of
// its request however long the values it replaces.
std::string ValueHash(const char* value) {
  char text[17];
  snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(StoreSignature(value, strlen(value))));
  return text;
}

const char* AttributeOf(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

// --- The prior ---

struct PriorWriter {
  XmlDocument* store;
  StoreIndex* index;
  XmlDocument prior;

  // One element below parent; throws when memory runs out.
  XmlNode* Add(XmlNode* parent, const char* element, const char* keyName, const char* key,
               const char* value) {
    XmlCursor cursor;
    cursor.Attach(&prior, parent);
    if (!cursor.InsertElement(element, InsertLastChild) || cursor.SetAttribute(keyName, key) == nullptr ||
        (value != nullptr && cursor.SetAttribute("hash", value) == nullptr))
      throw std::bad_alloc();
    return cursor.node;
  }

  // storeNode: the store's group that requestParent names, or null when
  // there is none (everything below is then written as missing, so that an
  // edit that makes the group and its settings is seen too).
  void Level(const XmlNode* requestParent, const XmlNode* storeNode, XmlNode* priorParent) {
    for (const XmlNode* element = requestParent->firstChild; element != nullptr; element = element->nextSibling) {
      bool group = Named(element, "characteristic") || Named(element, "nocharacteristic");
      bool setting = Named(element, "parm") || Named(element, "noparm");
      if (!group && !setting) continue;
      const char* key = AttributeOf(element, group ? "type" : "name");
      if (key == nullptr) continue;
      const XmlNode* found = storeNode != nullptr ? FindStoreChild(index, storeNode, group, key) : nullptr;
      if (group) {
        XmlNode* added = Add(priorParent, found != nullptr ? "characteristic" : "nocharacteristic", "type", key, nullptr);
        if (Named(element, "characteristic")) Level(element, found, added);
      } else if (found != nullptr) {
        const char* value = AttributeOf(found, "value");
        Add(priorParent, "parm", "name", key, ValueHash(value != nullptr ? value : "").c_str());
      } else {
        Add(priorParent, "noparm", "name", key, nullptr);
      }
    }
  }
};

// --- The replay ---

// Compares one level of a record's prior with the edited store.
// False, with *reason, when a group the record needs is gone.
bool CheckPriorLevel(const XmlNode* priorParent, const XmlNode* storeNode, const std::string& path,
                     StoreIndex* index, std::vector<std::string>* conflicts, std::string* reason) {
  for (const XmlNode* element = priorParent->firstChild; element != nullptr; element = element->nextSibling) {
    bool group = Named(element, "characteristic");
    bool missing = Named(element, "nocharacteristic");
    const char* key = AttributeOf(element, group || missing ? "type" : "name");
    if (key == nullptr) continue;
    const XmlNode* found = FindStoreChild(index, storeNode, group || missing, key);
    if (missing) {
      // A group the Set made: when the edit made it too, what the edit put
      // in it meets the Set.
      if (found != nullptr && !CheckPriorLevel(element, found, path + key + "/", index, conflicts, reason)) return false;
      continue;
    }
    if (group) {
      if (found == nullptr) {
        *reason = "the group " + path + key + " is no longer in the store";
        return false;
      }
      if (!CheckPriorLevel(element, found, path + key + "/", index, conflicts, reason)) return false;
      continue;
    }
    const char* before = AttributeOf(element, "hash");
    const char* now = found != nullptr ? AttributeOf(found, "value") : nullptr;
    bool same = before == nullptr ? found == nullptr
                                  : found != nullptr && ValueHash(now != nullptr ? now : "") == before;
    if (!same) conflicts->push_back(path + key);
  }
  return true;
}

// What the first error element of a failed record's answer says.
std::string FirstFailure(const XmlDocument& answer) {
  const XmlNode* node = answer.root;
  while (node != nullptr) {
    if (Named(node, "parm-error") || Named(node, "characteristic-error")) {
      const char* desc = AttributeOf(node, "desc");
      return desc != nullptr ? desc : "it fails";
    }
    if (node->firstChild != nullptr) {
      node = node->firstChild;
      continue;
    }
    while (node != nullptr && node->nextSibling == nullptr) node = node->parent;
    if (node != nullptr) node = node->nextSibling;
  }
  return "it fails";
}

}  // namespace

std::string DescribePrior(const XmlDocument& request, XmlDocument* store, StoreIndex* index) {
  PriorWriter writer{store, index, {}};
  if (writer.prior.CreateRoot("wap-provisioningdoc") == nullptr) throw std::bad_alloc();
  writer.Level(request.root, store->root, writer.prior.root);
  writer.prior.formatFlags |= FormatNoDeclaration;
  uint32_t length = 0;
  const char* text = writer.prior.WriteText(&length, 0);
  if (text == nullptr) throw std::bad_alloc();
  return std::string(text, length);
}

ReplayOutcome ReplayOntoEditedStore(XmlDocument* store, const char* storeText,
                                    const std::vector<std::string>& payloads, StoreIndex* index,
                                    const Schema* schema) {
  // Records are read as the Sets they were: character references decoded.
  constexpr uint16_t kRecordOptions = ParseCharacterReferences | WriteControlReferences;
  ReplayOutcome outcome;
  std::vector<size_t> accepted;
  for (size_t i = 0; i < payloads.size(); ++i) {
    const std::string& payload = payloads[i];
    XmlDocument record;
    record.options = kRecordOptions;
    std::string reason;
    std::vector<std::string> conflicts;
    if (!record.ParseText(payload.c_str())) {
      if (record.lastError == ParseErrorOutOfMemory) {
        outcome.outOfMemory = true;
        return outcome;
      }
      reason = "the record does not parse";
    }
    size_t zero = payload.find('\0');
    XmlDocument prior;
    prior.options = kRecordOptions;
    if (reason.empty() && zero != std::string::npos && prior.ParseText(payload.c_str() + zero + 1))
      CheckPriorLevel(prior.root, store->root, "", index, &conflicts, &reason);
    if (reason.empty()) {
      ProvisioningOutcome applied = ApplyRequest(&record, store, RequestSet, index, schema);
      if (applied.outOfMemory) {
        outcome.outOfMemory = true;
        return outcome;
      }
      if (applied.failures != 0) {
        reason = "on the edited store, " + FirstFailure(record);
        // Half applied: the store is read again with the records kept so far.
        if (applied.storeChanged) {
          index->Clear();
          if (!store->ParseText(storeText)) {
            outcome.outOfMemory = true;
            return outcome;
          }
          for (size_t kept : accepted) {
            XmlDocument again;
            again.options = kRecordOptions;
            if (!again.ParseText(payloads[kept].c_str()) ||
                ApplyRequest(&again, store, RequestSet, index, schema).outOfMemory) {
              outcome.outOfMemory = true;
              return outcome;
            }
          }
        }
      }
    }
    if (!reason.empty()) {
      outcome.rejected.emplace_back(payload.c_str());
      outcome.reasons.push_back(reason);
      continue;
    }
    accepted.push_back(i);
    outcome.applied++;
    outcome.conflicts.insert(outcome.conflicts.end(), conflicts.begin(), conflicts.end());
  }
  return outcome;
}
