// The wide request functions through the exported symbols of libkestroapi.so,
// against the recording libqxapi.so: conversion in the current locale,
// refusal of texts that cannot be carried whole, the size reported for a
// retry, and the caller's buffer after every kind of answer. Tests run in
// C.UTF-8 unless a row names the "C" locale.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "api/kestro_api.h"
#include "tests/api/argument_cases.h"
#include "tests/api/fake_qxapi.h"

namespace {

// A library that counts the terminator out: it fills every byte it is told
// about, writes no terminator and reports the whole buffer used. Off unless a
// test turns it on.
bool gFillWithoutTerminator = false;
// A library that reports a length of 0 after writing its answer.
bool gReportZeroLength = false;

}  // namespace

// These stand in front of the recording library's calls (the executable's
// definitions come first for the module) and hand every call on to it unless
// the test wants the library above.
extern "C" __attribute__((visibility("default"))) uint32_t QX_DoActionA(
    QxHandle sessionHandle, const void* reserved1, const char* action, const char* request,
    char* answer, uint32_t* answerLength, uint32_t reserved2, uint32_t actionArgument,
    uint32_t reserved3) {
  using Call = decltype(&QX_DoActionA);
  static Call recorded = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "QX_DoActionA"));
  uint32_t told = *answerLength;
  uint32_t result = recorded(sessionHandle, reserved1, action, request, answer, answerLength,
                             reserved2, actionArgument, reserved3);
  if (gReportZeroLength) *answerLength = 0;
  if (gFillWithoutTerminator) {
    memset(answer, 'f', told);
    *answerLength = told;
  }
  return result;
}

extern "C" __attribute__((visibility("default"))) uint32_t QX_DoConfigFromFileA(
    QxHandle sessionHandle, const char* configText1, const char* configText2, char* answer,
    uint32_t* answerLength, uint32_t actionArgument) {
  using Call = decltype(&QX_DoConfigFromFileA);
  static Call recorded = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "QX_DoConfigFromFileA"));
  uint32_t told = *answerLength;
  uint32_t result = recorded(sessionHandle, configText1, configText2, answer, answerLength,
                             actionArgument);
  if (gReportZeroLength) *answerLength = 0;
  if (gFillWithoutTerminator) {
    memset(answer, 'f', told);
    *answerLength = told;
  }
  return result;
}

namespace {

using WideCall = ResultCode (*)(const char16_t*, char16_t*, uint32_t*, uint32_t);

ResultCode ConfigFirst(const char16_t* text, char16_t* answer, uint32_t* answerLength,
                       uint32_t actionArgument) {
  return KestroConfigFromFileW(text, u"second", answer, answerLength, actionArgument);
}
ResultCode ConfigSecond(const char16_t* text, char16_t* answer, uint32_t* answerLength,
                        uint32_t actionArgument) {
  return KestroConfigFromFileW(u"first", text, answer, answerLength, actionArgument);
}

struct WideFunction {
  const char* name;
  WideCall call;
  bool checksXml;
};
const WideFunction kGet = {"KestroGetW", KestroGetW, true};
const WideFunction kSet = {"KestroSetW", KestroSetW, true};
const WideFunction kConfigFirst = {"KestroConfigFromFileW, first text", ConfigFirst, false};
const WideFunction kConfigSecond = {"KestroConfigFromFileW, second text", ConfigSecond, false};
const WideFunction kAllFunctions[] = {kGet, kSet, kConfigFirst, kConfigSecond};

constexpr char16_t kPattern = 0xBEEF;
constexpr char16_t kRequest[] = u"<Get><Node path=\"Device/Info\"/></Get>";

// The text the library saw for the function's converted argument.
std::string SentText(const WideFunction& f) {
  for (const FakeQxCall& call : FakeQxCalls()) {
    if (call.function == FakeQxDoAction) return call.text2;
    if (call.function == FakeQxDoConfigFromFile) return f.call == ConfigSecond ? call.text2
                                                                               : call.text1;
  }
  return "(nothing sent)";
}

uint32_t ServiceRequests() {
  return FakeQxCount(FakeQxDoAction) + FakeQxCount(FakeQxDoConfigFromFile);
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size())
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

class WideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Uninit();
    FakeQxReset();
    gFillWithoutTerminator = false;
    gReportZeroLength = false;
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  }
  void TearDown() override {
    Uninit();
    gFillWithoutTerminator = false;
    gReportZeroLength = false;
    setlocale(LC_ALL, "C");
    EXPECT_EQ(FakeQxMisuses(), 0u) << "a call on a handle that was not open";
  }
};

