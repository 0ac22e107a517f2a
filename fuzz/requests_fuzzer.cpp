// Fuzz target for the exported request functions against the real settings
// service (libqxapi.so), each input on a fresh store in a folder of its own.
// The input is up to four calls separated by zero bytes; the first byte of
// each picks the function and its arguments, the rest is the request.
// After every call: the answer is well-formed whenever the service gave
// one, the store on disk parses, and a Get, a dry run or a failed Set left
// the store and its journal byte for byte as they were, and after a Set
// that succeeded the store holds nothing its schema does not allow.
//
// Call byte: bits 0-1 narrow Get, narrow Set, wide Get, wide Set; bit 2 the
// dry-run flag; bit 3 an unsupported flag; bits 4-5 the answer capacity
// (65536, 256, 16 or 1 characters).
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/kestro_api.h"
#include "fuzz/fuzz_store.h"
#include "platform/qxapi.h"
#include "platform/wide_text.h"
#include "service/schema.h"
#include "service/schema_check.h"

namespace {

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

// The request as UTF-16: decoded when it is text of the locale, else each
// byte as one unit (which reaches the refusal of a lone surrogate too).
std::u16string WideForm(const std::string& text) {
  size_t units = 0;
  std::u16string wide;
  if (MeasureNarrow(text.c_str(), &units)) {
    wide.resize(units + 1);
    if (NarrowToWide(text.c_str(), &wide[0], units + 1)) {
      wide.resize(units);
      return wide;
    }
  }
  wide.clear();
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    wide += char16_t(uint8_t(text[i]) | (uint8_t(text[i + 1]) << 8));
  while (!wide.empty() && wide.find(u'\0') != std::u16string::npos) wide.resize(wide.find(u'\0'));
  return wide;
}

// One call; true when the service answered (the answer is then checked).
void Call(uint8_t how, const std::string& request, const std::string& store) {
  static const uint32_t kCapacities[] = {65536, 256, 16, 1};
  uint32_t capacity = kCapacities[(how >> 4) & 3];
  uint32_t flags = (how & 4 ? QX_FLAG_DRY_RUN : 0) | (how & 8 ? 2u : 0);
  bool set = (how & 1) != 0;
  bool wide = (how & 2) != 0;
  fuzzstore::Snapshot before = fuzzstore::Take(store);

  ResultCode result;
  uint32_t length = capacity;
  std::string answerText;
  bool answered = false;
  if (!wide) {
    std::vector<char> answer(capacity, '#');
    result = (set ? KestroSetA : KestroGetA)(request.c_str(), answer.data(), &length, flags);
    if (result == ResultInvalidArgument || result == ResultRequestFailed) {
      // Refused before the service saw it: buffer and length untouched.
      Expect(length == capacity);
      for (char c : answer) Expect(c == '#');
    } else if (result != QxResultAnswerTooSmall) {
      Expect(std::memchr(answer.data(), 0, capacity) != nullptr);
      answerText = answer.data();
      answered = true;
    }
  } else {
    std::u16string text = WideForm(request);
    std::vector<char16_t> answer(capacity, u'#');
    result = (set ? KestroSetW : KestroGetW)(text.c_str(), answer.data(), &length, flags);
    if (result == ResultBufferTooSmall) {
      Expect(length > capacity);
      for (char16_t c : answer) Expect(c == u'#');
    } else if (result == ResultInvalidArgument && answer[0] != 0) {
      // Refused before anything was sent (a text with no narrow form):
      // nothing written. An answer with no wide form leaves the empty text.
      for (char16_t c : answer) Expect(c == u'#');
    } else {
      Expect(std::char_traits<char16_t>::find(answer.data(), capacity, 0) != nullptr);
      if (result != ResultInvalidArgument && result != ResultRequestFailed &&
          result != QxResultAnswerTooSmall) {
        std::vector<char> narrow(NarrowBytesFor(WideTextLength(answer.data())));
        Expect(WideToNarrow(answer.data(), narrow.data(), narrow.size()));
        answerText = narrow.data();
        answered = true;
      }
    }
  }
  // Every answer of the service is a document of its own, failures included.
  if (answered && !fuzzstore::Parses(answerText.c_str())) {
    std::fprintf(stderr, "result 0x%08X, answer that does not parse:\n%s\n", result, answerText.c_str());
    __builtin_trap();
  }

  // Every Set is checked against the schema: whatever it changed, the
  // store still holds nothing outside the built-in schema (a fresh store
  // starts from the defaults, which fit it).
  if (set && result == 0) {
    char whole[1 << 16];
    uint32_t wholeLength = sizeof whole;
    const char kWholeStore[] = "<wap-provisioningdoc><characteristic-query/></wap-provisioningdoc>";
    if (KestroGetA(kWholeStore, whole, &wholeLength, 0) == 0) {
      std::vector<SchemaFinding> findings;
      std::string error;
      Expect(CheckStoreSchema(whole, BuiltInSchema(), &findings, &error));
      if (!findings.empty()) {
        std::fprintf(stderr, "a Set stored %s: %s\n", findings[0].path.c_str(), findings[0].detail.c_str());
        __builtin_trap();
      }
    }
  }

  fuzzstore::Snapshot after = fuzzstore::Take(store);
  if (after.storeExists) Expect(fuzzstore::ParsesAsStore(after.store));
  bool mayChange = set && result == 0 && (flags & QX_FLAG_DRY_RUN) == 0;
  if (!mayChange) Expect(after == before);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_ALL, "C.UTF-8");
  fuzzstore::MakeFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string store = fuzzstore::NextStore();
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t at = 0;
  for (int calls = 0; at < size && calls < 4; ++calls) {
    size_t end = at;
    while (end < size && data[end] != 0) end++;
    if (end > at) Call(data[at], std::string(bytes + at + 1, end - at - 1), store);
    at = end + 1;
  }
  return 0;
}
