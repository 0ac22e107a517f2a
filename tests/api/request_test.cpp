// The narrow request functions and the session behind them, through the
// exported symbols of libkestroapi.so, against the recording libqxapi.so.
// Every test starts with no session open and checks at the end that the
// module never used a handle that was not open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/kestro_api.h"
#include "platform/tick_count.h"
#include "tests/api/argument_cases.h"
#include "tests/api/fake_qxapi.h"

// Runs the narrow functions through table rows that share one signature, then checks what each
// call returned against what the fake library recorded. The session lives in the module and
// outlasts a single test, so the fixture closes it with Uninit before and after each one. The
// tests go from refused arguments and malformed texts, which must leave the record empty, to
// session opening, naming, failure and reuse, and end with threads racing on the session. Expected
// call counts hold only from the last FakeQxReset, so loops that count calls per case close the
// session and reset the record first.
extern "C" ResultCode GetFromC(const char* request, char* answer, uint32_t* answerLength);

namespace {

using RequestCall = ResultCode(KESTRO_CALL*)(const char*, char*, uint32_t*, uint32_t);

// Fits the two-text config function to RequestCall by fixing the second text, so loops can treat
// it like the others. A test that varies the second text has to call KestroConfigFromFileA
// directly.
ResultCode KESTRO_CALL ConfigFromFile(const char* text, char* answer, uint32_t* answerLength,
                                      uint32_t actionArgument) {
  return KestroConfigFromFileA(text, "second text", answer, answerLength, actionArgument);
}

// A row of the function tables. The action is the text the library must record as text1 for that
// function, and null also marks the config request wherever a test has to treat it differently.
struct RequestFunction {
  const char* name;
  RequestCall call;
  const char* action;  // null for the config request
};
const RequestFunction kGet = {"KestroGetA", KestroGetA, "Get"};
const RequestFunction kSet = {"KestroSetA", KestroSetA, "Set"};
const RequestFunction kConfig = {"KestroConfigFromFileA", ConfigFromFile, nullptr};
const RequestFunction kAllFunctions[] = {kGet, kSet, kConfig};
// The functions whose request text is checked for form before it is sent. The config request is
// left out because its texts go through unexamined.
const RequestFunction kActionFunctions[] = {kGet, kSet};

constexpr char kRequest[] = "<Get><Node path=\"Device/Info\"/></Get>";
constexpr uint32_t kConnectFailure = 0x8000FFFFu;

// Gives copies in the order the calls were made, so back() is the latest one and the result stays
// usable after FakeQxReset.
std::vector<FakeQxCall> CallsOf(FakeQxFunction function) {
  std::vector<FakeQxCall> found;
  for (const FakeQxCall& call : FakeQxCalls())
    if (call.function == function) found.push_back(call);
  return found;
}

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Closing comes before the reset, otherwise the disconnect of a leftover session would land in
    // the fresh record and break the tests that expect it to be empty.
    Uninit();
    FakeQxReset();
  }
  void TearDown() override {
    // Closes first, so that a bad handle used in the disconnect itself is counted by the check
    // below.
    Uninit();
    EXPECT_EQ(FakeQxMisuses(), 0u) << "a call on a handle that was not open";
  }

  ResultCode Send(const RequestFunction& function, const char* text = kRequest) {
    // The length goes in as the capacity and comes back as the size used. Without setting it
    // again, a call after "<Answer/>" would offer the library only 10 bytes.
    answerLength = sizeof answer;
    return function.call(text, answer, &answerLength, 0);
  }

  char answer[64] = {};
  uint32_t answerLength = 0;
};

