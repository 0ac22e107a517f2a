// Provisioning: carries out one Get or Set request document against the
// store document. The request document is edited into its own answer: each
// query replaced by what the store holds, each failing element replaced in
// place by a characteristic-error or parm-error. A Set edits the store
// document in place; the caller keeps it only when nothing failed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/store_index.h"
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
