// Path evaluation: the frame machine that runs MatchStep, MatchChildren,
// MatchSubtree and MatchAttribute, the table of answers that keeps any
// (procedure, step, element) from being evaluated twice, and PlanPath, which
// decides once per compiled path where that table is needed.
//
// A frame remembers the element and depth it started on; when it returns,
// the cursor is put back there from that record instead of being found
// again by moving, so a frame never scans siblings and never depends on the
// tree's links leading back to where it was.
//
// Fast paths, each making the tests of the general rules in the same order
// (so records, their order and the cursor's attribute positions come out the
// same), and each compared with a plain recursive evaluation by the test
// named beside it (tests/xpath/evaluation_test.cpp):
// - StepInPlace answers a step without a frame where no call is needed
//   (FastPaths.StepsAnsweredInPlace);
// - WalkChildChain runs a path of child name tests as one walk
//   (FastPaths.ChildChainWalk);
// - a subtree frame whose answers are not remembered walks the whole subtree
//   itself, and WalkForName does so for "//name" with its place in locals
//   (FastPaths.SubtreeWalks).
#include "xpath/evaluation.h"

#include <cstdint>
#include <cstring>

#include "platform/compiler.h"
#include "platform/memory.h"
#include "xml/address_slot.h"

namespace {

enum Procedure : uint8_t {
  ProcStep,
  ProcChildren,
  ProcSubtree,
  ProcAttribute,
};

// The phases of each resumable procedure: where its frame goes on when the
// call it made returns.
enum class StepPhase : uint8_t {
  Start,
  ChildrenDone,  // back from the next step at the children
  Done,          // back from the call that gives the answer
};
enum class ChildrenPhase : uint8_t {
  Start,
  Next,  // back from a child's frame
  // The same two for a frame that stands for MatchStep after its test held:
  // when no child matches, the step goes to the element itself.
  ThenSelf,
  NextThenSelf,
  SelfDone,  // back from the step at the element itself
};
enum class SubtreePhase : uint8_t {
  Start,
  SelfDone,   // remembered: back from the element itself
  ChildDone,  // remembered: back from a child's subtree
  Walking,    // not remembered: back from an element of the walk
};
enum class AttributePhase : uint8_t {
  Start,
  ChildrenDone,  // back from the steps after the attribute
};

struct Frame {
  XmlNode* node;  // where the frame started; the cursor returns here
  uint32_t index;
  int16_t depth;
  Procedure procedure;
  uint8_t phase;  // the procedure's phase enum
  bool result;
};

template <typename Phase>
Phase PhaseOf(const Frame& f) {
  return static_cast<Phase>(f.phase);
}

template <typename Phase>
void SetPhase(Frame& f, Phase phase) {
  f.phase = static_cast<uint8_t>(phase);
}

// Bits of Answer::flags: a step and the subtree walk from it are two
// questions about one (element, step) pair, each asked, answered and true.
struct Question {
  uint32_t asked;
  uint32_t answered;
  uint32_t holds;
};
constexpr Question kStepQuestion{1, 2, 4};
constexpr Question kSubtreeQuestion{8, 16, 32};

struct Answer {
  XmlNode* node;  // null: free slot
  uint32_t index;
  uint32_t flags;
};

constexpr uint32_t kInlineFrames = 64;
constexpr uint32_t kInlineAnswers = 128;

}  // namespace

struct Evaluation {
  const CompiledPath& path;
  XmlCursor& cursor;
  XmlNodeList& results;
  Frame* frames;
  uint32_t frameCount;
  uint32_t frameCapacity;
  Answer* answers;
  uint32_t answerCount;
  uint32_t answerCapacity;  // a power of two
  bool answersCleared;      // the inline table is cleared on first use only
  // Memory ran out, or a move was refused because the cursor's 16-bit depth
  // was at its limit: what is listed would be a partial selection.
  bool cutShort;
  Frame inlineFrames[kInlineFrames];
  Answer inlineAnswers[kInlineAnswers];

  Evaluation(const CompiledPath& path, XmlCursor& cursor, XmlNodeList& results)
      : path(path),
        cursor(cursor),
        results(results),
        frames(inlineFrames),
        frameCount(0),
        frameCapacity(kInlineFrames),
        answers(inlineAnswers),
        answerCount(0),
        answerCapacity(kInlineAnswers),
        answersCleared(false),
        cutShort(false) {}
  ~Evaluation() {
    if (frames != inlineFrames) MemoryFree(frames);
    if (answers != inlineAnswers) MemoryFree(answers);
  }
  Evaluation(const Evaluation&) = delete;
  Evaluation& operator=(const Evaluation&) = delete;

  bool Remembers(uint32_t index) const { return path.plans[index].remember; }
  StepPosition At(uint32_t index) const { return StepPosition{&path, index}; }
};