TEST_F(RequestTest, ArgumentErrorsTouchNothing) {
  for (const ArgumentCase& c : kArgumentCases) {
    for (const RequestFunction& f : kAllFunctions) {
      // Get and Set have no second text, so this row would be a valid call for them and would open
      // a session.
      if (c.nullSecondText && f.action != nullptr) continue;
      char buffer[16];
      memset(buffer, '#', sizeof buffer);
      uint32_t length = c.capacity;
      const char* first = c.nullFirstText ? nullptr : kRequest;
      const char* second = c.nullSecondText ? nullptr : "second";
      char* answerArg = c.nullAnswer ? nullptr : buffer;
      uint32_t* lengthArg = c.nullLength ? nullptr : &length;
      // The config function is called directly because the ConfigFromFile adapter cannot pass a
      // null second text.
      ResultCode result =
          f.action == nullptr ? KestroConfigFromFileA(first, second, answerArg, lengthArg, 0)
                              : f.call(first, answerArg, lengthArg, 0);
      EXPECT_EQ(result, ResultInvalidArgument) << f.name << ": " << c.what;
      EXPECT_EQ(length, c.capacity) << f.name << ": " << c.what;
      // The explicit size compares all 16 bytes, since the pattern has no terminator to stop at.
      EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#'))
          << f.name << ": " << c.what;
    }
  }
  // Arguments are checked before a session is opened, so not even an init or a connect may appear.
  EXPECT_TRUE(FakeQxCalls().empty());
}

TEST_F(RequestTest, MalformedRequestsOpenNoSession) {
  const char* const kMalformed[] = {
      "",
      "no markup at all",
      "<?xml version=\"1.0\"?><!-- only a prolog -->",
      "<Get><Node></Get>",
      "<Get>",
      "<Get x=1/>",
      "<Get x=\"1/>",
      "<Get/ >",
      "<\xC3\xA9tat/>",  // bytes 0x80 to 0xFF end an element name
      "<Get><!-- unterminated </Get>",
  };
  for (const RequestFunction& f : kActionFunctions) {
    for (const char* text : kMalformed) {
      memset(answer, '#', sizeof answer);
      EXPECT_EQ(Send(f, text), ResultRequestFailed) << f.name << ": " << text;
      EXPECT_EQ(answerLength, sizeof answer) << f.name << ": " << text;
      // The narrow functions leave the buffer as it was when they refuse a text. The wide ones
      // clear it in the same case.
      EXPECT_EQ(answer[0], '#') << f.name << ": " << text;
    }
  }
  EXPECT_TRUE(FakeQxCalls().empty());
}

TEST_F(RequestTest, WellFormedRequestsReachTheLibraryUnchanged) {
  const char* const kWellFormed[] = {
      kRequest,
      "<a/><b/>",                      // a second top-level element is ignored by the check
      "<a>&</a>",                      // so is an '&' that starts no reference
      "<a>&amp;&#65;</a>",             // references are not decoded on the way
      "<a v=\"\xC3\xA9\">\xC3\xA9</a>",  // high bytes in values and text
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<a><![CDATA[<x>]]></a><!-- end -->",
  };
  // Goes up before each call, from 0xA5000001 to 0xA500000C over the 12 calls, so a value kept
  // from an earlier call or cut to fewer bits would show.
  uint32_t argument = 0xA5000000u;
  for (const RequestFunction& f : kActionFunctions) {
    for (const char* text : kWellFormed) {
      answerLength = sizeof answer;
      EXPECT_EQ(f.call(text, answer, &answerLength, ++argument), 0u) << f.name << ": " << text;
      // The first call also records an init and a connect, so the request is looked up as the last
      // entry.
      const FakeQxCall last = FakeQxCalls().back();
      EXPECT_EQ(last.function, FakeQxDoAction) << f.name << ": " << text;
      EXPECT_EQ(last.text1, f.action) << f.name << ": " << text;
      EXPECT_EQ(last.text2, text) << f.name << ": " << text;
      EXPECT_EQ(last.length, sizeof answer) << f.name << ": " << text;
      EXPECT_EQ(last.actionArgument, argument) << f.name << ": " << text;
      EXPECT_TRUE(last.reservedClear) << f.name << ": " << text;
      EXPECT_STREQ(answer, "<Answer/>") << f.name << ": " << text;
      EXPECT_EQ(answerLength, sizeof "<Answer/>") << f.name << ": " << text;
    }
  }
}

