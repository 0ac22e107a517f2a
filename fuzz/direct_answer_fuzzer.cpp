// Fuzz target for the direct Get answer (service/direct_answer.h): any byte
// string as a request text, against a store whose groups, settings and
// values its first byte chooses among. A text the direct way takes must
// parse and be answered by the walk and the writer (the definition) with the
// same bytes, through the store's tables and through a plain scan alike.
// Bytes after a zero byte are a Set request applied first, through the
// tables to the store and without them to a copy: both must end alike, and
// the tables must then be exactly what a plain scan of the store says
// (tests/service/store_index_reference.h).
// Runs under libFuzzer with clang, or replays files with replay_main.cpp.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "service/direct_answer.h"
#include "service/provisioning.h"
#include "tests/service/store_index_reference.h"
#include "xml/document.h"

namespace {

constexpr uint16_t kOptions = ParseCharacterReferences | WriteControlReferences;

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

// Four stores: repeated keys, nested groups, settings on the root, values
// and datatypes that the writer escapes or that are missing, DeviceInfo.
const char* const kStores[] = {
    "<wap-provisioningdoc><characteristic type=\"G\"><parm name=\"S\" value=\"v\"/><parm name=\"S\" value=\"w\"/>"
    "<characteristic type=\"H\"><parm name=\"S\" value=\"deep\" datatype=\"integer\"/></characteristic>"
    "</characteristic><parm name=\"S\" value=\"top\"/></wap-provisioningdoc>",
    "<wap-provisioningdoc><characteristic type=\"G\"><parm name=\"a\" value=\"x&amp;y\"/><parm name=\"b\"/>"
    "<parm name=\"c\" value=\"t&#9;u\" datatype=\"a&lt;b\"/><parm name=\"d\" value=\"caf\xC3\xA9\"/></characteristic>"
    "</wap-provisioningdoc>",
    "<wap-provisioningdoc><characteristic type=\"DeviceInfo\"><parm name=\"S\" value=\"v\"/></characteristic>"
    "<characteristic type=\"G\"><characteristic type=\"G\"><parm name=\"G\" value=\"g\"/></characteristic>"
    "</characteristic></wap-provisioningdoc>",
    "<wap-provisioningdoc><characteristic type=\"a b\"><parm name=\"/=?\" value=\"sp ace\"/></characteristic>"
    "<characteristic type=\"G\"/></wap-provisioningdoc>",
};

bool WalkAnswer(const char* request, XmlDocument* store, StoreIndex* index, std::string* answer) {
  XmlDocument document;
  document.options = kOptions;
  if (!document.ParseText(request) || strcmp(document.root->name, kProvisioningRoot) != 0) return false;
  if (ApplyRequest(&document, store, RequestGet, index, nullptr, true).outOfMemory) return false;
  document.formatFlags |= FormatNoDeclaration;
  uint32_t length = 0;
  const char* text = document.WriteText(&length, 0);
  if (text == nullptr) return false;
  answer->assign(text, length);
  return true;
}

// The Set applied to both stores; their texts afterwards, or false when it
// does not parse as a request (nothing applied then).
bool SetBoth(const std::string& request, XmlDocument* indexed, StoreIndex* index, XmlDocument* plain) {
  XmlDocument first, second;
  first.options = second.options = kOptions;
  if (!first.ParseText(request.c_str()) || strcmp(first.root->name, kProvisioningRoot) != 0) return false;
  Expect(second.ParseText(request.c_str()));
  ProvisioningOutcome a = ApplyRequest(&first, indexed, RequestSet, index, nullptr, true);
  ProvisioningOutcome b = ApplyRequest(&second, plain, RequestSet, nullptr, nullptr, true);
  Expect(!a.outOfMemory && !b.outOfMemory && a.failures == b.failures && a.storeChanged == b.storeChanged);
  uint32_t length = 0;
  const char* text = indexed->WriteText(&length, 0);
  Expect(text != nullptr);
  std::string after(text, length);
  text = plain->WriteText(&length, 0);
  Expect(text != nullptr && after == std::string(text, length));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // stops at the first zero byte
  XmlDocument store;
  store.options = kOptions;
  Expect(store.ParseText(kStores[data[0] % (sizeof kStores / sizeof kStores[0])]));
  StoreIndex index;
  size_t zero = text.find('\0');
  if (zero != std::string::npos) {
    XmlDocument plain;
    plain.options = kOptions;
    Expect(plain.ParseText(kStores[data[0] % (sizeof kStores / sizeof kStores[0])]));
    // The tables are entered before the Set, as the service's are by the
    // Gets before it.
    std::string before;
    AnswerDirectly(text.c_str(), store, &index, &before);
    if (SetBoth(text.substr(zero + 1), &store, &index, &plain)) Expect(store_index_reference::Mismatch(store, index).empty());
  }
  std::string direct;
  bool taken = AnswerDirectly(text.c_str(), store, &index, &direct);
  std::string scanned;
  Expect(AnswerDirectly(text.c_str(), store, nullptr, &scanned) == taken);
  if (!taken) return 0;
  Expect(scanned == direct);
  std::string walked;
  Expect(WalkAnswer(text.c_str(), &store, &index, &walked));
  Expect(walked == direct);
  return 0;
}