TEST_F(WideTest, ArgumentErrorsTouchNothing) {
  const WideFunction kFunctions[] = {kGet, kSet, kConfigFirst};
  for (const ArgumentCase& c : kArgumentCases) {
    for (const WideFunction& f : kFunctions) {
      if (c.nullSecondText && f.checksXml) continue;
      std::vector<char16_t> buffer(16, kPattern);
      uint32_t length = c.capacity;
      const char16_t* first = c.nullFirstText ? nullptr : kRequest;
      const char16_t* second = c.nullSecondText ? nullptr : u"second";
      char16_t* answer = c.nullAnswer ? nullptr : buffer.data();
      uint32_t* lengthArg = c.nullLength ? nullptr : &length;
      ResultCode result = f.checksXml ? f.call(first, answer, lengthArg, 0)
                                      : KestroConfigFromFileW(first, second, answer, lengthArg, 0);
      EXPECT_EQ(result, ResultInvalidArgument) << f.name << ": " << c.what;
      EXPECT_EQ(length, c.capacity) << f.name << ": " << c.what;
      EXPECT_EQ(buffer, std::vector<char16_t>(16, kPattern)) << f.name << ": " << c.what;
    }
  }
  EXPECT_TRUE(FakeQxCalls().empty());
}

// The size reported is the library's, and a buffer of that many characters
// takes the answer with the library's own result.
TEST_F(WideTest, AnswerTooLargeReportsItsSizeAndTheRetryGetsIt) {
  const std::string answer(40, 'a');
  constexpr ResultCode kLibraryResult = 0x00001234u;
  FakeQxSetAnswer(answer.c_str(), kLibraryResult);
  for (const WideFunction& f : kAllFunctions) {
    std::vector<char16_t> small(16, kPattern);
    uint32_t length = uint32_t(small.size());
    EXPECT_EQ(f.call(kRequest, small.data(), &length, 0), ResultBufferTooSmall) << f.name;
    EXPECT_EQ(length, answer.size() + 1) << f.name;
    EXPECT_EQ(small, std::vector<char16_t>(16, kPattern)) << f.name;

    std::vector<char16_t> retry(length, kPattern);
    EXPECT_EQ(f.call(kRequest, retry.data(), &length, 0), kLibraryResult) << f.name;
    EXPECT_EQ(std::u16string(retry.data()), std::u16string(40, u'a')) << f.name;
    EXPECT_EQ(length, answer.size() + 1) << f.name;
  }
}

// Whatever the result, a delivered answer leaves no character of what the
// buffer held before, and the capacity the caller gave stays as it was.
TEST_F(WideTest, DeliveredAnswerClearsTheWholeBuffer) {
  struct AnswerCase {
    const WideFunction* function;
    const char16_t* request;
    ResultCode result;
    const char16_t* text;
  };
  const AnswerCase kCases[] = {
      {&kGet, kRequest, 0, u"ok"},
      {&kSet, kRequest, 0, u"ok"},
      {&kConfigFirst, kRequest, 0, u"ok"},
      {&kConfigSecond, kRequest, 0, u"ok"},
      {&kGet, u"<Get><Node></Get>", ResultRequestFailed, u""},
      {&kSet, u"<Set>", ResultRequestFailed, u""},
  };
  FakeQxSetAnswer("ok", 0);
  for (const AnswerCase& c : kCases) {
    std::vector<char16_t> buffer(64, kPattern);
    uint32_t length = uint32_t(buffer.size());
    EXPECT_EQ(c.function->call(c.request, buffer.data(), &length, 0), c.result)
        << c.function->name;
    std::vector<char16_t> expected(64, 0);
    std::u16string text(c.text);
    std::copy(text.begin(), text.end(), expected.begin());
    EXPECT_EQ(buffer, expected) << c.function->name;
    EXPECT_EQ(length, 64u) << c.function->name;
  }
}

// Each row's narrow form is longer than its wide length plus one, so a
// request buffer sized by characters would cut it or leave it unterminated.
TEST_F(WideTest, RequestsReachTheLibraryInTheLocalesNarrowText) {
  const char16_t* const kTexts[] = {
      u"<a>Grüße</a>",
      u"<a>€€€€€€€€</a>",
      u"<a b=\"日本語\">😀😀</a>",
      u"<a>\U0010FFFF</a>",
  };
  for (const WideFunction& f : kAllFunctions) {
    for (const char16_t* text : kTexts) {
      Uninit();
      FakeQxReset();
      char16_t answer[16];
      uint32_t length = 16;
      EXPECT_EQ(f.call(text, answer, &length, 0), 0u) << f.name << ": " << Utf8(text);
      EXPECT_EQ(SentText(f), Utf8(text)) << f.name;
    }
  }
}