TEST_F(RequestTest, CProgramsCallThroughTheSameHeader) {
  answerLength = sizeof answer;
  EXPECT_EQ(GetFromC(kRequest, answer, &answerLength), 0u);
  EXPECT_EQ(GetFromC(nullptr, answer, &answerLength), ResultInvalidArgument);
  // The refused null request came second, so the last recorded text is still that of the first
  // call.
  EXPECT_EQ(FakeQxCalls().back().text2, kRequest);
}

TEST_F(RequestTest, ConfigTextsReachTheLibraryUnexamined) {
  answerLength = sizeof answer;
  // The first text would fail the form check of Get and Set. An empty second text is accepted,
  // while a null one is an argument error.
  EXPECT_EQ(KestroConfigFromFileA("not <xml", "", answer, &answerLength, 77), 0u);
  const FakeQxCall last = FakeQxCalls().back();
  EXPECT_EQ(last.function, FakeQxDoConfigFromFile);
  EXPECT_EQ(last.text1, "not <xml");
  EXPECT_EQ(last.text2, "");
  EXPECT_EQ(last.length, sizeof answer);
  EXPECT_EQ(last.actionArgument, 77u);
  EXPECT_STREQ(answer, "<Answer/>");
}

// Spelled out rather than a regular expression: GoogleTest's own on Windows
// knows no character classes.
MATCHER(IsSessionName, "is \"QXAPI_\" and eight upper-case hexadecimal digits") {
  // The length test is needed because a bare "QXAPI_" would pass the other two. "QXAPI_0012AB3F"
  // matches and "QXAPI_0012ab3f" does not.
  return arg.size() == 14 && arg.compare(0, 6, "QXAPI_") == 0 &&
         arg.find_first_not_of("0123456789ABCDEF", 6) == std::string::npos;
}

// Reads the digits after the six-character prefix as hexadecimal, so "QXAPI_0000001F" gives 31.
// The name must have the IsSessionName form, as stoul throws when it finds no digits.
uint32_t NameNumber(const std::string& sessionName) {
  return uint32_t(std::stoul(sessionName.substr(6), nullptr, 16));
}

TEST_F(RequestTest, FirstRequestOpensSessionNamedByTickCount) {
  // Names run ahead of the tick count while sessions open faster than one a
  // millisecond (earlier tests open hundreds); wait until the count has
  // passed the last number used.
  ASSERT_EQ(Send(kGet), 0u);
  // Has to be read before the reset below clears the record.
  const uint32_t last = NameNumber(CallsOf(FakeQxConnect).back().text1);
  Uninit();
  FakeQxReset();
  // The signed difference keeps working when the count wraps: with last at 0xFFFFFFFE and a count
  // of 1 it is 3, and the loop ends. An equal count still waits, since that number is already
  // taken.
  while (static_cast<int32_t>(GetTickCount() - last) <= 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint32_t before = GetTickCount();
  ASSERT_EQ(Send(kGet), 0u);
  uint32_t after = GetTickCount();

  const std::vector<FakeQxCall> calls = FakeQxCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].function, FakeQxInit);
  EXPECT_EQ(calls[0].text1, "KestroApi");
  EXPECT_EQ(calls[0].length, strlen("KestroApi"));
  EXPECT_EQ(calls[1].function, FakeQxConnect);
  EXPECT_TRUE(calls[1].reservedClear);
  EXPECT_THAT(calls[1].text1, IsSessionName());
  uint32_t number = NameNumber(calls[1].text1);
  // One unsigned comparison checks that the number lies between before and after, even across a
  // wrap. With before 0xFFFFFFFF and after 2, number 1 gives 2 <= 3, while a number below before
  // gives a huge difference.
  EXPECT_LE(number - before, after - before) << calls[1].text1;
  EXPECT_EQ(calls[2].function, FakeQxDoAction);
  EXPECT_EQ(calls[2].handle, calls[1].handle);
}

