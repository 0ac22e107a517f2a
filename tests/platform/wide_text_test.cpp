// Wide text conversion in the current locale: a text is converted whole with
// its terminator, or refused with an empty text where there is room for one.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/wide_text.h"

namespace {

struct Utf8Locale {
  Utf8Locale() { EXPECT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr); }
  ~Utf8Locale() { setlocale(LC_ALL, "C"); }
};

struct NarrowToWideCase {
  const char* narrow;  // UTF-8
  size_t capacity;     // units
  bool converted;
  std::u16string wide;  // what the buffer holds up to its terminator
};

// "\xF0\x9F\x98\x80" is U+1F600, one character of two units.
const NarrowToWideCase kNarrowToWide[] = {
    {"", 1, true, u""},
    {"a", 1, false, u""},
    {"a", 2, true, u"a"},
    {"ab", 2, false, u""},
    {"ab", 3, true, u"ab"},
    {"x\xF0\x9F\x98\x80", 3, false, u""},
    {"x\xF0\x9F\x98\x80", 4, true, u"x\U0001F600"},
    {"\xF0\x9F\x98\x80", 2, false, u""},
    {"\xF0\x9F\x98\x80", 3, true, u"\U0001F600"},
    {"\xC3\xA9t\xC3\xA9", 3, false, u""},
    {"\xC3\xA9t\xC3\xA9", 4, true, u"\u00E9t\u00E9"},
    {"a\xFF", 8, false, u""},  // not UTF-8
};

TEST(WideText, NarrowToWideConvertsWholeOrNothing) {
  Utf8Locale locale;
  for (const NarrowToWideCase& c : kNarrowToWide) {
    char16_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(NarrowToWide(c.narrow, buffer, c.capacity), c.converted) << c.narrow << " into " << c.capacity;
    EXPECT_EQ(std::u16string(buffer), c.wide) << c.narrow << " into " << c.capacity;
    for (size_t i = c.capacity; i < 8; ++i) EXPECT_EQ(buffer[i], u'#') << "written past the capacity";
  }
}

TEST(WideText, NarrowToWideTakesWhatMeasureNarrowCounts) {
  Utf8Locale locale;
  for (const NarrowToWideCase& c : kNarrowToWide) {
    size_t units = 0;
    if (!MeasureNarrow(c.narrow, &units)) continue;
    char16_t buffer[8];
    EXPECT_FALSE(NarrowToWide(c.narrow, buffer, units)) << c.narrow;
    EXPECT_TRUE(NarrowToWide(c.narrow, buffer, units + 1)) << c.narrow;
  }
}

// U+E002F is a tag character, which glibc's "C" locale would drop without an
// error instead of refusing it.
TEST(WideText, WideToNarrowRefusesACharacterRatherThanDropIt) {
  const char16_t text[] = u"a\U000E002Fb";
  char narrow[32];
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  EXPECT_FALSE(WideToNarrow(text, narrow, sizeof narrow));
  EXPECT_STREQ(narrow, "");
  {
    Utf8Locale locale;
    EXPECT_TRUE(WideToNarrow(text, narrow, sizeof narrow));
    EXPECT_STREQ(narrow, "a\xF3\xA0\x80\xAF" "b");
  }
}

TEST(WideText, NothingIsWrittenWithoutCapacity) {
  char16_t unit = u'#';
  EXPECT_FALSE(NarrowToWide("a", &unit, 0));
  EXPECT_EQ(unit, u'#');
}

}  // namespace
