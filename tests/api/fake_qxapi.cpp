// The recording management library of the tests. All state sits behind one
// mutex; delays are slept outside it so that calls from several threads
// really overlap.
#include "tests/api/fake_qxapi.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

// FakeQxReset restores these defaults one by one, so a field added here needs a line there too,
// unless it should outlive a reset as nextHandle does.
struct FakeState {
  std::mutex mutex;
  std::vector<FakeQxCall> calls;
  std::set<QxHandle> open;
  // Requests per handle that have entered Answer and not yet finished; QX_Disconnect reads it to
  // notice a session closed under a running request.
  std::map<QxHandle, uint32_t> actionsInFlight;
  // Left alone by FakeQxReset, so a handle kept from before a reset is not handed out again by the
  // next connect, and its use still counts as a misuse.
  QxHandle nextHandle = 0x51000001u;
  uint32_t failConnects = 0;
  uint32_t failCode = 0;
  bool failWritesHandle = false;
  std::string answer = "<Answer/>";
  uint32_t answerResult = 0;
  uint32_t delays[FakeQxFunctionCount] = {};
  uint32_t misuses = 0;
};

FakeState& State() {
  static FakeState* state = new FakeState;  // never destroyed: the module may call at exit
  return *state;
}

// A null text is recorded as "(null)", because a std::string must not be built from a null
// pointer; a test can thus tell null from empty.
std::string Text(const char* text) { return text == nullptr ? std::string("(null)") : text; }

void Pause(FakeQxFunction function) {
  uint32_t microseconds;
  {
    std::lock_guard<std::mutex> guard(State().mutex);
    // Copied under the lock, so a delay set while this call sleeps applies only to later calls.
    microseconds = State().delays[function];
  }
  if (microseconds != 0) std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

// Shared by actions and config requests: checks the handle across the whole
// call and writes the answer.
uint32_t Answer(FakeQxCall call, char* answer, uint32_t* answerLength) {
  FakeState& s = State();
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    call.handleOpen = s.open.count(call.handle) != 0;
    if (!call.handleOpen) s.misuses++;
    // Raised before the pause, so that a disconnect arriving during the pause finds it above 0.
    s.actionsInFlight[call.handle]++;
  }
  Pause(call.function);
  std::lock_guard<std::mutex> guard(s.mutex);
  s.actionsInFlight[call.handle]--;
  // Looks again after the pause: a session open on entry may have been closed meanwhile. Such a
  // close adds two misuses, one in QX_Disconnect and one here, while a handle already unknown on
  // entry adds one.
  if (call.handleOpen && s.open.count(call.handle) == 0) {
    call.handleOpen = false;
    s.misuses++;
  }
  // Counts the terminator: "<Answer/>" has 9 characters, so 10 are needed. A capacity of 9 is
  // refused with the length set to 10, and a capacity of 10 succeeds.
  uint32_t needed = uint32_t(s.answer.size() + 1);
  if (answerLength == nullptr || answer == nullptr) {
    s.misuses++;
    call.result = kFakeQxBufferTooSmall;
  } else if (needed > *answerLength) {
    *answerLength = needed;
    call.result = kFakeQxBufferTooSmall;
  } else {
    memcpy(answer, s.answer.c_str(), needed);
    *answerLength = needed;
    // The text has been written even when this result is a failure code.
    call.result = s.answerResult;
  }
  // Recorded at the end, so overlapping requests are listed in the order they finish, not the
  // order they start.
  s.calls.push_back(call);
  return call.result;
}

}  // namespace