TEST_F(RequestTest, ManyRequestsShareOneSession) {
  for (int round = 0; round < 3; ++round)
    for (const RequestFunction& f : kAllFunctions) ASSERT_EQ(Send(f), 0u) << f.name;
  EXPECT_EQ(FakeQxCount(FakeQxInit), 1u);
  const std::vector<FakeQxCall> connects = CallsOf(FakeQxConnect);
  ASSERT_EQ(connects.size(), 1u);
  uint32_t served = 0;
  for (const FakeQxCall& call : FakeQxCalls()) {
    if (call.function != FakeQxDoAction && call.function != FakeQxDoConfigFromFile) continue;
    EXPECT_EQ(call.handle, connects[0].handle);
    served++;
  }
  // Three rounds of three functions. Without this count the loop above would also pass if no
  // request had been recorded.
  EXPECT_EQ(served, 9u);
}

TEST_F(RequestTest, ConnectFailureIsReportedAndRetried) {
  struct FailureCase {
    RequestFunction function;
    ResultCode expected;
  };
  // Get and Set return the connect's own code, while the config request reports
  // ResultRequestFailed in its place.
  const FailureCase kCases[] = {
      {kGet, kConnectFailure},
      {kSet, kConnectFailure},
      {kConfig, ResultRequestFailed},
  };
  // A library that writes a handle before failing must not leave it behind.
  for (bool writesHandle : {false, true}) {
    for (const FailureCase& c : kCases) {
      Uninit();
      FakeQxReset();
      FakeQxFailConnects(1, kConnectFailure, writesHandle);
      EXPECT_EQ(Send(c.function), c.expected) << c.function.name << " writesHandle " << writesHandle;
      EXPECT_EQ(FakeQxCount(FakeQxDoAction) + FakeQxCount(FakeQxDoConfigFromFile), 0u);

      // Only one connect was set to fail, so the same request now succeeds. The failed attempt
      // leaves nothing to reuse: the retry runs init again as well as connect.
      EXPECT_EQ(Send(c.function), 0u) << c.function.name << " writesHandle " << writesHandle;
      EXPECT_EQ(FakeQxCount(FakeQxInit), 2u) << c.function.name;
      const std::vector<FakeQxCall> connects = CallsOf(FakeQxConnect);
      ASSERT_EQ(connects.size(), 2u) << c.function.name << " writesHandle " << writesHandle;
      // The request must go out on the handle of the second connect, not on one written by the
      // failed first.
      EXPECT_EQ(FakeQxCalls().back().handle, connects[1].handle) << c.function.name;
      EXPECT_EQ(FakeQxMisuses(), 0u) << c.function.name << " writesHandle " << writesHandle;
    }
  }
}

TEST_F(RequestTest, LibraryResultsAndAnswersPassThrough) {
  for (const RequestFunction& f : kAllFunctions) {
    FakeQxSetAnswer("<Answer>42</Answer>", 0x00000123u);
    // A nonzero result is returned unchanged and the answer is still delivered with it.
    EXPECT_EQ(Send(f), 0x00000123u) << f.name;
    EXPECT_STREQ(answer, "<Answer>42</Answer>") << f.name;
    EXPECT_EQ(answerLength, sizeof "<Answer>42</Answer>") << f.name;

    // The library's own answer to a buffer too small, and the size it asks for.
    char small[4];
    uint32_t smallLength = sizeof small;
    // The narrow functions pass on the library's own code here, where the wide ones return
    // ResultBufferTooSmall. The length becomes 20: 19 characters and the terminator.
    EXPECT_EQ(f.call(kRequest, small, &smallLength, 0), kFakeQxBufferTooSmall) << f.name;
    EXPECT_EQ(smallLength, sizeof "<Answer>42</Answer>") << f.name;
  }
}

