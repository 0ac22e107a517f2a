// The argument errors that every request function, narrow or wide, refuses
// with ResultInvalidArgument before it touches the caller's buffer.
#pragma once

#include <cstdint>

struct ArgumentCase {
  const char* what;
  bool nullFirstText, nullSecondText, nullAnswer, nullLength;
  uint32_t capacity;
};

inline constexpr ArgumentCase kArgumentCases[] = {
    {"null request / first text", true, false, false, false, 16},
    {"null second text", false, true, false, false, 16},
    {"null answer", false, false, true, false, 16},
    {"null answerLength", false, false, false, true, 16},
    {"answerLength 0", false, false, false, false, 0},
};