namespace {

uint32_t AnswerSlot(const XmlNode* node, uint32_t index, uint32_t capacity) {
  return AddressSlot(reinterpret_cast<uintptr_t>(node) ^ (uint64_t{index} << 48), capacity);
}

Answer* FindSlot(Answer* answers, uint32_t capacity, const XmlNode* node, uint32_t index) {
  uint32_t i = AnswerSlot(node, index, capacity);
  while (answers[i].node != nullptr && (answers[i].node != node || answers[i].index != index)) {
    i = (i + 1) & (capacity - 1);
  }
  return &answers[i];
}

// The answer record of (element, step), created empty when new; null when
// the table cannot grow. Kept at most half full.
Answer* AnswerFor(Evaluation& e, XmlNode* node, uint32_t index) {
  if (!e.answersCleared) {
    std::memset(e.inlineAnswers, 0, sizeof(e.inlineAnswers));
    e.answersCleared = true;
  }
  Answer* slot = FindSlot(e.answers, e.answerCapacity, node, index);
  if (slot->node != nullptr) return slot;
  if ((e.answerCount + 1) * 2 > e.answerCapacity) {
    if (e.answerCapacity > UINT32_MAX / 4) return nullptr;
    uint32_t capacity = e.answerCapacity * 2;
    Answer* grown = static_cast<Answer*>(MemoryAllocateZeroed(capacity, sizeof(Answer)));
    if (grown == nullptr) return nullptr;
    for (uint32_t i = 0; i < e.answerCapacity; ++i) {
      if (e.answers[i].node != nullptr) {
        *FindSlot(grown, capacity, e.answers[i].node, e.answers[i].index) = e.answers[i];
      }
    }
    if (e.answers != e.inlineAnswers) MemoryFree(e.answers);
    e.answers = grown;
    e.answerCapacity = capacity;
    slot = FindSlot(e.answers, e.answerCapacity, node, index);
  }
  slot->node = node;
  slot->index = index;
  slot->flags = 0;
  ++e.answerCount;
  return slot;
}

// Marks the question asked for the frame's element, or says that the call
// ends at once: with the known answer, with false while the same question is
// still being worked out, or with false when the table cannot grow.
bool AnsweredBefore(Evaluation& e, const Frame& f, Question q, bool* answer) {
  Answer* slot = AnswerFor(e, f.node, f.index);
  if (slot == nullptr) {
    e.cutShort = true;
    *answer = false;
    return true;
  }
  if ((slot->flags & q.answered) != 0) {
    *answer = (slot->flags & q.holds) != 0;
    return true;
  }
  if ((slot->flags & q.asked) != 0) {
    *answer = false;
    return true;
  }
  slot->flags |= q.asked;
  return false;
}

// A new frame for the element under the cursor, in its procedure's first
// phase (phase 0 of every phase enum).
bool PushFrame(Evaluation& e, Procedure procedure, uint32_t index) {
  if (e.frameCount == e.frameCapacity) {
    if (e.frameCapacity > UINT32_MAX / 2) return false;
    uint32_t capacity = e.frameCapacity * 2;
    Frame* grown = MemoryNewArray<Frame>(capacity);
    if (grown == nullptr) return false;
    std::memcpy(grown, e.frames, sizeof(Frame) * e.frameCount);
    if (e.frames != e.inlineFrames) MemoryFree(e.frames);
    e.frames = grown;
    e.frameCapacity = capacity;
  }
  Frame& f = e.frames[e.frameCount++];
  f.node = e.cursor.node;
  f.index = index;
  f.depth = e.cursor.depth;
  f.procedure = procedure;
  f.phase = 0;
  f.result = false;
  return true;
}

bool Record(Evaluation& e) {
  XmlNodeList& results = e.results;
  if (e.path.recordsAreNew ? results.AppendNew(&e.cursor) : results.AddUnique(&e.cursor)) return true;
  e.cutShort = true;
  return false;
}

// How a call of MatchStep begins: tried in place first, or already known to
// need a frame - its own, or (after its test held with a step after it that
// looks at the children) a children frame for that next step that goes on
// to the element itself when no child matches.
enum class CallStart : uint8_t {
  TryInPlace,
  StepFrame,
  ChildrenThenSelf,
};

// What a frame asks for next: a call of another procedure from where the
// cursor stands, or its own return with a value.
struct Action {
  bool call;
  CallStart start;
  Procedure procedure;
  uint32_t index;
  bool value;
};

Action Call(Procedure procedure, StepPosition position) {
  return Action{true, CallStart::TryInPlace, procedure, position.index, false};
}

Action CallFramed(CallStart start, StepPosition position) {
  return Action{true, start, ProcStep, position.index, false};
}

Action Return(bool value) { return Action{false, CallStart::TryInPlace, ProcStep, 0, value}; }

// Names and most values are short, so the first bytes are compared here and
// only a longer text goes on to strcmp.
bool Same(const char* a, const char* b) {
  for (int i = 0; i < 16; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == '\0') return true;
  }
  return std::strcmp(a + 16, b + 16) == 0;
}