// A text the locale cannot carry whole is never sent in part: the part could
// still be well-formed and mean another request.
TEST_F(WideTest, UnconvertibleRequestsAreRefusedAndNotSent) {
  struct RefusedCase {
    const char* locale;
    const char16_t* text;
  };
  const RefusedCase kCases[] = {
      {"C", u"<a>Grüße</a>"},
      {"C", u"<a>ok</a><b>😀</b>"},
      {"C.UTF-8", u"<a>\xD800</a>"},                // lone high surrogate
      {"C.UTF-8", u"<a>\xDC00</a>"},                // lone low surrogate
      {"C.UTF-8", u"<a>\xDE00\xD83D</a>"},          // a pair the wrong way round
      {"C.UTF-8", u"<a/>\xD83D"},                   // high surrogate before the terminator
  };
  for (const RefusedCase& c : kCases) {
    ASSERT_NE(setlocale(LC_ALL, c.locale), nullptr) << c.locale;
    for (const WideFunction& f : kAllFunctions) {
      std::vector<char16_t> buffer(16, kPattern);
      uint32_t length = 16;
      EXPECT_EQ(f.call(c.text, buffer.data(), &length, 0), ResultInvalidArgument)
          << f.name << " in " << c.locale;
      EXPECT_EQ(length, 16u) << f.name << " in " << c.locale;
      EXPECT_EQ(buffer, std::vector<char16_t>(16, kPattern)) << f.name << " in " << c.locale;
    }
  }
  EXPECT_EQ(ServiceRequests(), 0u);
}

TEST_F(WideTest, AnswersComeBackInTheLocalesWideText) {
  struct ReturnCase {
    const char* locale;
    const char16_t* answer;
    ResultCode libraryResult;
    ResultCode result;
    const char16_t* text;
  };
  const ReturnCase kCases[] = {
      {"C.UTF-8", u"<r>Grüße 😀 日本</r>", 0, 0, u"<r>Grüße 😀 日本</r>"},
      {"C.UTF-8", u"😀", 0x1234, 0x1234, u"😀"},
      // No wide form in the locale: an empty text, never reported as success.
      {"C", u"<r>Grüße</r>", 0, ResultInvalidArgument, u""},
      {"C", u"<r>Grüße</r>", 0x1234, 0x1234, u""},
  };
  for (const ReturnCase& c : kCases) {
    ASSERT_NE(setlocale(LC_ALL, c.locale), nullptr) << c.locale;
    std::string narrow = Utf8(c.answer);
    FakeQxSetAnswer(narrow.c_str(), c.libraryResult);
    for (const WideFunction& f : kAllFunctions) {
      // As many characters as the answer has bytes, which is what the size
      // reported for a retry gives.
      std::vector<char16_t> buffer(narrow.size() + 1, kPattern);
      uint32_t length = uint32_t(buffer.size());
      EXPECT_EQ(f.call(u"<a/>", buffer.data(), &length, 0), c.result) << f.name << ": " << narrow;
      EXPECT_EQ(std::u16string(buffer.data()), std::u16string(c.text)) << f.name << ": " << narrow;
    }
  }
}

// The narrow answer buffer has a byte beyond what the library is told, so an
// answer that fills it still ends; the caller then needs one character more.
TEST_F(WideTest, AnswerFillingTheWholeBufferStaysTerminated) {
  FakeQxSetAnswer("", 0);
  gFillWithoutTerminator = true;
  for (const WideFunction& f : kAllFunctions) {
    std::vector<char16_t> buffer(16, kPattern);
    uint32_t length = 16;
    EXPECT_EQ(f.call(kRequest, buffer.data(), &length, 0), ResultBufferTooSmall) << f.name;
    EXPECT_EQ(length, 17u) << f.name;
    EXPECT_EQ(buffer, std::vector<char16_t>(16, kPattern)) << f.name;
  }
}

// A length of 0 from the library delivers nothing: the caller's buffer and
// length stay as they were and the library's result is passed on.
TEST_F(WideTest, ZeroLengthFromTheLibraryLeavesTheBufferAlone) {
  FakeQxSetAnswer("ok", 0x00001234u);
  gReportZeroLength = true;
  for (const WideFunction& f : kAllFunctions) {
    std::vector<char16_t> buffer(16, kPattern);
    uint32_t length = 16;
    EXPECT_EQ(f.call(kRequest, buffer.data(), &length, 0), 0x00001234u) << f.name;
    EXPECT_EQ(length, 16u) << f.name;
    EXPECT_EQ(buffer, std::vector<char16_t>(16, kPattern)) << f.name;
  }
}

}  // namespace
