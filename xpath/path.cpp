// Compiled path storage and the StepList. Nothing here parses or evaluates:
// this file only holds steps and gives their memory back.
#include "xpath/path.h"

#include "platform/memory.h"

// Creates and destroys single steps, keeps them in a doubly linked list with a current position,
// and frees a compiled path's blocks. The list owns only its links, so steps from CreateStep have
// to be popped and passed to DestroyStep before the list goes. first and last are either both null
// or both set.
PathStep* kestro::detail::CreateStep() {
  PathStep* step = MemoryNew<PathStep>();
  if (step != nullptr) {
    step->absolute = false;
    step->axis = AxisChild;
    step->position = -1;
    step->name = nullptr;
    step->attributeName = nullptr;
    step->value = nullptr;
    step->kind = KindNoTest;
  }
  return step;
}

void kestro::detail::DestroyStep(PathStep* step) {
  if (step == nullptr) return;
  delete[] step->name;
  delete[] step->attributeName;
  delete[] step->value;
  MemoryDelete(step);
}

StepList::StepList() : first(nullptr), last(nullptr), current(nullptr), count(0) {}

StepList::~StepList() {
  while (first != nullptr) {
    StepLink* next = first->next;
    MemoryDelete(first);
    first = next;
  }
}

bool StepList::Append(PathStep* step) {
  StepLink* link = MemoryNew<StepLink>();
  if (link == nullptr) return false;
  link->next = nullptr;
  link->prev = last;
  link->step = step;
  if (last == nullptr) {
    // Only the first link sets current; later appends leave the position where it was.
    first = current = link;
  } else {
    last->next = link;
  }
  last = link;
  ++count;
  return true;
}

PathStep* StepList::PopFront() {
  if (first == nullptr) return nullptr;
  StepLink* link = first;
  first = link->next;
  if (first != nullptr) {
    first->prev = nullptr;
  } else {
    last = nullptr;
  }
  // Without this, current would point at the freed link. With steps A, B and current on A, popping
  // A moves current to B; popping B makes it null.
  if (current == link) current = first;
  PathStep* step = link->step;
  MemoryDelete(link);
  --count;
  return step;
}

void StepList::Rewind() { current = first; }

bool StepList::Advance() {
  // Stops on the last link, so current never runs off the end.
  if (current == nullptr || current == last) return false;
  current = current->next;
  return true;
}

bool StepList::MoveBack() {
  if (current == nullptr || current == first) return false;
  current = current->prev;
  return true;
}

void StepList::SetCurrentToLast() { current = last; }

PathStep* StepList::Current() const { return current != nullptr ? current->step : nullptr; }

PathStep* StepList::Last() const { return last != nullptr ? last->step : nullptr; }

CompiledPath::CompiledPath()
    : error(PathErrorMalformed),
      count(0),
      steps(nullptr),
      plans(nullptr),
      childChain(false),
      recordsAreNew(false),
      storage(nullptr),
      grownSteps(nullptr) {}

CompiledPath::~CompiledPath() { Release(); }

void CompiledPath::Release() {
  MemoryFree(grownSteps);
  MemoryFree(storage);
  grownSteps = nullptr;
  storage = nullptr;
  // steps and plans point into one of the freed blocks, so they are only cleared. BuildPath and
  // the destructor can then call Release again without a double free.
  steps = nullptr;
  plans = nullptr;
  count = 0;
  childChain = false;
  recordsAreNew = false;
}