bool NameIs(const XmlNode* node, const char* name) {
  return node->name != nullptr && Same(node->name, name);
}

bool TextIs(const char* text, const char* value) { return text != nullptr && Same(text, value); }

// First child as the cursor sees it: a cursor that cannot move down (its
// depth at the limit) sees none.
const XmlNode* FirstChildOf(const XmlCursor& cursor) {
  XmlCursor probe = cursor;
  return probe.MoveToFirstChild() ? probe.node : nullptr;
}

// A cursor at depth INT16_MAX may not move to a child, nor one at INT16_MIN
// to the parent. Evaluation meeting such an element cannot answer in full,
// so it stops there (cutShort) rather than answer for the part it reached.
bool ChildrenOutOfReach(const XmlCursor& cursor) {
  return cursor.node->firstChild != nullptr && cursor.depth == INT16_MAX;
}

bool ParentOutOfReach(const XmlCursor& cursor) {
  return cursor.node->parent != nullptr && cursor.depth == INT16_MIN;
}

// Inline forms of the cursor's moves to the first child and the next
// sibling, for the loops that run once per element. The cursor stands on an
// element.
// Each move asks for the record of the sibling after the new element: large
// trees are walked at the speed of memory, and that record then arrives
// while this element's name is compared.
bool ToFirstChild(Evaluation& e, XmlCursor& cursor) {
  XmlNode* child = cursor.node->firstChild;
  if (child == nullptr) return false;
  if (cursor.depth == INT16_MAX) {
    e.cutShort = true;
    return false;
  }
  KESTRO_PREFETCH(child->nextSibling);
  cursor.node = child;
  ++cursor.depth;
  return true;
}

bool ToNextSibling(XmlCursor& cursor) {
  XmlNode* sibling = cursor.node->nextSibling;
  if (sibling == nullptr) return false;
  KESTRO_PREFETCH(sibling->nextSibling);
  cursor.node = sibling;
  return true;
}

bool RefusesChildren(const PathStep& step) {
  return step.axis == AxisAttribute || step.axis == AxisSelf || step.position == 0;
}

bool IsTest(const PathStep& step) {
  return step.axis != AxisParent && step.axis != AxisDescendantOrSelf &&
         step.axis != AxisAttribute &&
         (step.kind == KindNameTest || step.kind == KindWildcard || step.kind == KindExists ||
          step.kind == KindEqual || step.kind == KindNotEqual);
}

// The test of a step for which IsTest holds, at the cursor's element.
bool Holds(Evaluation& e, const PathStep& step) {
  switch (step.kind) {
    case KindNameTest:
      return NameIs(e.cursor.node, step.name);
    case KindWildcard:
      return true;
    default:
      break;
  }
  if (step.name != nullptr && ChildrenOutOfReach(e.cursor)) {
    e.cutShort = true;
    return false;
  }
  return step.kind == KindNotEqual ? TestNotEqual(step, e.cursor) : TestPredicate(step, e.cursor);
}

// The first attribute of the cursor's element named as the step says.
XmlAttribute* AttributeHit(const PathStep& step, const XmlNode* node) {
  if (step.attributeName == nullptr) return nullptr;
  for (XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
    if (Same(a->name, step.attributeName)) return a;
  }
  return nullptr;
}

// What StepInPlace could do with a call of MatchStep.
enum class InPlace : uint8_t {
  Answered,
  NeedsStepFrame,
  NeedsChildrenThenSelf,
};

// MatchStep without a frame, for the calls that need none: a test that
// fails, a test that holds on the last step, a test followed by further
// tests of the same element (predicates) or by a last "@name" step. When a
// frame is needed nothing is recorded, and *index says where it starts. The
// tests passed on the way need no second run: after each, MatchChildren
// refuses the next step at once, so the answer is the next step's at this
// same element. held says that the first step's test is known to hold.
InPlace StepInPlace(Evaluation& e, uint32_t* index, bool* answer, bool held = false) {
  const CompiledPath& path = e.path;
  for (;; held = false) {
    const PathStep& step = path.steps[*index];
    bool last = *index + 1 == path.count;
    if (e.Remembers(*index)) return InPlace::NeedsStepFrame;
    if (step.axis == AxisAttribute) {
      if (!last) return InPlace::NeedsStepFrame;
      XmlAttribute* hit = AttributeHit(step, e.cursor.node);
      if (hit == nullptr) {
        if (step.attributeName != nullptr) e.cursor.attribute = nullptr;
        *answer = false;
        return InPlace::Answered;
      }
      e.cursor.attribute = hit;
      *answer = Record(e);
      e.cursor.attribute = nullptr;
      return InPlace::Answered;
    }
    if (!IsTest(step)) return InPlace::NeedsStepFrame;
    if (!held && !Holds(e, step)) {
      *answer = false;
      return InPlace::Answered;
    }
    if (last) {
      *answer = Record(e);
      return InPlace::Answered;
    }
    if (!RefusesChildren(path.steps[*index + 1])) return InPlace::NeedsChildrenThenSelf;
    ++*index;
  }
}

