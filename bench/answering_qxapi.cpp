// The management library as the request-check benchmark sees it: built as
// libqxapi.so in a folder of its own, it opens every session and answers
// every action at once with a short fixed text, so the time measured is the
// module's own. It only counts the actions, so that the benchmark can tell
// that the module's calls came here; the tests' recording double (tests/api)
// is the one that checks them.
#include "bench/answering_qxapi.h"

#include <atomic>
#include <cstring>

#include "platform/qxapi.h"

namespace {

constexpr char kAnswer[] = "<Answer/>";
constexpr QxHandle kSession = 0x42000001u;

std::atomic<uint64_t> actions{0};

uint32_t Answer(char* answer, uint32_t* answerLength) {
  actions.fetch_add(1, std::memory_order_relaxed);
  // 0x8007007A: the library's own "buffer too small", with the size needed.
  if (*answerLength < sizeof kAnswer) {
    *answerLength = sizeof kAnswer;
    return 0x8007007Au;
  }
  std::memcpy(answer, kAnswer, sizeof kAnswer);
  *answerLength = sizeof kAnswer;
  return 0;
}

}  // namespace

uint64_t AnsweredActions() { return actions.load(std::memory_order_relaxed); }

extern "C" {

uint32_t QX_Init(const char*, uint32_t) { return 0; }

uint32_t QX_ConnectA(QxHandle* sessionHandle, const char*, uint32_t) {
  *sessionHandle = kSession;
  return 0;
}

uint32_t QX_Disconnect(QxHandle) { return 0; }

uint32_t QX_DoActionA(QxHandle, const void*, const char*, const char*, char* answer,
                      uint32_t* answerLength, uint32_t, uint32_t, uint32_t) {
  return Answer(answer, answerLength);
}

uint32_t QX_DoConfigFromFileA(QxHandle, const char*, const char*, char* answer,
                              uint32_t* answerLength, uint32_t) {
  return Answer(answer, answerLength);
}

}  // extern "C"
