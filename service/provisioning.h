// Provisioning: carries out one Get or Set request document against the
// store document. The request document is edited into its own answer: each
// query replaced by what the store holds, each failing element replaced in
// place by a characteristic-error or parm-error. A Set edits the store
// document in place; the caller keeps it only when nothing failed.
#pragma once

#include <cstdint>

#include "xml/document.h"

// Root element of every request, answer and store.
constexpr char kProvisioningRoot[] = "wap-provisioningdoc";

enum RequestKind { RequestGet, RequestSet };

struct ProvisioningOutcome {
  uint32_t failures;  // error elements written into the answer
  bool storeChanged;  // the store document was edited
  bool outOfMemory;   // an edit of either document could not be made
};

// request: parsed, with the root kProvisioningRoot (the caller checks).
// store: parsed, same root. DeviceInfo is answered from the host.
ProvisioningOutcome ApplyRequest(XmlDocument* request, XmlDocument* store, RequestKind kind);

// Writes a code as the answers carry it: "0x" and eight upper-case hex digits.
void FormatResultCode(uint32_t code, char text[11]);