Action ResumeStep(Evaluation& e, Frame& f, bool ret) {
  StepPosition position = e.At(f.index);
  const PathStep& step = *position.Current();
  switch (PhaseOf<StepPhase>(f)) {
    case StepPhase::Start:
      break;
    case StepPhase::ChildrenDone:
      if (ret) return Return(true);
      SetPhase(f, StepPhase::Done);
      return Call(ProcStep, position.Advanced());
    case StepPhase::Done:
      return Return(ret);
  }
  bool known;
  if (e.Remembers(f.index) && AnsweredBefore(e, f, kStepQuestion, &known)) return Return(known);

  if (step.axis == AxisParent) {
    if (!e.cursor.MoveToParent()) {
      if (ParentOutOfReach(e.cursor)) e.cutShort = true;
      return Return(false);
    }
    if (position.CanAdvance()) {
      SetPhase(f, StepPhase::Done);
      return Call(ProcStep, position.Advanced());
    }
    return Return(Record(e));
  }
  if (step.axis == AxisDescendantOrSelf) {
    if (!position.CanAdvance()) return Return(false);
    SetPhase(f, StepPhase::Done);
    return Call(ProcSubtree, position.Advanced());
  }
  if (step.axis == AxisAttribute) {
    SetPhase(f, StepPhase::Done);
    return Call(ProcAttribute, position);
  }
  if (!IsTest(step) || !Holds(e, step)) return Return(false);
  if (!position.CanAdvance()) return Return(Record(e));
  // The next step goes to the children first and, failing there, to this
  // element itself: that is how a predicate, "@" or ".." after a step
  // applies to the element the step matched.
  SetPhase(f, StepPhase::ChildrenDone);
  return Call(ProcChildren, position.Advanced());
}

// The name a step tests when its answers are not remembered: an element of
// another name then fails it at once, which the walks below see inline.
const char* PlainName(const Evaluation& e, StepPosition position) {
  const PathStep& step = *position.Current();
  if (step.kind != KindNameTest || !IsTest(step) || e.Remembers(position.index)) return nullptr;
  return step.name;
}

// The end of a children frame: its answer, or for a frame that stands for
// MatchStep and found nothing, the step at the element itself.
Action ChildrenDone(Evaluation& e, Frame& f, bool thenSelf) {
  if (!thenSelf || f.result) return Return(f.result);
  e.cursor.node = f.node;
  e.cursor.depth = f.depth;
  SetPhase(f, ChildrenPhase::SelfDone);
  return Call(ProcStep, e.At(f.index));
}

// MatchStep at the cursor's element for the walks below. When a frame is
// needed it starts at *at.
InPlace VisitInPlace(Evaluation& e, StepPosition position, const char* plainName, bool* answer,
                     StepPosition* at) {
  if (plainName != nullptr) {
    if (!NameIs(e.cursor.node, plainName)) {
      *answer = false;
      return InPlace::Answered;
    }
    if (!position.CanAdvance()) {
      *answer = Record(e);
      return InPlace::Answered;
    }
  }
  *at = position;
  return StepInPlace(e, &at->index, answer, plainName != nullptr);
}

Action FrameFor(InPlace needed, StepPosition at) {
  return CallFramed(needed == InPlace::NeedsChildrenThenSelf ? CallStart::ChildrenThenSelf : CallStart::StepFrame,
                    at);
}

// The children are visited by this one frame; a child needs a frame of its
// own only where its step cannot be answered in place.
Action ResumeChildren(Evaluation& e, Frame& f, bool ret) {
  StepPosition position = e.At(f.index);
  const char* plainName = PlainName(e, position);
  ChildrenPhase phase = PhaseOf<ChildrenPhase>(f);
  bool thenSelf = phase == ChildrenPhase::ThenSelf || phase == ChildrenPhase::NextThenSelf;
  switch (phase) {
    case ChildrenPhase::SelfDone:
      return Return(ret);
    case ChildrenPhase::Start:
    case ChildrenPhase::ThenSelf:
      if (RefusesChildren(*position.Current()) || !ToFirstChild(e, e.cursor)) {
        return ChildrenDone(e, f, thenSelf);
      }
      SetPhase(f, thenSelf ? ChildrenPhase::NextThenSelf : ChildrenPhase::Next);
      break;
    case ChildrenPhase::Next:
    case ChildrenPhase::NextThenSelf:
      f.result = f.result || ret;
      if (!ToNextSibling(e.cursor)) return ChildrenDone(e, f, thenSelf);
      break;
  }
  for (;;) {
    bool answer;
    StepPosition at;
    InPlace visited = VisitInPlace(e, position, plainName, &answer, &at);
    if (visited != InPlace::Answered) return FrameFor(visited, at);
    if (e.cutShort) return Return(false);
    f.result = f.result || answer;
    if (!ToNextSibling(e.cursor)) return ChildrenDone(e, f, thenSelf);
  }
}

