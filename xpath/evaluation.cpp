// Path evaluation: the frame machine that runs MatchStep, MatchChildren,
// MatchSubtree and MatchAttribute, and the table of answers that keeps any
// (procedure, step, element) from being evaluated twice.
//
// A frame remembers the element and depth it started on; when it returns,
// the cursor is put back there from that record instead of being found
// again by moving, so a frame never scans siblings and never depends on the
// tree's links leading back to where it was.
#include "xpath/evaluation.h"

#include <cstring>
#include <new>

namespace {

enum Procedure : uint8_t {
  ProcStep,
  ProcChildren,
  ProcSubtree,
  ProcAttribute,
};

struct Frame {
  const StepLink* link;
  uint32_t index;
  XmlNode* node;  // where the frame started; the cursor returns here
  int16_t depth;
  uint8_t procedure;
  uint8_t phase;
  bool result;
};

// Bits of Answer::flags.
constexpr uint32_t StepAsked = 1;
constexpr uint32_t StepAnswered = 2;
constexpr uint32_t StepTrue = 4;
constexpr uint32_t SubtreeAsked = 8;
constexpr uint32_t SubtreeAnswered = 16;
constexpr uint32_t SubtreeTrue = 32;

struct Answer {
  XmlNode* node;  // null: free slot
  uint32_t index;
  uint32_t flags;
};

constexpr uint32_t kInlineFrames = 64;
constexpr uint32_t kInlineAnswers = 128;
constexpr uint32_t kInlineSteps = 32;

}  // namespace

struct Evaluation {
  PathQuery& query;
  XmlCursor& cursor;
  Frame* frames;
  uint32_t frameCount;
  uint32_t frameCapacity;
  Answer* answers;
  uint32_t answerCount;
  uint32_t answerCapacity;  // a power of two
  bool outOfMemory;
  // By step index: whether a procedure at that step can be asked twice for
  // one element, so that its answers are worth remembering (see PlanAnswers).
  bool* remember;
  bool rememberAll;  // the plan could not be allocated
  Frame inlineFrames[kInlineFrames];
  Answer inlineAnswers[kInlineAnswers];
  bool inlineRemember[kInlineSteps];

  Evaluation(PathQuery& query)
      : query(query),
        cursor(query.context),
        frames(inlineFrames),
        frameCount(0),
        frameCapacity(kInlineFrames),
        answers(inlineAnswers),
        answerCount(0),
        answerCapacity(kInlineAnswers),
        outOfMemory(false),
        remember(inlineRemember),
        rememberAll(false) {
    std::memset(inlineAnswers, 0, sizeof(inlineAnswers));
    uint32_t count = static_cast<uint32_t>(query.steps.count);
    if (count > kInlineSteps) remember = new (std::nothrow) bool[count];
    if (remember == nullptr) rememberAll = true;
    for (uint32_t i = 0; remember != nullptr && i < count; ++i) remember[i] = false;
  }
  ~Evaluation() {
    if (frames != inlineFrames) delete[] frames;
    if (answers != inlineAnswers) delete[] answers;
    if (remember != inlineRemember) delete[] remember;
  }
  bool Remembers(uint32_t index) const { return rememberAll || remember[index]; }
  Evaluation(const Evaluation&) = delete;
  Evaluation& operator=(const Evaluation&) = delete;
};

