// Wide-character entry points: KestroGetW, KestroSetW, KestroConfigFromFileW.
// Each converts its texts to the narrow text of the current locale, calls its
// narrow twin with a narrow answer buffer of its own, and converts the answer
// back into the caller's buffer. A text that cannot be converted whole is
// refused before anything is sent: a request cut short can still be
// well-formed XML and would be sent as a different request.
#include <cstdint>
#include <cstring>

#include "api/kestro_api.h"
#include "platform/memory.h"
#include "platform/wide_text.h"

namespace {

using NarrowRequestCall = ResultCode(KESTRO_CALL*)(const char*, char*, uint32_t*, uint32_t);

// The narrow form of `wide` in a zeroed buffer sized for the locale's longest
// character; null when it cannot be made or the text has no narrow form.
char* NarrowCopy(const KestroWideChar* wide) {
  size_t bytes = NarrowBytesFor(WideTextLength(wide));
  if (bytes == 0) return nullptr;
  char* narrow = static_cast<char*>(MemoryAllocateZeroed(bytes, 1));
  if (narrow == nullptr) return nullptr;
  if (!WideToNarrow(wide, narrow, bytes)) {
    MemoryFree(narrow);
    return nullptr;
  }
  return narrow;
}

// A zeroed narrow answer buffer one byte longer than the capacity the
// management library is told, so that even a full answer ends in a zero.
char* NarrowAnswerBuffer(uint32_t capacity) {
  return static_cast<char*>(MemoryAllocateZeroed(size_t(capacity) + 1, 1));
}

// Hands the narrow call's answer to the caller. `capacity` is what the call
// left in the length it was given. An answer that does not fit, terminator
// included, leaves the caller's buffer untouched and reports the size to try
// again with.
ResultCode DeliverAnswer(ResultCode result, uint32_t capacity, const char* narrowAnswer,
                         KestroWideChar* answer, uint32_t* answerLength) {
  if (capacity == 0) return result;
  if (capacity > *answerLength) {
    *answerLength = capacity;
    return ResultBufferTooSmall;
  }
  size_t units = 0;
  bool convertible = MeasureNarrow(narrowAnswer, &units);
  if (convertible && units >= *answerLength) {
    // Only a library that filled the whole buffer without counting the
    // terminator gets here; units is then at most *answerLength.
    if (*answerLength == UINT32_MAX) return ResultBufferTooSmall;
    *answerLength = uint32_t(units + 1);
    return ResultBufferTooSmall;
  }
  memset(answer, 0, size_t(*answerLength) * sizeof(KestroWideChar));
  if (!convertible) {
    // The answer has no wide form in this locale: an empty text rather than
    // a part of it, and never a success.
    return result != 0 ? result : ResultInvalidArgument;
  }
  NarrowToWide(narrowAnswer, answer, *answerLength);
  return result;
}

ResultCode RequestWide(NarrowRequestCall narrowCall, const KestroWideChar* request,
                       KestroWideChar* answer, uint32_t* answerLength, uint32_t actionArgument) {
  if (request == nullptr || answer == nullptr || answerLength == nullptr || *answerLength == 0)
    return ResultInvalidArgument;
  char* narrowRequest = NarrowCopy(request);
  if (narrowRequest == nullptr) return ResultInvalidArgument;
  uint32_t capacity = *answerLength;
  char* narrowAnswer = NarrowAnswerBuffer(capacity);
  if (narrowAnswer == nullptr) {
    MemoryFree(narrowRequest);
    return ResultInvalidArgument;
  }
  ResultCode result = narrowCall(narrowRequest, narrowAnswer, &capacity, actionArgument);
  result = DeliverAnswer(result, capacity, narrowAnswer, answer, answerLength);
  MemoryFree(narrowAnswer);
  MemoryFree(narrowRequest);
  return result;
}

}  // namespace

extern "C" {

ResultCode KESTRO_CALL KestroGetW(const KestroWideChar* request, KestroWideChar* answer,
                                  uint32_t* answerLength, uint32_t actionArgument) {
  return RequestWide(KestroGetA, request, answer, answerLength, actionArgument);
}

ResultCode KESTRO_CALL KestroSetW(const KestroWideChar* request, KestroWideChar* answer,
                                  uint32_t* answerLength, uint32_t actionArgument) {
  return RequestWide(KestroSetA, request, answer, answerLength, actionArgument);
}

ResultCode KESTRO_CALL KestroConfigFromFileW(const KestroWideChar* configText1,
                                             const KestroWideChar* configText2,
                                             KestroWideChar* answer, uint32_t* answerLength,
                                             uint32_t actionArgument) {
  if (configText1 == nullptr || configText2 == nullptr || answer == nullptr ||
      answerLength == nullptr || *answerLength == 0)
    return ResultInvalidArgument;
  uint32_t capacity = *answerLength;
  char* narrowAnswer = NarrowAnswerBuffer(capacity);
  char* narrowText1 = NarrowCopy(configText1);
  char* narrowText2 = NarrowCopy(configText2);
  ResultCode result = ResultInvalidArgument;
  if (narrowAnswer != nullptr && narrowText1 != nullptr && narrowText2 != nullptr) {
    result = KestroConfigFromFileA(narrowText1, narrowText2, narrowAnswer, &capacity,
                                   actionArgument);
    result = DeliverAnswer(result, capacity, narrowAnswer, answer, answerLength);
  }
  MemoryFree(narrowText2);
  MemoryFree(narrowText1);
  MemoryFree(narrowAnswer);
  return result;
}

}  // extern "C"