// The walk of a subtree frame whose step is a plain name test ("//name"):
// the element and depth stay in locals, and the cursor is set only where the
// name holds. resumed: back from the frame of the element under the cursor,
// whose visit is done, so the walk moves on before it visits again.
Action WalkForName(Evaluation& e, Frame& f, const char* name, bool resumed) {
  StepPosition position = e.At(f.index);
  XmlNode* node = e.cursor.node;
  int16_t depth = e.cursor.depth;
  for (bool visit = !resumed;; visit = true) {
    if (visit && NameIs(node, name)) {
      e.cursor.node = node;
      e.cursor.depth = depth;
      bool answer;
      if (!position.CanAdvance()) {
        answer = Record(e);
      } else {
        uint32_t at = position.index;
        InPlace visited = StepInPlace(e, &at, &answer, true);
        if (visited != InPlace::Answered) return FrameFor(visited, e.At(at));
      }
      if (e.cutShort) return Return(false);
      f.result = f.result || answer;
    }
    if (XmlNode* child = node->firstChild) {
      if (depth == INT16_MAX) {
        e.cutShort = true;
        return Return(false);
      }
      node = child;
      ++depth;
      continue;
    }
    for (;;) {
      if (depth == f.depth) return Return(f.result);
      if (XmlNode* sibling = node->nextSibling) {
        node = sibling;
        break;
      }
      // Below the frame's depth there is always a parent to climb to; the
      // frame's record puts the cursor back on its element in the end.
      node = node->parent;
      --depth;
    }
  }
}

// Where the answers at this step are not remembered, one frame walks the
// whole subtree in pre-order, which calls MatchStep at the same elements in
// the same order as the subtree frames of every descendant would. Otherwise
// each element gets its own frame, whose answer is remembered.
Action ResumeSubtree(Evaluation& e, Frame& f, bool ret) {
  StepPosition position = e.At(f.index);
  bool resumed = false;
  switch (PhaseOf<SubtreePhase>(f)) {
    case SubtreePhase::Start:
      if (e.Remembers(f.index)) {
        bool known;
        if (AnsweredBefore(e, f, kSubtreeQuestion, &known)) return Return(known);
        SetPhase(f, SubtreePhase::SelfDone);
        return Call(ProcStep, position);
      }
      SetPhase(f, SubtreePhase::Walking);
      break;
    case SubtreePhase::SelfDone:
      f.result = f.result || ret;
      if (!e.cursor.MoveToFirstChild()) {
        if (ChildrenOutOfReach(e.cursor)) e.cutShort = true;
        return Return(f.result);
      }
      SetPhase(f, SubtreePhase::ChildDone);
      return Call(ProcSubtree, position);
    case SubtreePhase::ChildDone:
      f.result = f.result || ret;
      if (e.cursor.MoveToNextSibling()) return Call(ProcSubtree, position);
      return Return(f.result);
    case SubtreePhase::Walking:
      f.result = f.result || ret;
      resumed = true;
      break;
  }
  const char* plainName = PlainName(e, position);
  if (plainName != nullptr) return WalkForName(e, f, plainName, resumed);
  for (bool visit = !resumed;; visit = true) {
    if (visit) {
      bool answer;
      StepPosition at;
      InPlace visited = VisitInPlace(e, position, nullptr, &answer, &at);
      if (visited != InPlace::Answered) return FrameFor(visited, at);
      if (e.cutShort) return Return(false);
      f.result = f.result || answer;
    }
    if (ToFirstChild(e, e.cursor)) continue;
    if (e.cutShort) return Return(false);
    for (;;) {
      if (e.cursor.depth == f.depth) return Return(f.result);
      if (ToNextSibling(e.cursor)) break;
      // Back up the way the walk came down (below the frame's depth, so the
      // cursor's depth has room); the frame's record puts the cursor on the
      // starting element in the end.
      XmlNode* parent = e.cursor.node->parent;
      if (parent == nullptr) return Return(f.result);
      e.cursor.node = parent;
      --e.cursor.depth;
    }
  }
}

