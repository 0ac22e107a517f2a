// Wide text on Windows: whole texts through the C runtime's wcstombs and
// mbstowcs, refused rather than cut when the code page cannot carry them or
// the buffer cannot hold them with their terminator.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "platform/wide_text.h"

namespace {

class WideTextWindows : public ::testing::Test {
 protected:
  void TearDown() override { setlocale(LC_ALL, "C"); }
};

struct ToNarrowCase {
  const char* locale;
  const wchar_t* wide;
  size_t capacity;
  bool converted;
  const char* narrow;  // what the buffer holds afterwards
};
const ToNarrowCase kToNarrow[] = {
    {"C", L"<a/>", 5, true, "<a/>"},
    {"C", L"<a/>", 4, false, ""},  // no room for the terminator
    {"C", L"", 1, true, ""},
    {"C", L"<a>\x20AC</a>", 32, false, ""},  // no euro sign in the "C" locale
    {".1252", L"<a>\x20AC</a>", 32, true, "<a>\x80</a>"},
    {".1252", L"<a>\x0416</a>", 32, false, ""},  // nor a Cyrillic letter in 1252
};

TEST_F(WideTextWindows, WideToNarrowConvertsWholeTextsOnly) {
  for (const ToNarrowCase& c : kToNarrow) {
    ASSERT_NE(setlocale(LC_ALL, c.locale), nullptr) << c.locale;
    char narrow[32];
    memset(narrow, 'x', sizeof narrow);
    EXPECT_EQ(WideToNarrow(c.wide, narrow, c.capacity), c.converted) << c.locale << " " << c.narrow;
    EXPECT_STREQ(narrow, c.narrow) << c.locale;
  }
}

struct ToWideCase {
  const char* locale;
  const char* narrow;
  size_t capacity;
  bool converted;
  const wchar_t* wide;
};
const ToWideCase kToWide[] = {
    {"C", "<a/>", 5, true, L"<a/>"},
    {"C", "<a/>", 4, false, L""},
    {"C", "", 1, true, L""},
    {".1252", "<a>\x80</a>", 32, true, L"<a>\x20AC</a>"},
};

TEST_F(WideTextWindows, NarrowToWideMeasuresFirst) {
  for (const ToWideCase& c : kToWide) {
    ASSERT_NE(setlocale(LC_ALL, c.locale), nullptr) << c.locale;
    size_t units = 0;
    EXPECT_TRUE(MeasureNarrow(c.narrow, &units)) << c.narrow;
    EXPECT_EQ(units, wcslen(c.wide) + (c.converted ? 0 : strlen(c.narrow))) << c.narrow;
    wchar_t wide[32];
    wmemset(wide, L'x', 32);
    EXPECT_EQ(NarrowToWide(c.narrow, wide, c.capacity), c.converted) << c.narrow;
    EXPECT_EQ(std::wstring(wide), std::wstring(c.wide)) << c.narrow;
  }
}

TEST_F(WideTextWindows, NothingFitsInNoRoom) {
  char narrow[1] = {'x'};
  wchar_t wide[1] = {L'x'};
  EXPECT_FALSE(WideToNarrow(L"", narrow, 0));
  EXPECT_FALSE(NarrowToWide("", wide, 0));
  EXPECT_EQ(narrow[0], 'x');
  EXPECT_EQ(wide[0], L'x');
}

}  // namespace