extern "C" {

uint32_t QX_Init(const char* initText, uint32_t initTextLength) {
  Pause(FakeQxInit);
  std::lock_guard<std::mutex> guard(State().mutex);
  State().calls.push_back({FakeQxInit, 0, Text(initText), "", initTextLength, 0, true, true, 0});
  return 0;
}

uint32_t QX_ConnectA(QxHandle* sessionHandle, const char* sessionName, uint32_t reserved) {
  Pause(FakeQxConnect);
  FakeState& s = State();
  std::lock_guard<std::mutex> guard(s.mutex);
  FakeQxCall call{FakeQxConnect, 0, Text(sessionName), "", 0, 0, reserved == 0, true, 0};
  if (s.failConnects != 0) {
    s.failConnects--;
    call.result = s.failCode;
    // A handle no session stands behind: any later use of it is a misuse.
    if (s.failWritesHandle) call.handle = *sessionHandle = s.nextHandle++;
  } else {
    // Only this branch adds the handle to the open set, which is what later calls are checked
    // against.
    call.handle = *sessionHandle = s.nextHandle++;
    s.open.insert(call.handle);
  }
  s.calls.push_back(call);
  return call.result;
}

uint32_t QX_Disconnect(QxHandle sessionHandle) {
  Pause(FakeQxDisconnect);
  FakeState& s = State();
  std::lock_guard<std::mutex> guard(s.mutex);
  FakeQxCall call{FakeQxDisconnect, sessionHandle, "", "", 0, 0, true, true, 0};
  // erase returns 0 for a handle never opened or already closed, so a second disconnect counts as
  // a misuse although the caller still gets 0.
  call.handleOpen = s.open.erase(sessionHandle) != 0;
  if (!call.handleOpen || s.actionsInFlight[sessionHandle] != 0) s.misuses++;
  s.calls.push_back(call);
  return 0;
}

uint32_t QX_DoActionA(QxHandle sessionHandle, const void* reserved1, const char* action,
                      const char* request, char* answer, uint32_t* answerLength,
                      uint32_t reserved2, uint32_t actionArgument, uint32_t reserved3) {
  // The length is read here, before Answer can change it, and a null pointer is recorded as 0. The
  // handleOpen given as true is a placeholder that Answer overwrites.
  FakeQxCall call{FakeQxDoAction, sessionHandle, Text(action), Text(request),
                  answerLength == nullptr ? 0 : *answerLength, actionArgument,
                  reserved1 == nullptr && reserved2 == 0 && reserved3 == 0, true, 0};
  return Answer(call, answer, answerLength);
}

uint32_t QX_DoConfigFromFileA(QxHandle sessionHandle, const char* configText1,
                              const char* configText2, char* answer, uint32_t* answerLength,
                              uint32_t actionArgument) {
  FakeQxCall call{FakeQxDoConfigFromFile, sessionHandle, Text(configText1), Text(configText2),
                  answerLength == nullptr ? 0 : *answerLength, actionArgument, true, true, 0};
  return Answer(call, answer, answerLength);
}

}  // extern "C"

// Call it with no request in progress, since Answer lowers the count it raised on entry and this
// clears it.
void FakeQxReset() {
  FakeState& s = State();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.calls.clear();
  s.open.clear();
  s.actionsInFlight.clear();
  s.failConnects = 0;
  s.failCode = 0;
  s.failWritesHandle = false;
  s.answer = "<Answer/>";
  s.answerResult = 0;
  for (uint32_t& delay : s.delays) delay = 0;
  s.misuses = 0;
}

// Returns a copy made under the lock, so a test can walk it while other threads go on recording.
std::vector<FakeQxCall> FakeQxCalls() {
  std::lock_guard<std::mutex> guard(State().mutex);
  return State().calls;
}

uint32_t FakeQxCount(FakeQxFunction function) {
  std::lock_guard<std::mutex> guard(State().mutex);
  uint32_t count = 0;
  for (const FakeQxCall& call : State().calls) count += call.function == function;
  return count;
}

// Replaces what is left of an earlier count instead of adding to it; a count of 0 lets connects
// succeed again.
void FakeQxFailConnects(uint32_t count, uint32_t code, bool writeHandle) {
  std::lock_guard<std::mutex> guard(State().mutex);
  State().failConnects = count;
  State().failCode = code;
  State().failWritesHandle = writeHandle;
}

// The answer must not be null; its text is copied, so the caller's buffer may go away afterwards.
void FakeQxSetAnswer(const char* answer, uint32_t result) {
  std::lock_guard<std::mutex> guard(State().mutex);
  State().answer = answer;
  State().answerResult = result;
}

void FakeQxSetDelay(FakeQxFunction function, uint32_t microseconds) {
  std::lock_guard<std::mutex> guard(State().mutex);
  State().delays[function] = microseconds;
}

uint32_t FakeQxMisuses() {
  std::lock_guard<std::mutex> guard(State().mutex);
  return State().misuses;
}

// Handles written by failed connects are not included, as they never entered the open set.
uint32_t FakeQxOpenSessions() {
  std::lock_guard<std::mutex> guard(State().mutex);
  return uint32_t(State().open.size());
}