// The attribute chain is walked with a local pointer: the steps after the
// attribute run on the same cursor and move its attribute position onto the
// children's attributes. Several attributes of one name give one answer, as
// the steps after them see the same element each time.
Action ResumeAttribute(Evaluation& e, Frame& f, bool ret) {
  StepPosition position = e.At(f.index);
  if (PhaseOf<AttributePhase>(f) == AttributePhase::ChildrenDone) {
    e.cursor.attribute = nullptr;
    return Return(ret);
  }
  const PathStep& step = *position.Current();
  XmlAttribute* hit = AttributeHit(step, f.node);
  if (hit == nullptr) {
    if (step.attributeName != nullptr) e.cursor.attribute = nullptr;
    return Return(false);
  }
  e.cursor.attribute = hit;
  if (position.CanAdvance()) {
    SetPhase(f, AttributePhase::ChildrenDone);
    return Call(ProcChildren, position.Advanced());
  }
  bool recorded = Record(e);
  e.cursor.attribute = nullptr;
  return Return(recorded);
}

// Runs one procedure from the element under the cursor to its answer.
bool Run(Evaluation& e, Procedure procedure, StepPosition position) {
  if (e.cutShort || position.Current() == nullptr || e.cursor.node == nullptr) return false;
  uint32_t base = e.frameCount;
  if (!PushFrame(e, procedure, position.index)) {
    e.cutShort = true;
    return false;
  }
  bool ret = false;
  while (e.frameCount > base) {
    Frame& f = e.frames[e.frameCount - 1];
    Action action = Return(false);
    switch (f.procedure) {
      case ProcStep:
        action = ResumeStep(e, f, ret);
        break;
      case ProcChildren:
        action = ResumeChildren(e, f, ret);
        break;
      case ProcSubtree:
        action = ResumeSubtree(e, f, ret);
        break;
      case ProcAttribute:
        action = ResumeAttribute(e, f, ret);
        break;
    }
    if (e.cutShort) {
      e.cursor.node = e.frames[base].node;
      e.cursor.depth = e.frames[base].depth;
      e.frameCount = base;
      return false;
    }
    if (action.call) {
      CallStart start = action.start;
      if (action.procedure == ProcStep && start == CallStart::TryInPlace) {
        InPlace visited = StepInPlace(e, &action.index, &ret);
        if (visited == InPlace::Answered) continue;
        start = visited == InPlace::NeedsChildrenThenSelf ? CallStart::ChildrenThenSelf : CallStart::StepFrame;
      }
      bool pushed;
      if (start == CallStart::ChildrenThenSelf) {
        pushed = PushFrame(e, ProcChildren, action.index + 1);
        if (pushed) SetPhase(e.frames[e.frameCount - 1], ChildrenPhase::ThenSelf);
      } else {
        pushed = PushFrame(e, action.procedure, action.index);
      }
      if (!pushed) e.cutShort = true;
      ret = false;
      continue;
    }
    Frame& done = e.frames[e.frameCount - 1];
    if ((done.procedure == ProcStep || done.procedure == ProcSubtree) && e.Remembers(done.index)) {
      Answer* answer = AnswerFor(e, done.node, done.index);
      if (answer == nullptr) {
        e.cutShort = true;
        continue;
      }
      const Question q = done.procedure == ProcStep ? kStepQuestion : kSubtreeQuestion;
      answer->flags |= q.answered | (action.value ? q.holds : 0);
    }
    e.cursor.node = done.node;
    e.cursor.depth = done.depth;
    --e.frameCount;
    ret = action.value;
  }
  return ret;
}

// Finds the cursor's element among its parent's children; false for an
// element that is no longer linked there.
bool IsAmongSiblings(const XmlCursor& cursor) {
  XmlCursor probe = cursor;
  probe.MoveToFirstSibling();
  while (probe.node != cursor.node) {
    if (!probe.MoveToNextSibling()) return false;
  }
  return true;
}

// What is known about the elements one step is asked at.
struct Flow {
  bool unique;     // no element is asked twice
  bool antichain;  // no element that passes the step lies below another that does
  bool single;     // at most one element is asked
};

// The first step whose procedures evaluation runs: the first step itself,
// or for an axis the one after it (the axis step is the walk).
bool StartsAfterTheAxis(StepAxis axis) {
  return axis != AxisChild && axis != AxisParent && axis != AxisSelf && axis != AxisAttribute;
}

