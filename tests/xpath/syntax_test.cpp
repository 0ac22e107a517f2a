// Path syntax: normalising and parsing, one row per path with its code and
// the steps it yields. Steps are written compactly: "^" marks an absolute
// step, predicates carry the self axis as "self[...]", "#n" is a bare number.
#include "xpath/syntax.h"

#include <gtest/gtest.h>

#include <string>

using kestro::detail::BuildPath;
using kestro::detail::CreateStep;
using kestro::detail::DestroyStep;

namespace {

// Names only the axes that the table expects as a step of their own. Any other axis gives
// "?axis::", which no row expects, so a wrong axis fails its row. There is no "child::" here, so
// the row for "child::a" can pass only as a name test whose name is that whole text.
const char* AxisText(StepAxis axis) {
  switch (axis) {
    case AxisAncestor: return "ancestor::";
    case AxisAncestorOrSelf: return "ancestor-or-self::";
    case AxisDescendant: return "descendant::";
    case AxisFollowingSibling: return "following-sibling::";
    case AxisPrecedingSibling: return "preceding-sibling::";
    default: return "?axis::";
  }
}

// Writes one step as the compact text the table compares. The axis is checked along the way: a
// leading "?" before the step's text means its kind came with another axis than the one it should
// have. No expected text holds a "?", so such a step fails its row even when its names are right.
std::string Describe(const PathStep& s) {
  std::string d = s.absolute ? "^" : "";
  // The name, attribute name and value are tested for null first, because a std::string must not
  // be built from a null pointer.
  std::string lhs = s.name != nullptr ? s.name : "";
  // An attribute name takes the place of the element name, so "a[@x]" gives "self[@x]" and "a[b]"
  // gives "self[b]".
  if (s.attributeName != nullptr) lhs = std::string("@") + s.attributeName;
  // An empty value still gets its quotes, while a null one gives nothing. That keeps "a[@x='']",
  // written "self[@x='']", apart from a comparison that lost its value.
  std::string rhs = s.value != nullptr ? std::string("'") + s.value + "'" : "";
  switch (s.kind) {
    case KindNameTest: return d + (s.axis == AxisChild ? "" : "?") + s.name;
    case KindWildcard: return d + "*";
    case KindAxisName: return d + AxisText(s.axis);
    // A parent step must also have position 0; a leftover number turns the text into "?..".
    case KindParentStep: return d + (s.axis == AxisParent && s.position == 0 ? ".." : "?..");
    case KindAttributeTest: return d + (s.axis == AxisAttribute ? "@" : "?@") + s.attributeName;
    case KindDoubleSlash: return d + (s.axis == AxisDescendantOrSelf ? "//" : "?//");
    case KindExists: return d + (s.axis == AxisSelf ? "self[" : "?[") + lhs + "]";
    case KindEqual: return d + (s.axis == AxisSelf ? "self[" : "?[") + lhs + "=" + rhs + "]";
    case KindNotEqual: return d + (s.axis == AxisSelf ? "self[" : "?[") + lhs + "!=" + rhs + "]";
    // Shows the number as stored: the row for "99999999999" expects "#2147483647", the largest
    // int32_t, so a number too big must stop there and not wrap.
    case KindNoTest: return d + "#" + std::to_string(s.position);
    default: return d + "?";
  }
}

// Holds its own copy of the result, since the CompiledPath it came from ends with Parse. The count
// is signed so that it compares with plain int literals without a sign mismatch.
struct Parsed {
  uint32_t code;
  std::string steps;
  int32_t count;
};

// Runs BuildPath on a fresh path and turns the steps into text before that path goes out of scope.
// Steps left by a failure are described too.
Parsed Parse(const char* text) {
  CompiledPath path;
  uint32_t code = BuildPath(&path, text);
  // The code is reported twice, as the return value and in the path, and both must agree for each
  // text parsed. EXPECT is needed here because gtest's ASSERT macros work only in functions
  // returning void.
  EXPECT_EQ(path.error, code) << text;
  Parsed parsed{code, "", static_cast<int32_t>(path.count)};
  for (uint32_t i = 0; i < path.count; ++i) {
    // The space goes between steps only, so "//a" gives "^// a" with no blank in front.
    if (!parsed.steps.empty()) parsed.steps += " ";
    parsed.steps += Describe(path.steps[i]);
  }
  return parsed;
}

struct SyntaxCase {
  const char* path;
  uint32_t code;
  const char* steps;  // on success only; steps left by a failure are not compared
};

// Blanks outside quotes vanish even inside a name, so "a b/\tc\r\n" gives "ab c", while 'p q'
// keeps its blank. The literal "a\x01" "b" must stay in two pieces: b is a hex digit, and "\x01b"
// would be read as the single character 0x1b. Two predicates in a row are unsupported, but with a
// slash between them they give two self steps.
const SyntaxCase kSyntax[] = {
    // Normalising.
    {"  a [ @x = 'p q' ] ", PathErrorNone, "a self[@x='p q']"},
    {"a b/\tc\r\n", PathErrorNone, "ab c"},
    {"a[@x=\"it's\"]", PathErrorMalformed, ""},
    {"a[@x='1", PathErrorMalformed, ""},
    {"a[@x=\"1']", PathErrorMalformed, ""},
    {"a\x01" "b", PathErrorInvalidCharacter, ""},
    // Slashes.
    {"", PathErrorMalformed, ""},
    {"  \t", PathErrorMalformed, ""},
    {"/", PathErrorMalformed, ""},
    {"//", PathErrorNone, "^//"},
    {"//a", PathErrorNone, "^// a"},
    {"/a/b", PathErrorNone, "^a b"},
    {"a//b", PathErrorNone, "a // b"},
    {"a/", PathErrorNone, "a"},
    {"a//", PathErrorNone, "a //"},
    {"///a", PathErrorMalformed, ""},
    {"a///b", PathErrorMalformed, ""},
    {"////parm", PathErrorMalformed, ""},
    {"a/ / /b", PathErrorMalformed, ""},
    // Step texts.
    {"*b", PathErrorNone, "* b"},
    {"*/b", PathErrorNone, "* b"},
    {"child::a", PathErrorNone, "child::a"},
    {"descendant-or-self::a", PathErrorNone, "descendant-or-self::a"},
    {"ancestor::b", PathErrorNone, "ancestor:: b"},
    {"ancestor-or-self::*", PathErrorNone, "ancestor-or-self:: *"},
    {"descendant::", PathErrorNone, "descendant::"},
    {"following-sibling::b[@x]", PathErrorNone, "following-sibling:: b self[@x]"},
    {"preceding-sibling::*", PathErrorNone, "preceding-sibling:: *"},
    {"..", PathErrorNone, ".."},
    {"..[@x]", PathErrorNone, ".. self[@x]"},
    {"..a", PathErrorNone, ".. a"},
    {"../b", PathErrorNone, ".. b"},
    {"*[@x]", PathErrorNone, "* self[@x]"},
    {"a/@x", PathErrorNone, "a @x"},
    {"3", PathErrorNone, "#3"},
    {"99999999999", PathErrorNone, "#2147483647"},
    {"/[@x]", PathErrorNone, "^self[@x]"},
    {"following::a", PathErrorUnsupported, ""},
    {"preceding::a", PathErrorUnsupported, ""},
    {"a/following::a", PathErrorUnsupported, ""},
    {"parent::a", PathErrorMalformed, ""},
    {"./a", PathErrorMalformed, ""},
    {"a/.", PathErrorMalformed, ""},
    {"::a", PathErrorMalformed, ""},
    {"=a", PathErrorMalformed, ""},
    {"!=a", PathErrorMalformed, ""},
    {".", PathErrorMalformed, ""},
    {"a=b", PathErrorMalformed, ""},
    {"a!=b", PathErrorMalformed, ""},
    {"'a'", PathErrorMalformed, ""},
    {"@x[@y]", PathErrorMalformed, ""},
    {"@3", PathErrorMalformed, ""},
    {"@x$", PathErrorMalformed, ""},
    {"@", PathErrorMalformed, ""},
    {"a/b(c)", PathErrorInvalidCharacter, ""},
    {"a/b$c", PathErrorInvalidCharacter, ""},
    {"/3x", PathErrorInvalidCharacter, ""},
    {"a]", PathErrorInvalidCharacter, ""},
    {"a!b", PathErrorInvalidCharacter, ""},
    {"$", PathErrorInvalidCharacter, ""},
    {"3]", PathErrorInvalidCharacter, ""},
    // Predicates.
    {"a[@x='1']", PathErrorNone, "a self[@x='1']"},
    {"a[@x='']", PathErrorNone, "a self[@x='']"},
    {"a[b='x']", PathErrorNone, "a self[b='x']"},
    {"a[b!='t']", PathErrorNone, "a self[b!='t']"},
    {"a[@x!='2']", PathErrorNone, "a self[@x!='2']"},
    {"a[='v']", PathErrorNone, "a self[='v']"},
    {"a[b]", PathErrorNone, "a self[b]"},
    {"a[@3]", PathErrorNone, "a self[@3]"},
    {"a[@x='1'][@y='2']", PathErrorUnsupported, ""},
    {"a[@x='1']/[@y='2']", PathErrorNone, "a self[@x='1'] self[@y='2']"},
    {"a[b]c", PathErrorNone, "a self[b]"},
    {"a[@x='1']/b", PathErrorNone, "a self[@x='1'] b"},
    {"a[@x=1]", PathErrorMalformed, ""},
    {"a[@x==1]", PathErrorMalformed, ""},
    {"a[@x=b]", PathErrorMalformed, ""},
    {"a[b=]", PathErrorMalformed, ""},
    {"a[@x", PathErrorMalformed, ""},
    {"a[@x=']'", PathErrorMalformed, ""},
    {"a[@x=']']", PathErrorNone, "a self[@x=']']"},
    {"a[@x='1'x", PathErrorMalformed, ""},
    {"a[@a='x/y']", PathErrorMalformed, ""},
    {"a['x']", PathErrorMalformed, ""},
    {"a[@'x']", PathErrorMalformed, ""},
    {"a[@]", PathErrorMalformed, ""},
    {"a[@x<'1']", PathErrorMalformed, ""},
    {"a[*]", PathErrorMalformed, ""},
    {"a[.]", PathErrorMalformed, ""},
    {"a[following::b]", PathErrorMalformed, ""},
    {"a[preceding::b]", PathErrorMalformed, ""},
    {"a[ancestor::b]", PathErrorMalformed, ""},
    {"a[..]", PathErrorMalformed, ""},
    {"a[b[c]]", PathErrorMalformed, ""},
    {"a[b!]", PathErrorInvalidCharacter, ""},
    {"a[(x)]", PathErrorMalformed, ""},
    {"a[]", PathErrorMalformed, ""},
    {"a[$]", PathErrorMalformed, ""},
    {"a[b(x)]", PathErrorInvalidCharacter, ""},
    {"a[b$]", PathErrorInvalidCharacter, ""},
    {"a[3]", PathErrorUnsupported, ""},
    {"/a[3]", PathErrorUnsupported, ""},
    {"a[3x]", PathErrorInvalidCharacter, ""},
    {"a[@x='1' and @y='2']", PathErrorUnsupported, ""},
    {"a[@x='1' or @x='2']", PathErrorUnsupported, ""},
    {"a[b='1' and c]", PathErrorUnsupported, ""},
};

TEST(PathSyntax, CodesAndSteps) {
  // The checks in this loop are EXPECTs, so a failing row does not hide those after it. The marks
  // around the path make leading and trailing blanks visible in the message.
  for (const SyntaxCase& c : kSyntax) {
    Parsed parsed = Parse(c.path);
    EXPECT_EQ(parsed.code, c.code) << "«" << c.path << "»";
    if (c.code == PathErrorNone) {
      EXPECT_EQ(parsed.steps, c.steps) << "«" << c.path << "»";
    }
  }
}

// Neither pass may recurse per step or per term: a path of 200,000 steps
// parses on the normal stack.
TEST(PathSyntax, LongPathsParseWithoutRecursion) {
  // Each star is a step without any slash between, as "*b" giving "* b" shows, so 200000
  // characters make 200000 steps.
  std::string stars(200000, '*');
  Parsed parsed = Parse(stars.c_str());
  EXPECT_EQ(parsed.code, PathErrorNone);
  EXPECT_EQ(parsed.count, 200000);
  std::string slashed;
  // Builds "a/a/a" and so on: 100000 names joined by 99999 slashes. A single slash adds no step of
  // its own, so the count equals the number of names.
  for (int i = 0; i < 100000; ++i) slashed += i == 0 ? "a" : "/a";
  parsed = Parse(slashed.c_str());
  EXPECT_EQ(parsed.code, PathErrorNone);
  EXPECT_EQ(parsed.count, 100000);
}

// The list keeps text order and its own current position.
TEST(PathSyntax, StepListKeepsOrderAndPosition) {
  StepList list;
  // On an empty list the getters and PopFront give null and both moves return false, so callers
  // need no check of the count first.
  EXPECT_EQ(list.Current(), nullptr);
  EXPECT_EQ(list.Last(), nullptr);
  EXPECT_EQ(list.PopFront(), nullptr);
  EXPECT_FALSE(list.Advance());
  EXPECT_FALSE(list.MoveBack());
  PathStep* steps[3];
  // The reference stores each new step in the array, so the checks below can compare by identity.
  for (PathStep*& step : steps) {
    step = CreateStep();
    ASSERT_NE(step, nullptr);
    ASSERT_TRUE(list.Append(step));
  }
  // Appending made the first step current and left it so as more were added.
  EXPECT_EQ(list.Current(), steps[0]);
  EXPECT_EQ(list.Last(), steps[2]);
  // A refused move must leave the position alone: two advances from here reach steps[2], and the
  // third fails and stays there.
  EXPECT_FALSE(list.MoveBack());
  EXPECT_TRUE(list.Advance());
  EXPECT_TRUE(list.Advance());
  EXPECT_FALSE(list.Advance());
  EXPECT_EQ(list.Current(), steps[2]);
  EXPECT_TRUE(list.MoveBack());
  EXPECT_EQ(list.Current(), steps[1]);
  // Without the rewind, current would be steps[1] already, and the check after PopFront would hold
  // even if PopFront never moved it.
  list.Rewind();
  EXPECT_EQ(list.PopFront(), steps[0]);  // current moves on with the first link
  EXPECT_EQ(list.Current(), steps[1]);
  EXPECT_EQ(list.count, 2);
  list.SetCurrentToLast();
  EXPECT_EQ(list.Current(), steps[2]);

  // A popped step belongs to the caller. This one is out of the list, so the loop below cannot
  // reach it and frees only the remaining two.
  DestroyStep(steps[0]);
  while (list.count != 0) DestroyStep(list.PopFront());
  // All three links must be null once the list is drained, or one would point at a destroyed step.
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(list.current, nullptr);
}

TEST(PathSyntax, ClassifiesStepTextsInOrder) {
  struct Row {
    const char* text;
    StepTextClass textClass;
    uint32_t length;
  };
  // The length counts only the matched front part: 18 for "ancestor-or-self::" without the "a"
  // after it. "..a" must match two dots, though one dot alone is an operator. "ancestor:" lacks
  // its second colon, so it is a plain term, with length 0.
  const Row rows[] = {
      {"ancestor-or-self::a", StepTextAxis, 18}, {"ancestor::a", StepTextAxis, 10},
      {"preceding::a", StepTextUnsupported, 11}, {"following::", StepTextUnsupported, 11},
      {"parent::a", StepTextOperator, 8},        {"..a", StepTextParent, 2},
      {".a", StepTextOperator, 1},               {"!=", StepTextOperator, 2},
      {"[x]", StepTextPredicate, 1},             {"@x", StepTextAttribute, 1},
      {"*", StepTextWildcard, 1},                {"ancestor:", StepTextTerm, 0},
  };
  for (const Row& r : rows) {
    // The text is passed as a begin and end pair; the end is the terminating zero, which is not
    // part of the range.
    StepTextMatch m = ClassifyStepText(r.text, r.text + std::char_traits<char>::length(r.text));
    EXPECT_EQ(m.textClass, r.textClass) << r.text;
    EXPECT_EQ(m.length, r.length) << r.text;
  }
}

}  // namespace
