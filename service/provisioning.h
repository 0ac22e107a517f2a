// Provisioning: carries out one Get or Set request document against the
// store document. The request document is edited into its own answer: each
// query replaced by what the store holds, each failing element replaced in
// place by a characteristic-error or parm-error. A Set edits the store
// document in place; the caller keeps it only when nothing failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xml/document.h"

struct Schema;

// Root element of every request, answer and store.
constexpr char kProvisioningRoot[] = "wap-provisioningdoc";

enum RequestKind { RequestGet, RequestSet };

// Something the answer should say although the request went on: a code of
// the warnings' range and the detail of its message.
struct ProvisioningWarning {
  uint32_t code;
  std::string detail;
};

struct ProvisioningOutcome {
  uint32_t failures;  // error elements written into the answer
  bool storeChanged;  // the store document was edited
  bool outOfMemory;   // an edit of either document could not be made
  std::vector<ProvisioningWarning> warnings;  // for the top of the answer
};

// Look-up tables of a store document's children by key, built for a parent
// the first time a request looks among its children, so that a request on a
// large store costs what it costs on a small one and a Set of n settings
// costs n look-ups. They point into the document: a walk keeps them up to
// date with its own edits; Clear them whenever anything else changes it.
struct StoreIndex {
  // Per parent: characteristics by type and settings by name; the first of
  // two equal keys wins, as in the store's own order.
  struct Tables {
    std::unordered_map<std::string_view, XmlNode*> characteristics;
    std::unordered_map<std::string_view, XmlNode*> settings;
    bool repeats = false;  // some key is there twice
    XmlNode* last = nullptr;  // the parent's last child, or null when not known
  };
  std::unordered_map<const XmlNode*, Tables> children;
  // Children read to build tables, and look-ups made: what a request costs.
  uint64_t visits = 0;

  void Clear() { children.clear(); }
};

// The first child of parent that is a characteristic of that type or a parm
// of that name; through index (tables built on first use), or with a null
// index by a scan of the children.
XmlNode* FindStoreChild(StoreIndex* index, const XmlNode* parent, bool characteristic, const char* key);

// request: parsed, with the root kProvisioningRoot (the caller checks).
// store: parsed, same root. DeviceInfo is answered from the host. index:
// null, or the store's tables, kept up to date with a Set's edits. schema:
// null, or the schema that gives new settings their datatype, answers
// describe queries and, when enforce, refuses in place what a Set names that
// does not fit it (a replayed journal record, which fitted once, is not
// refused again).
ProvisioningOutcome ApplyRequest(XmlDocument* request, XmlDocument* store, RequestKind kind,
                                 StoreIndex* index = nullptr, const Schema* schema = nullptr,
                                 bool enforce = false);

// Writes a code as the answers carry it: "0x" and eight upper-case hex digits.
void FormatResultCode(uint32_t code, char text[11]);