// Where an element can be asked the same step twice, answers are
// remembered. Where the flow stays unique (the common "//x", "a/b/c",
// "a[@k='v']/b") evaluation keeps no table at all. The plan only ever saves
// work: an answer asked for again records nothing new.
void PlanAnswers(CompiledPath* path) {
  StepAxis firstAxis = path->steps[0].axis;
  Flow flow{true, true, true};
  switch (firstAxis) {
    case AxisChild:
    case AxisFollowingSibling:
    case AxisPrecedingSibling:
      flow = Flow{true, true, false};
      break;
    case AxisDescendantOrSelf:
    case AxisDescendant:
    case AxisAncestor:
    case AxisAncestorOrSelf:
      flow = Flow{true, false, false};
      break;
    default:
      break;
  }
  uint32_t at = StartsAfterTheAxis(firstAxis) && path->count > 1 ? 1 : 0;
  for (;;) {
    if (!flow.unique) {
      path->plans[at].remember = true;
      flow.unique = true;  // remembered answers are given, not evaluated again
    }
    if (at + 1 >= path->count) return;
    const PathStep& step = path->steps[at];
    const PathStep& next = path->steps[at + 1];
    Flow after{true, true, true};  // no element is asked at all
    if (step.axis == AxisParent) {
      after = Flow{flow.single, flow.single, flow.single};
    } else if (step.axis == AxisDescendantOrSelf) {
      after = Flow{flow.antichain, false, false};
    } else if (step.axis == AxisAttribute) {
      if (!RefusesChildren(next)) after = Flow{true, flow.antichain, false};
    } else if (IsTest(step)) {
      if (RefusesChildren(next)) {
        after = flow;  // only the retry at the element itself
      } else {
        // The children, then the element itself: two elements of one run
        // can pass the next step only if this step and it can both pass.
        bool exclusive = step.kind == KindNameTest && next.kind == KindNameTest &&
                         next.axis == AxisChild && std::strcmp(step.name, next.name) != 0;
        after = Flow{flow.antichain, flow.antichain && exclusive, false};
      }
    }
    flow = after;
    ++at;
  }
}

// Paths such as "section/group/setting" or "a[@k='v']/b": name tests on the
// child axis, each perhaps followed by predicates, and no name the same as
// the one before it. There a step that found nothing among the children
// fails at the element itself too (its name is the other one), so the rules
// come down to one pre-order walk that descends only through elements that
// pass their level. Marks each level's name test with the next level's and
// the previous level's; false for any other path.
bool PlanChildChain(CompiledPath* path) {
  const char* previous = nullptr;
  uint32_t level = 0;  // the current level's name test
  for (uint32_t i = 0; i < path->count; ++i) {
    const PathStep& step = path->steps[i];
    if (step.kind == KindNameTest && step.axis == AxisChild) {
      if (previous != nullptr && std::strcmp(previous, step.name) == 0) return false;
      if (previous != nullptr) path->plans[level].levelEnd = i;
      path->plans[i].levelBack = previous != nullptr ? level : i;
      previous = step.name;
      level = i;
    } else if (previous == nullptr || step.axis != AxisSelf ||
               (step.kind != KindExists && step.kind != KindEqual && step.kind != KindNotEqual)) {
      return false;
    }
  }
  if (previous == nullptr) return false;
  path->plans[level].levelEnd = path->count;
  return true;
}

// The walk of a child chain from the cursor's element. It makes the same
// tests, in the same order, as MatchChildren and MatchStep would, so the
// cursor's attribute position and every record come out the same.
void WalkChildChain(Evaluation& e) {
  const CompiledPath& path = e.path;
  XmlCursor& cursor = e.cursor;
  XmlNode* startNode = cursor.node;
  int16_t startDepth = cursor.depth;
  uint32_t level = 0;  // index of the level's name test
  if (!ToFirstChild(e, cursor)) return;
  for (;;) {
    uint32_t levelEnd = path.plans[level].levelEnd;
    bool held = NameIs(cursor.node, path.steps[level].name);
    for (uint32_t i = level + 1; held && i != levelEnd; ++i) held = Holds(e, path.steps[i]);
    if (e.cutShort) break;
    if (held) {
      if (levelEnd == path.count) {
        if (!Record(e)) break;
      } else if (ToFirstChild(e, cursor)) {
        level = levelEnd;
        continue;
      } else if (e.cutShort) {
        break;
      }
    }
    bool moved = true;
    while (!ToNextSibling(cursor)) {
      if (level == 0) {
        moved = false;
        break;
      }
      cursor.node = cursor.node->parent;
      --cursor.depth;
      level = path.plans[level].levelBack;
    }
    if (!moved) break;
  }
  cursor.node = startNode;
  cursor.depth = startDepth;
}

}  // namespace

bool MatchStep(Evaluation& evaluation, StepPosition position) {
  return Run(evaluation, ProcStep, position);
}

bool MatchChildren(Evaluation& evaluation, StepPosition position) {
  return Run(evaluation, ProcChildren, position);
}

bool MatchSubtree(Evaluation& evaluation, StepPosition position) {
  return Run(evaluation, ProcSubtree, position);
}

bool MatchAttribute(Evaluation& evaluation, StepPosition position) {
  return Run(evaluation, ProcAttribute, position);
}

