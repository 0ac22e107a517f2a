// Test double of the device-management library, built as libqxapi.so so that
// the module loads it in place of the real one. It records every call with
// its arguments, hands out session handles, notices any use of a handle that
// is not open (or a session closed while an action runs on it), and fails or
// answers as the test tells it through the FakeQx functions below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/qxapi.h"

#ifdef _WIN32
#define FAKE_QX_EXPORT  // a DLL without an export list exports every name
#else
#define FAKE_QX_EXPORT __attribute__((visibility("default")))
#endif

enum FakeQxFunction : uint32_t {
  FakeQxInit,
  FakeQxConnect,
  FakeQxDisconnect,
  FakeQxDoAction,
  FakeQxDoConfigFromFile,
  FakeQxFunctionCount
};

struct FakeQxCall {
  FakeQxFunction function;
  // The handle passed in; for a connect, the handle written back (0: none).
  QxHandle handle;
  // Init: the text; connect: the session name; action: the action text;
  // config: the first text.
  std::string text1;
  // Action: the request; config: the second text.
  std::string text2;
  // Init: the length passed; action and config: *answerLength on entry.
  uint32_t length;
  uint32_t actionArgument;
  // Every reserved argument was null or 0.
  bool reservedClear;
  // Disconnect, action, config: the handle named an open session.
  bool handleOpen;
  uint32_t result;
};

// What a too-small answer buffer gets: *answerLength is set to the size needed.
constexpr uint32_t kFakeQxBufferTooSmall = 0x8007007Au;

// Forgets every call, closes every session and restores the defaults: every
// call succeeds, no delays, the answer "<Answer/>".
FAKE_QX_EXPORT void FakeQxReset();
FAKE_QX_EXPORT std::vector<FakeQxCall> FakeQxCalls();
FAKE_QX_EXPORT uint32_t FakeQxCount(FakeQxFunction function);
// The next `count` connects return `code`; with writeHandle they write a
// handle first, as a library may do before it fails.
FAKE_QX_EXPORT void FakeQxFailConnects(uint32_t count, uint32_t code, bool writeHandle);
// What actions and config requests write (with its terminator, and its
// length terminator included) and return.
FAKE_QX_EXPORT void FakeQxSetAnswer(const char* answer, uint32_t result);
// Makes every call of `function` take at least this long, to widen races.
FAKE_QX_EXPORT void FakeQxSetDelay(FakeQxFunction function, uint32_t microseconds);
// Calls on a handle that was not open, and sessions closed while an action
// ran on them, since the last reset.
FAKE_QX_EXPORT uint32_t FakeQxMisuses();
FAKE_QX_EXPORT uint32_t FakeQxOpenSessions();
