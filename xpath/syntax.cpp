// Path syntax: BuildPath, and under it NormalisePath, ParsePath and the
// readers they use. A step text is read by one loop that classifies its
// start, handles that much and carries on with the rest, so neither the
// path's length nor the number of terms in one step text grows the stack.
// Every step and every copy of a term lands in the path's own storage - one
// block made with the normalised text, and a block of its own for the steps
// of a long path - so parsing makes no allocation per step or per name, and
// a failing path leaves nothing to free but that storage.
//
// PathQuery, the parser's working state, lives only here: nothing but the
// finished CompiledPath leaves this file.
#include "xpath/syntax.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/memory.h"

namespace {

// Class of the last term ReadTerm read.
enum TermClass : int32_t {
  TermNone = 0,
  TermName = 1,
  TermNumber = 2,
  TermLiteral = 3,
  TermFailed = 4,
};

// One path text on its way to a CompiledPath.
struct PathQuery {
  CompiledPath& path;  // the steps appended so far are path.steps[0, count)
  const char* text;    // the caller's text, then the normalised copy
  PathError error;
  int32_t parseState;  // TermClass of the last term read
  bool firstToken;     // true until the first top-level token is handled
  char* termNext;      // free term space in path.storage
  char* termEnd;
  uint32_t stepCapacity;  // steps path.steps has room for
  uint32_t stepLimit;     // no path has more steps than its text has bytes

