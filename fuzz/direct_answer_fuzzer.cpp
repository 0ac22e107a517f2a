// Fuzz target for the direct Get answer (service/direct_answer.h): any byte
// string as a request text, against a store whose groups, settings and
// values its first byte chooses among. A text the direct way takes must
// parse and be answered by the walk and the writer (the definition) with the
// same bytes, through the store's tables and through a plain scan alike.
// Runs under libFuzzer with clang, or replays files with replay_main.cpp.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "service/direct_answer.h"
#include "service/provisioning.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // stops at the first zero byte
  XmlDocument store;
  store.options = kOptions;
  Expect(store.ParseText(kStores[data[0] % (sizeof kStores / sizeof kStores[0])]));
  StoreIndex index;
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
