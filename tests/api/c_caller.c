/* A C caller of the module: compiled as C, so that the public header keeps
 * working for C programs (C linkage, C types, no C++ in sight). */
#include "api/kestro_api.h"

ResultCode GetFromC(const char* request, char* answer, uint32_t* answerLength) {
  return KestroGetA(request, answer, answerLength, 0);
}