bool TestPredicate(const PathStep& step, XmlCursor& cursor) {
  const XmlNode* node = cursor.node;
  if (node == nullptr) return false;
  if (step.name != nullptr) {
    for (const XmlNode* child = FirstChildOf(cursor); child != nullptr; child = child->nextSibling) {
      if (NameIs(child, step.name) && (step.value == nullptr || TextIs(child->text, step.value))) {
        return true;
      }
    }
    return false;
  }
  if (step.attributeName != nullptr) {
    XmlAttribute* a = node->firstAttribute;
    if (step.value == nullptr && a != nullptr && Same(a->name, step.attributeName)) {
      cursor.attribute = a;
      return true;
    }
    bool found = false;
    for (; a != nullptr; a = a->next) {
      if (!Same(a->name, step.attributeName)) continue;
      if (step.value == nullptr) {
        found = true;
      } else if (Same(a->value, step.value)) {
        cursor.attribute = a;
        return true;
      }
    }
    cursor.attribute = nullptr;
    return found;
  }
  return true;
}

bool TestNotEqual(const PathStep& step, XmlCursor& cursor) {
  const XmlNode* node = cursor.node;
  if (node == nullptr || step.value == nullptr) return node != nullptr;
  if (step.name != nullptr) {
    bool named = false;
    for (const XmlNode* child = FirstChildOf(cursor); child != nullptr; child = child->nextSibling) {
      if (!NameIs(child, step.name)) continue;
      if (TextIs(child->text, step.value)) return false;
      named = true;
    }
    return named;
  }
  if (step.attributeName != nullptr) {
    if (node->firstAttribute == nullptr) return false;
    for (XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
      if (Same(a->name, step.attributeName) && Same(a->value, step.value)) {
        cursor.attribute = a;
        return false;
      }
    }
    cursor.attribute = nullptr;
    return true;
  }
  return true;
}

void kestro::detail::PlanPath(CompiledPath* path) {
  for (uint32_t i = 0; i < path->count; ++i) path->plans[i] = StepPlan{false, 0, 0};
  path->childChain = false;
  path->recordsAreNew = false;
  if (path->count == 0) return;
  PlanAnswers(path);
  // Elements are recorded only at the last step, and the plan sees that no
  // element is evaluated there twice: each one is asked it once, or its
  // answer is remembered. Only a last ".." records another element than the
  // one asked - the parent, which several children share.
  path->recordsAreNew = path->steps[path->count - 1].axis != AxisParent;
  path->childChain = PlanChildChain(path);
}

PathError EvaluatePath(const CompiledPath& path, XmlCursor& context, XmlNodeList& results) {
  if (path.count == 0) return PathErrorNoMatch;
  XmlCursor& cursor = context;
  const PathStep& first = path.steps[0];
  if (first.absolute && !cursor.MoveToRoot()) return PathErrorNoMatch;
  if (cursor.node == nullptr) return PathErrorNoMatch;
  Evaluation e(path, cursor, results);
  StepPosition start = e.At(0);
  StepPosition next = start.CanAdvance() ? start.Advanced() : start;
  switch (first.axis) {
    case AxisChild:
      if (path.childChain) {
        WalkChildChain(e);
      } else {
        MatchChildren(e, start);
      }
      break;
    case AxisParent:
    case AxisSelf:
      MatchStep(e, start);
      break;
    case AxisAttribute:
      MatchAttribute(e, start);
      cursor.attribute = nullptr;
      break;
    case AxisDescendantOrSelf:
      MatchSubtree(e, next);
      break;
    case AxisDescendant:
      if (cursor.MoveToFirstChild()) {
        do {
          MatchSubtree(e, next);
        } while (!e.cutShort && cursor.MoveToNextSibling());
      } else if (ChildrenOutOfReach(cursor)) {
        e.cutShort = true;
      }
      break;
    case AxisAncestorOrSelf:
      MatchStep(e, next);
      while (!e.cutShort && cursor.MoveToParent()) MatchStep(e, next);
      if (ParentOutOfReach(cursor)) e.cutShort = true;
      break;
    case AxisAncestor:
      while (!e.cutShort && cursor.MoveToParent()) MatchStep(e, next);
      if (ParentOutOfReach(cursor)) e.cutShort = true;
      break;
    case AxisFollowingSibling:
      if (cursor.node->parent == nullptr || !IsAmongSiblings(cursor)) break;
      while (!e.cutShort && cursor.MoveToNextSibling()) MatchStep(e, next);
      break;
    case AxisPrecedingSibling: {
      if (cursor.node->parent == nullptr || !IsAmongSiblings(cursor)) break;
      XmlNode* self = cursor.node;
      cursor.MoveToFirstSibling();
      while (!e.cutShort && cursor.node != self) {
        MatchStep(e, next);
        cursor.MoveToNextSibling();
      }
      break;
    }
    default:
      break;
  }
  if (e.cutShort) return PathErrorMalformed;
  return results.GetCount() > 0 ? PathErrorNone : PathErrorNoMatch;
}