  PathQuery(CompiledPath& path, const char* text)
      : path(path),
        text(text),
        error(PathErrorNone),
        parseState(TermNone),
        firstToken(true),
        termNext(nullptr),
        termEnd(nullptr),
        stepCapacity(0),
        stepLimit(0) {}
};

void NormalisePath(PathQuery& query);
void ParsePath(PathQuery& query);
char* ReadTerm(PathQuery& query, const char** pos, const char* end);
bool ParsePredicate(PathQuery& query, PathStep* step, const char** pos, const char* end);

constexpr uint32_t LengthOf(const char* text) {
  uint32_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

struct Keyword {
  const char* text;
  StepTextClass textClass;
  StepAxis axis;
  uint32_t length;
  constexpr Keyword(const char* text, StepTextClass textClass, StepAxis axis)
      : text(text), textClass(textClass), axis(axis), length(LengthOf(text)) {}
};

// Tested in this order; the first that fits wins.
constexpr Keyword kKeywords[] = {
    {"ancestor-or-self::", StepTextAxis, AxisAncestorOrSelf},
    {"ancestor::", StepTextAxis, AxisAncestor},
    {"descendant::", StepTextAxis, AxisDescendant},
    {"preceding-sibling::", StepTextAxis, AxisPrecedingSibling},
    {"preceding::", StepTextUnsupported, AxisPreceding},
    {"following-sibling::", StepTextAxis, AxisFollowingSibling},
    {"following::", StepTextUnsupported, AxisFollowing},
    {"parent::", StepTextOperator, AxisParent},
    {"..", StepTextParent, AxisParent},
    {".", StepTextOperator, AxisSelf},
    {"=", StepTextOperator, AxisSelf},
    {"!=", StepTextOperator, AxisSelf},
    {"::", StepTextOperator, AxisSelf},
    {"[", StepTextPredicate, AxisSelf},
    {"@", StepTextAttribute, AxisAttribute},
    {"*", StepTextWildcard, AxisChild},
};

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool IsQuote(char c) { return c == '\'' || c == '"'; }
constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsNameStart(char c) { return IsLetter(c) || c == ':' || c == '_'; }
constexpr bool IsNameChar(char c) {
  return IsLetter(c) || IsDigit(c) || c == '.' || c == ':' || c == '_' || c == '-';
}
constexpr bool EndsName(char c) { return c == '(' || c == '=' || c == '!' || c == ']' || c == '['; }

// IsNameChar, EndsName and "blank or quote" as one look-up per byte, for
// the loops over a name and over the whole text.
constexpr uint8_t CharName = 1;
constexpr uint8_t CharEndsName = 2;
constexpr uint8_t CharBlankOrQuote = 4;
struct CharClasses {
  uint8_t of[256];
};
constexpr CharClasses MakeCharClasses() {
  CharClasses classes{};
  for (int c = 0; c < 256; ++c) {
    char ch = static_cast<char>(c);
    classes.of[c] = static_cast<uint8_t>((IsNameChar(ch) ? CharName : 0) | (EndsName(ch) ? CharEndsName : 0) |
                                         (IsBlank(ch) || IsQuote(ch) ? CharBlankOrQuote : 0));
  }
  return classes;
}
constexpr CharClasses kCharClasses = MakeCharClasses();
uint8_t ClassOf(char c) { return kCharClasses.of[static_cast<unsigned char>(c)]; }

bool StartsWith(const char* text, const char* end, const char* prefix) {
  size_t n = std::strlen(prefix);
  return static_cast<size_t>(end - text) >= n && std::memcmp(text, prefix, n) == 0;
}

const char* Find(const char* from, const char* end, char c) {
  const void* at = std::memchr(from, c, static_cast<size_t>(end - from));
  return at != nullptr ? static_cast<const char*>(at) : end;
}

// A term's copy in the query's term space; null when it has no room (it
// always has: a term takes at most one byte more than the text it came from).
char* CopyRange(PathQuery& query, const char* from, const char* to) {
  size_t n = static_cast<size_t>(to - from);
  if (query.termNext == nullptr || static_cast<size_t>(query.termEnd - query.termNext) < n + 1) {
    return nullptr;
  }
  char* copy = query.termNext;
  std::memcpy(copy, from, n);
  copy[n] = '\0';
  query.termNext += n + 1;
  return copy;
}

// Values beyond int32_t saturate: a number step never matches and a
// positional predicate is refused, so only the sign of the value matters.
int32_t NumberValue(const char* digits) {
  int64_t value = 0;
  for (const char* p = digits; *p != '\0'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

void Fail(PathQuery& query, PathError code) {
  if (query.error == PathErrorNone) query.error = code;
}

// Steps with room in the first block. Kept small so that the block of an
// everyday path stays below 1 KB: a larger request makes the allocator
// consolidate its free lists first, which costs more than the parse.
constexpr uint32_t kBlockSteps = 8;

// Bytes of a steps array of n steps with their plans.
size_t StepBytes(uint32_t n) { return size_t{n} * (sizeof(PathStep) + sizeof(StepPlan)); }

void PlaceSteps(CompiledPath& path, char* bytes, uint32_t n) {
  path.steps = reinterpret_cast<PathStep*>(bytes);
  path.plans = reinterpret_cast<StepPlan*>(bytes + size_t{n} * sizeof(PathStep));
}

// The step after the last one appended (axis Child, position -1); null when
// no room can be had. It is part of the path once AppendStep counts it; a
// step never appended is simply overwritten or left behind.
PathStep* NewStep(PathQuery& query) {
  CompiledPath& path = query.path;
  if (path.count == query.stepCapacity) {
    if (path.count >= query.stepLimit) return nullptr;
    uint32_t capacity = query.stepCapacity * 2;
    if (capacity > query.stepLimit) capacity = query.stepLimit;
    char* bytes = static_cast<char*>(MemoryAllocate(StepBytes(capacity)));
    if (bytes == nullptr) return nullptr;
    std::memcpy(bytes, path.steps, sizeof(PathStep) * path.count);
    MemoryFree(path.grownSteps);
    path.grownSteps = bytes;
    PlaceSteps(path, bytes, capacity);
    query.stepCapacity = capacity;
  }
  PathStep& step = path.steps[path.count];
  step.absolute = false;
  step.axis = AxisChild;
  step.position = -1;
  step.name = nullptr;
  step.attributeName = nullptr;
  step.value = nullptr;
  step.kind = KindNoTest;
  return &step;
}

// Counts the step NewStep gave, now complete. Steps are completed one at a
// time, so it is always path.steps[count].
void AppendStep(PathQuery& query) { ++query.path.count; }

// The literal of a comparison, then the closing "]" directly after it.
bool ReadComparison(PathQuery& query, PathStep* step, const char** pos, const char* end) {
  char* literal = ReadTerm(query, pos, end);
  if (literal == nullptr || query.parseState != TermLiteral) {
    query.error = PathErrorMalformed;
    return false;
  }
  step->value = literal;
  if (*pos < end && **pos == ']') {
    ++*pos;
    return true;
  }
  // "and", "or" or any other second condition: refused rather than dropped.
  Fail(query, Find(*pos, end, ']') < end ? PathErrorUnsupported : PathErrorMalformed);
  return false;
}

// One step text (the text between two "/"), appending its steps in order.
// pending, when not null, is the step the first term completes.
void ParseStepText(PathQuery& query, const char* p, const char* end, PathStep* pending) {
  PathStep* step = pending;
  while (p < end && query.error == PathErrorNone) {
    if (step == nullptr) step = NewStep(query);
    if (step == nullptr) {
      Fail(query, PathErrorMalformed);
      return;
    }
    StepTextMatch match = ClassifyStepText(p, end);
    switch (match.textClass) {
      case StepTextAxis:
        step->axis = match.axis;
        step->kind = KindAxisName;
        p += match.length;
        break;
      case StepTextUnsupported:
        Fail(query, PathErrorUnsupported);
        break;
      case StepTextOperator:
        Fail(query, PathErrorMalformed);
        break;
      case StepTextParent:
        step->axis = AxisParent;
        step->position = 0;
        step->kind = KindParentStep;
        p += match.length;
        break;
      case StepTextPredicate:
        step->kind = KindExists;
        ++p;
        if (ParsePredicate(query, step, &p, end)) {
          step->axis = AxisSelf;
          // One predicate per step text. A second one is refused, since
          // dropping it would select more than was asked; two conditions
          // are written as two steps ("a[@x]/[@y]"). Anything else after
          // the "]" is ignored.
          if (p < end && *p == '[') {
            Fail(query, PathErrorUnsupported);
            break;
          }
          p = end;
        }
        break;
      case StepTextAttribute: {
        step->axis = AxisAttribute;
        step->kind = KindAttributeTest;
        ++p;
        char* name = ReadTerm(query, &p, end);
        if (name == nullptr || query.parseState != TermName || p != end) {
          query.error = PathErrorMalformed;  // after "@" every failure is malformed
          break;
        }
        step->attributeName = name;
        break;
      }
      case StepTextWildcard:
        step->kind = KindWildcard;
        p += match.length;
        break;
      case StepTextTerm: {
        char* term = ReadTerm(query, &p, end);
        if (term == nullptr) break;
        if (query.parseState == TermLiteral) {
          Fail(query, PathErrorMalformed);
        } else if (query.parseState == TermName) {
          step->kind = KindNameTest;
          step->name = term;
        } else {
          step->kind = KindNoTest;
          step->position = NumberValue(term);
        }
        break;
      }
    }
    if (query.error != PathErrorNone) break;
    AppendStep(query);
    step = nullptr;
  }
}

// Quotes pair up by kind: inside a literal the first quote of either kind
// ends it, and it must be the kind that opened it.
void NormalisePath(PathQuery& query) {
  const char* text = query.text != nullptr ? query.text : "";
  size_t length = std::strlen(text);
  // The block: the first steps with their plans, the normalised text, then
  // the term space (each term copy takes at most one byte more than its
  // text, so twice the text is ample).
  uint32_t steps = length < kBlockSteps ? static_cast<uint32_t>(length) + 1 : kBlockSteps;
  size_t termBytes = 2 * length + 2;
  size_t blockBytes = StepBytes(steps) + length + 1 + termBytes;
  char* block = length >= UINT32_MAX / 4 ? nullptr : static_cast<char*>(MemoryAllocate(blockBytes));
  if (block == nullptr) {
    Fail(query, PathErrorMalformed);
    return;
  }
  char* out = block + StepBytes(steps);
  size_t n = 0;
  char open = '\0';
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    if ((ClassOf(c) & CharBlankOrQuote) == 0) {
      out[n++] = c;  // kept inside and outside literals alike
      continue;
    }
    if (open == '\0') {
      if (IsBlank(c)) continue;
      if (IsQuote(c)) open = c;
    } else if (IsQuote(c)) {
      if (c != open) break;
      open = '\0';
    }
    out[n++] = c;
  }
  if (open != '\0') {
    MemoryFree(block);
    Fail(query, PathErrorMalformed);
    return;
  }
  out[n] = '\0';
  CompiledPath& path = query.path;
  path.storage = block;
  PlaceSteps(path, block, steps);
  query.text = out;
  query.termNext = out + length + 1;
  query.termEnd = query.termNext + termBytes;
  query.stepCapacity = steps;
  query.stepLimit = static_cast<uint32_t>(length) + 1;
}

void ParsePath(PathQuery& query) {
  const char* p = query.text != nullptr ? query.text : "";
  const char* end = p + std::strlen(p);
  PathStep* pending = nullptr;  // the absolute step a leading "/" opens
  bool afterSlash = false;      // the previous token was a lone "/"
  int slashes = 0;              // "/" in the current run
  query.firstToken = true;
  while (p < end && query.error == PathErrorNone) {
    if (*p == '/') {
      ++p;
      if (++slashes >= 3) {
        Fail(query, PathErrorMalformed);
        break;
      }
      if (afterSlash || !query.firstToken) {
        // "//": a descendant-or-self step, absolute when it opens the path.
        afterSlash = false;
        PathStep* step = pending != nullptr ? pending : NewStep(query);
        pending = nullptr;
        if (step == nullptr) {
          Fail(query, PathErrorMalformed);
          break;
        }
        step->axis = AxisDescendantOrSelf;
        step->kind = KindDoubleSlash;
        AppendStep(query);
      } else {
        afterSlash = true;
        pending = NewStep(query);
        if (pending == nullptr) {
          Fail(query, PathErrorMalformed);
          break;
        }
        pending->absolute = true;
      }
    } else {
      afterSlash = false;
      const char* tokenEnd = Find(p, end, '/');
      PathStep* step = pending;
      pending = nullptr;
      ParseStepText(query, p, tokenEnd, step);
      // The "/" that ends a step text belongs to it but starts the next run.
      slashes = tokenEnd < end ? 1 : 0;
      p = tokenEnd < end ? tokenEnd + 1 : end;
    }
    query.firstToken = false;
  }
  if (query.error == PathErrorNone && query.path.count == 0) query.error = PathErrorMalformed;
}

char* ReadTerm(PathQuery& query, const char** pos, const char* end) {
  const char* p = *pos;
  query.parseState = TermFailed;
  if (p >= end) {
    Fail(query, PathErrorMalformed);
    return nullptr;
  }
  const char* termEnd = nullptr;
  int32_t termClass = TermFailed;
  char* term = nullptr;
  if (IsQuote(*p)) {
    if (p + 1 >= end) {
      Fail(query, PathErrorMalformed);
      return nullptr;
    }
    const char* close = Find(p + 1, end, *p);
    term = CopyRange(query, p + 1, close);
    termEnd = close < end ? close + 1 : end;
    termClass = TermLiteral;
  } else if (IsNameStart(*p)) {
    termEnd = p + 1;
    while (termEnd < end && (ClassOf(*termEnd) & CharName) != 0) ++termEnd;
    if (termEnd < end && (ClassOf(*termEnd) & CharEndsName) == 0) {
      Fail(query, PathErrorInvalidCharacter);
      return nullptr;
    }
    term = CopyRange(query, p, termEnd);
    termClass = TermName;
  } else if (IsDigit(*p)) {
    termEnd = p;
    while (termEnd < end && *termEnd != ']') {
      if (!IsDigit(*termEnd)) {
        Fail(query, PathErrorInvalidCharacter);
        return nullptr;
      }
      ++termEnd;
    }
    term = CopyRange(query, p, termEnd);
    termClass = TermNumber;
  } else {
    Fail(query, PathErrorInvalidCharacter);
    return nullptr;
  }
  if (term == nullptr) {
    Fail(query, PathErrorMalformed);
    return nullptr;
  }
  query.parseState = termClass;
  *pos = termEnd;
  return term;
}

bool ParsePredicate(PathQuery& query, PathStep* step, const char** pos, const char* end) {
  if (Find(*pos, end, ']') == end) {
    Fail(query, PathErrorMalformed);
    return false;
  }
  for (bool atStart = true;; atStart = false) {
    StepTextMatch match = ClassifyStepText(*pos, end);
    // A predicate must open with a name, number, "@", "=" or "!="; any other
    // opening is malformed. Only after a child name does a stray character
    // count as a term that nothing can begin.
    if (atStart && match.textClass == StepTextTerm && !IsNameStart(**pos) && !IsDigit(**pos)) {
      Fail(query, PathErrorMalformed);
      return false;
    }
    if (match.textClass == StepTextTerm) {
      char* term = ReadTerm(query, pos, end);
      if (term == nullptr) return false;
      if (query.parseState == TermLiteral) {
        Fail(query, PathErrorMalformed);
        return false;
      }
      if (query.parseState == TermNumber) {
        step->position = NumberValue(term);
        step->kind = KindPosition;
        Fail(query, PathErrorUnsupported);
        return false;
      }
      step->name = term;
      if (*pos < end && **pos == ']') {
        ++*pos;
        return true;
      }
      continue;  // a comparison after the child name
    }
    if (match.textClass == StepTextAttribute) {
      ++*pos;
      char* name = ReadTerm(query, pos, end);
      if (name == nullptr || query.parseState == TermLiteral) {
        query.error = PathErrorMalformed;
        return false;
      }
      step->attributeName = name;
      if (*pos < end && **pos == ']') {
        ++*pos;
        return true;
      }
    }
    if (StartsWith(*pos, end, "=")) {
      step->kind = KindEqual;
      *pos += 1;
    } else if (StartsWith(*pos, end, "!=")) {
      step->kind = KindNotEqual;
      *pos += 2;
    } else {
      Fail(query, PathErrorMalformed);
      return false;
    }
    return ReadComparison(query, step, pos, end);
  }
}

}  // namespace

PathError kestro::detail::BuildPath(CompiledPath* path, const char* text) {
  path->Release();
  PathQuery query(*path, text);
  NormalisePath(query);
  if (query.error == PathErrorNone) ParsePath(query);
  if (query.error != PathErrorNone) path->Release();
  path->error = query.error;
  return query.error;
}

// Every keyword begins with one of ".=!:[@*adfp", so any other first byte is
// a term without looking at the table; the rest are tested in table order.
StepTextMatch ClassifyStepText(const char* text, const char* end) {
  if (text >= end) return StepTextMatch{StepTextTerm, AxisChild, 0};
  switch (*text) {
    case '[':
      return StepTextMatch{StepTextPredicate, AxisSelf, 1};
    case '@':
      return StepTextMatch{StepTextAttribute, AxisAttribute, 1};
    case '*':
      return StepTextMatch{StepTextWildcard, AxisChild, 1};
    case '.':
    case '=':
    case '!':
    case ':':
    case 'a':
    case 'd':
    case 'f':
    case 'p':
      break;
    default:
      return StepTextMatch{StepTextTerm, AxisChild, 0};
  }
  for (const Keyword& k : kKeywords) {
    if (k.text[0] == *text && static_cast<size_t>(end - text) >= k.length &&
        std::memcmp(text, k.text, k.length) == 0) {
      return StepTextMatch{k.textClass, k.axis, k.length};
    }
  }
  return StepTextMatch{StepTextTerm, AxisChild, 0};
}