namespace {

// Records lie at a fixed stride, so the address bits are mixed thoroughly
// before the low ones pick a slot.
uint32_t AnswerSlot(const XmlNode* node, uint32_t index, uint32_t capacity) {
  uint64_t key = reinterpret_cast<uintptr_t>(node) ^ (uint64_t{index} << 48);
  key ^= key >> 33;
  key *= 0xFF51AFD7ED558CCDull;
  key ^= key >> 33;
  key *= 0xC4CEB9FE1A85EC53ull;
  key ^= key >> 33;
  return static_cast<uint32_t>(key) & (capacity - 1);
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
  Answer* slot = FindSlot(e.answers, e.answerCapacity, node, index);
  if (slot->node != nullptr) return slot;
  if ((e.answerCount + 1) * 2 > e.answerCapacity) {
    if (e.answerCapacity > UINT32_MAX / 4) return nullptr;
    uint32_t capacity = e.answerCapacity * 2;
    Answer* grown = new (std::nothrow) Answer[capacity]();
    if (grown == nullptr) return nullptr;
    for (uint32_t i = 0; i < e.answerCapacity; ++i) {
      if (e.answers[i].node != nullptr) {
        *FindSlot(grown, capacity, e.answers[i].node, e.answers[i].index) = e.answers[i];
      }
    }
    if (e.answers != e.inlineAnswers) delete[] e.answers;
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

bool PushFrame(Evaluation& e, Procedure procedure, StepPosition position) {
  if (e.frameCount == e.frameCapacity) {
    if (e.frameCapacity > UINT32_MAX / 2) return false;
    uint32_t capacity = e.frameCapacity * 2;
    Frame* grown = new (std::nothrow) Frame[capacity];
    if (grown == nullptr) return false;
    std::memcpy(grown, e.frames, sizeof(Frame) * e.frameCount);
    if (e.frames != e.inlineFrames) delete[] e.frames;
    e.frames = grown;
    e.frameCapacity = capacity;
  }
  Frame& f = e.frames[e.frameCount++];
  f.link = position.link;
  f.index = position.index;
  f.node = e.cursor.node;
  f.depth = e.cursor.depth;
  f.procedure = procedure;
  f.phase = 0;
  f.result = false;
  return true;
}

bool Record(Evaluation& e) {
  if (e.query.results.AddUnique(&e.cursor)) return true;
  e.outOfMemory = true;
  return false;
}

// What a frame asks for next: a call of another procedure from where the
// cursor stands, or its own return with a value.
struct Action {
  bool call;
  Procedure procedure;
  StepPosition position;
  bool value;
};

Action Call(Procedure procedure, StepPosition position) {
  return Action{true, procedure, position, false};
}

Action Return(bool value) { return Action{false, ProcStep, StepPosition{nullptr, 0}, value}; }

bool NameIs(const XmlNode* node, const char* name) {
  return node->name != nullptr && std::strcmp(node->name, name) == 0;
}

bool TextIs(const char* text, const char* value) {
  return text != nullptr && std::strcmp(text, value) == 0;
}

// First child as the cursor sees it: a cursor that cannot move down (its
// depth at the limit) sees none.
const XmlNode* FirstChildOf(const XmlCursor& cursor) {
  XmlCursor probe = cursor;
  return probe.MoveToFirstChild() ? probe.node : nullptr;
}

Action ResumeStep(Evaluation& e, Frame& f, bool ret) {
  StepPosition position{f.link, f.index};
  const PathStep& step = *position.Current();
  switch (f.phase) {
    case 0:
      break;
    case 1:  // back from the element after the one that matched
      if (ret) return Return(true);
      f.phase = 2;
      return Call(ProcStep, position.Advanced());
    default:
      return Return(ret);
  }
  if (e.Remembers(f.index)) {
    Answer* answer = AnswerFor(e, f.node, f.index);
    if (answer == nullptr) {
      e.outOfMemory = true;
      return Return(false);
    }
    if ((answer->flags & StepAnswered) != 0) return Return((answer->flags & StepTrue) != 0);
    if ((answer->flags & StepAsked) != 0) return Return(false);
    answer->flags |= StepAsked;
  }

  if (step.axis == AxisParent) {
    if (!e.cursor.MoveToParent()) return Return(false);
    if (position.CanAdvance()) {
      f.phase = 2;
      return Call(ProcStep, position.Advanced());
    }
    return Return(Record(e));
  }
  if (step.axis == AxisDescendantOrSelf) {
    if (!position.CanAdvance()) return Return(false);
    f.phase = 2;
    return Call(ProcSubtree, position.Advanced());
  }
  if (step.axis == AxisAttribute) {
    f.phase = 2;
    return Call(ProcAttribute, position);
  }
  bool holds;
  switch (step.kind) {
    case KindExists:
    case KindEqual:
      holds = TestPredicate(step, e.cursor);
      break;
    case KindNotEqual:
      holds = TestNotEqual(step, e.cursor);
      break;
    case KindNameTest:
      holds = NameIs(e.cursor.node, step.name);
      break;
    case KindWildcard:
      holds = true;
      break;
    default:
      holds = false;
      break;
  }
  if (!holds) return Return(false);
  if (!position.CanAdvance()) return Return(Record(e));
  // The next step goes to the children first and, failing there, to this
  // element itself: that is how a predicate, "@" or ".." after a step
  // applies to the element the step matched.
  f.phase = 1;
  return Call(ProcChildren, position.Advanced());
}

Action ResumeChildren(Evaluation& e, Frame& f, bool ret) {
  StepPosition position{f.link, f.index};
  if (f.phase == 0) {
    const PathStep& step = *position.Current();
    if (step.axis == AxisAttribute || step.axis == AxisSelf || step.position == 0) {
      return Return(false);
    }
    if (!e.cursor.MoveToFirstChild()) return Return(false);
    f.phase = 1;
    return Call(ProcStep, position);
  }
  f.result = f.result || ret;
  if (e.cursor.MoveToNextSibling()) return Call(ProcStep, position);
  return Return(f.result);
}

Action ResumeSubtree(Evaluation& e, Frame& f, bool ret) {
  StepPosition position{f.link, f.index};
  if (f.phase == 0) {
    if (e.Remembers(f.index)) {
      Answer* answer = AnswerFor(e, f.node, f.index);
      if (answer == nullptr) {
        e.outOfMemory = true;
        return Return(false);
      }
      if ((answer->flags & SubtreeAnswered) != 0) return Return((answer->flags & SubtreeTrue) != 0);
      if ((answer->flags & SubtreeAsked) != 0) return Return(false);
      answer->flags |= SubtreeAsked;
    }
    f.phase = 1;
    return Call(ProcStep, position);
  }
  f.result = f.result || ret;
  if (f.phase == 1) {
    if (!e.cursor.MoveToFirstChild()) return Return(f.result);
    f.phase = 2;
    return Call(ProcSubtree, position);
  }
  if (e.cursor.MoveToNextSibling()) return Call(ProcSubtree, position);
  return Return(f.result);
}

// The attribute chain is walked with a local pointer: the steps after the
// attribute run on the same cursor and move its attribute position onto the
// children's attributes. Several attributes of one name give one answer, as
// the steps after them see the same element each time.
Action ResumeAttribute(Evaluation& e, Frame& f, bool ret) {
  StepPosition position{f.link, f.index};
  if (f.phase == 1) {
    e.cursor.attribute = nullptr;
    return Return(ret);
  }
  const PathStep& step = *position.Current();
  const XmlAttribute* hit = nullptr;
  if (step.attributeName != nullptr) {
    for (const XmlAttribute* a = f.node->firstAttribute; a != nullptr; a = a->next) {
      if (std::strcmp(a->name, step.attributeName) == 0) {
        hit = a;
        break;
      }
    }
  }
  if (hit == nullptr) {
    if (step.attributeName != nullptr) e.cursor.attribute = nullptr;
    return Return(false);
  }
  e.cursor.attribute = const_cast<XmlAttribute*>(hit);
  if (position.CanAdvance()) {
    f.phase = 1;
    return Call(ProcChildren, position.Advanced());
  }
  bool recorded = Record(e);
  e.cursor.attribute = nullptr;
  return Return(recorded);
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

// MatchStep without a frame, for the calls that need none: a test that
// fails, or one that holds on the last step. False when a frame is needed.
bool StepInPlace(Evaluation& e, StepPosition position, bool* answer) {
  const PathStep& step = *position.Current();
  if (e.Remembers(position.index) || !IsTest(step)) return false;
  bool holds;
  switch (step.kind) {
    case KindNameTest:
      holds = NameIs(e.cursor.node, step.name);
      break;
    case KindWildcard:
      holds = true;
      break;
    case KindNotEqual:
      holds = TestNotEqual(step, e.cursor);
      break;
    default:
      holds = TestPredicate(step, e.cursor);
      break;
  }
  // A test that holds with steps after it needs the frame, which tests
  // again; every test gives the same answer and attribute position twice.
  if (holds && position.CanAdvance()) return false;
  *answer = holds && Record(e);
  return true;
}

// Runs one procedure from the element under the cursor to its answer.
bool Run(Evaluation& e, Procedure procedure, StepPosition position) {
  if (e.outOfMemory || position.link == nullptr || e.cursor.node == nullptr) return false;
  uint32_t base = e.frameCount;
  if (!PushFrame(e, procedure, position)) {
    e.outOfMemory = true;
    return false;
  }
  bool ret = false;
  while (e.frameCount > base) {
    Frame& f = e.frames[e.frameCount - 1];
    Action action;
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
      default:
        action = ResumeAttribute(e, f, ret);
        break;
    }
    if (e.outOfMemory) {
      e.cursor.node = e.frames[base].node;
      e.cursor.depth = e.frames[base].depth;
      e.frameCount = base;
      return false;
    }
    if (action.call) {
      if (action.procedure == ProcStep && StepInPlace(e, action.position, &ret)) continue;
      if (!PushFrame(e, action.procedure, action.position)) e.outOfMemory = true;
      ret = false;
      continue;
    }
    Frame& done = e.frames[e.frameCount - 1];
    if ((done.procedure == ProcStep || done.procedure == ProcSubtree) && e.Remembers(done.index)) {
      Answer* answer = AnswerFor(e, done.node, done.index);
      if (answer == nullptr) {
        e.outOfMemory = true;
        continue;
      }
      if (done.procedure == ProcStep) {
        answer->flags |= StepAnswered | (action.value ? StepTrue : 0);
      } else {
        answer->flags |= SubtreeAnswered | (action.value ? SubtreeTrue : 0);
      }
    }
    e.cursor.node = done.node;
    e.cursor.depth = done.depth;
    --e.frameCount;
    ret = action.value;
  }
  return ret;
}

// Finds the cursor's element among its parent's children, leaving a probe
// cursor on the parent's first child; false for an element that is no
// longer linked there.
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

// Decides, step by step, where an element can be asked the same step twice:
// only there are answers remembered. Where the flow stays unique (the common
// "//x", "a/b/c", "a[@k='v']/b") evaluation keeps no table at all. The plan
// only ever saves work: an answer asked for again records nothing new.
void PlanAnswers(Evaluation& e, StepPosition start, StepAxis firstAxis) {
  if (e.rememberAll) return;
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
  StepPosition at = start;
  for (;;) {
    if (!flow.unique) {
      e.remember[at.index] = true;
      flow.unique = true;  // remembered answers are given, not evaluated again
    }
    if (!at.CanAdvance()) return;
    const PathStep& step = *at.Current();
    StepPosition nextAt = at.Advanced();
    const PathStep& next = *nextAt.Current();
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
    at = nextAt;
  }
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
    if (step.value == nullptr && a != nullptr && std::strcmp(a->name, step.attributeName) == 0) {
      cursor.attribute = a;
      return true;
    }
    bool found = false;
    for (; a != nullptr; a = a->next) {
      if (std::strcmp(a->name, step.attributeName) != 0) continue;
      if (step.value == nullptr) {
        found = true;
      } else if (std::strcmp(a->value, step.value) == 0) {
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
      if (std::strcmp(a->name, step.attributeName) == 0 && std::strcmp(a->value, step.value) == 0) {
        cursor.attribute = a;
        return false;
      }
    }
    cursor.attribute = nullptr;
    return true;
  }
  return true;
}

void EvaluatePath(PathQuery& query) {
  query.error = PathErrorNoMatch;
  if (query.steps.first == nullptr) return;
  XmlCursor& cursor = query.context;
  query.steps.Rewind();
  const PathStep& first = *query.steps.Current();
  if (first.absolute && !cursor.MoveToRoot()) return;
  if (cursor.node == nullptr) return;
  Evaluation e(query);
  StepPosition start{query.steps.first, 0};
  StepPosition next = start.CanAdvance() ? start.Advanced() : start;
  bool fromNext = first.axis != AxisChild && first.axis != AxisParent && first.axis != AxisSelf &&
                  first.axis != AxisAttribute;
  PlanAnswers(e, fromNext ? next : start, first.axis);
  switch (first.axis) {
    case AxisChild:
      MatchChildren(e, start);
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
        } while (!e.outOfMemory && cursor.MoveToNextSibling());
      }
      break;
    case AxisAncestorOrSelf:
      MatchStep(e, next);
      while (!e.outOfMemory && cursor.MoveToParent()) MatchStep(e, next);
      break;
    case AxisAncestor:
      while (!e.outOfMemory && cursor.MoveToParent()) MatchStep(e, next);
      break;
    case AxisFollowingSibling:
      if (cursor.node->parent == nullptr || !IsAmongSiblings(cursor)) break;
      while (!e.outOfMemory && cursor.MoveToNextSibling()) MatchStep(e, next);
      break;
    case AxisPrecedingSibling: {
      if (cursor.node->parent == nullptr || !IsAmongSiblings(cursor)) break;
      XmlNode* self = cursor.node;
      cursor.MoveToFirstSibling();
      while (!e.outOfMemory && cursor.node != self) {
        MatchStep(e, next);
        cursor.MoveToNextSibling();
      }
      break;
    }
    default:
      break;
  }
  if (e.outOfMemory) {
    query.error = PathErrorMalformed;
  } else if (query.results.GetCount() > 0) {
    query.error = PathErrorNone;
  }
}
