// KestroGetA for the benchmark: a call as an application makes it, with an
// answer buffer on the stack.
#include "bench/request_check.h"

#include <cstdio>

#include "api/kestro_api.h"
#include "bench/answering_qxapi.h"

bool RequestCheckCall(const char* request) {
  char answer[64];
  uint32_t answerLength = sizeof answer;
  return KestroGetA(request, answer, &answerLength, 0) == 0;
}

bool RequestCheckReady(const char* request) {
  uint64_t before = AnsweredActions();
  char answer[64];
  uint32_t answerLength = sizeof answer;
  ResultCode result = KestroGetA(request, answer, &answerLength, 0);
  if (result != 0) {
    std::fprintf(stderr, "kestro_bench: KestroGetA refused the request: 0x%08X\n",
                 static_cast<unsigned>(result));
    return false;
  }
  if (AnsweredActions() != before + 1) {
    std::fprintf(stderr, "kestro_bench: KestroGetA answered, but not through the benchmark's libqxapi.so\n");
    return false;
  }
  return true;
}