TEST_F(RequestTest, UninitClosesOnceAndTheNextRequestReopens) {
  Uninit();
  EXPECT_TRUE(FakeQxCalls().empty()) << "Uninit without a session";

  ASSERT_EQ(Send(kGet), 0u);
  Uninit();
  // The second call finds no session and must not disconnect again.
  Uninit();
  const std::vector<FakeQxCall> disconnects = CallsOf(FakeQxDisconnect);
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].handle, CallsOf(FakeQxConnect)[0].handle);
  EXPECT_EQ(FakeQxOpenSessions(), 0u);

  ASSERT_EQ(Send(kSet), 0u);
  const std::vector<FakeQxCall> connects = CallsOf(FakeQxConnect);
  ASSERT_EQ(connects.size(), 2u);
  // The name must differ even when both sessions open within the same millisecond.
  EXPECT_NE(connects[1].text1, connects[0].text1);
  EXPECT_EQ(FakeQxCalls().back().handle, connects[1].handle);
}

TEST_F(RequestTest, EveryReconnectGetsANewName) {
  // Far more sessions than milliseconds pass: names from the tick alone repeat.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Send(kGet), 0u);
    Uninit();
  }
  const std::vector<FakeQxCall> connects = CallsOf(FakeQxConnect);
  ASSERT_EQ(connects.size(), 200u);
  std::set<std::string> names;
  for (size_t i = 0; i < connects.size(); ++i) {
    EXPECT_THAT(connects[i].text1, IsSessionName());
    if (i > 0) {
      // The set below finds any repeat, but this check also tells at which session two neighbours
      // collide.
      EXPECT_NE(connects[i].text1, connects[i - 1].text1) << "session " << i;
    }
    names.insert(connects[i].text1);
  }
  // Not only the one before: no name of this process comes back.
  EXPECT_EQ(names.size(), connects.size());
}

TEST_F(RequestTest, ThreadsMakingTheirFirstRequestTogetherOpenOneSession) {
  // A slow connect keeps the door open for all eight to find no session.
  for (int round = 0; round < 5; ++round) {
    Uninit();
    FakeQxReset();
    FakeQxSetDelay(FakeQxConnect, 2000);
    // Holds the threads back until all eight exist, so that their first requests start as close
    // together as possible.
    std::atomic<bool> go{false};
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        char buffer[32];
        uint32_t length = sizeof buffer;
        RequestCall call = kAllFunctions[t % 3].call;
        if (call(kRequest, buffer, &length, 0) != 0) failures++;
      });
    }
    go = true;
    // All threads are joined before the ASSERT below, which leaves the test on failure. Destroying
    // a thread that is still joinable would end the program.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0u) << "round " << round;
    EXPECT_EQ(FakeQxCount(FakeQxInit), 1u) << "round " << round;
    ASSERT_EQ(FakeQxCount(FakeQxConnect), 1u) << "round " << round;
    EXPECT_EQ(FakeQxOpenSessions(), 1u) << "round " << round;
  }
}

TEST_F(RequestTest, UninitNeverClosesASessionInUse) {
  // The delays keep requests inside the library for longer, so that Uninit often arrives while one
  // is running.
  FakeQxSetDelay(FakeQxDoAction, 200);
  FakeQxSetDelay(FakeQxDoConfigFromFile, 200);
  std::atomic<bool> done{false};
  std::atomic<uint32_t> failures{0};
  std::thread closer([&] {
    while (!done.load()) {
      Uninit();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      char buffer[32];
      for (int i = 0; i < 100; ++i) {
        uint32_t length = sizeof buffer;
        // Each thread starts at a different function and moves on each time, so all three kinds
        // overlap with one another and with Uninit. A request that meets a close must still
        // succeed, on the old session or on a new one.
        if (kAllFunctions[(t + i) % 3].call(kRequest, buffer, &length, 0) != 0) failures++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Set only after the workers have finished, so closing goes on for as long as requests do. The
  // closer is joined before the counts are read, because a last Uninit could still change them.
  done = true;
  closer.join();

  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(FakeQxMisuses(), 0u);
  uint32_t connects = FakeQxCount(FakeQxConnect);
  EXPECT_GT(connects, 1u) << "Uninit never ran between requests";
  // Each session opened was either closed once or is still open. With 40 connects that is 40
  // disconnects and none open, or 39 and one, depending on whether the closer came last.
  EXPECT_EQ(FakeQxCount(FakeQxDisconnect) + FakeQxOpenSessions(), connects);
}

}  // namespace
