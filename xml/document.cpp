// Document store: the arena blocks, free lists and string copies that hold
// every byte of one XmlDocument. Tree walks here climb back through the
// parent links instead of keeping a stack, so edited trees of any depth are
// released and compacted safely.
#include "xml/document.h"

#include <cstring>

#include "platform/local_alloc.h"
#include "xml/parser.h"

namespace kestro::detail {
const char kReleasedName[] = "";
const char kRemovedName[] = "";
}  // namespace kestro::detail
using kestro::detail::kReleasedName;

namespace {

// Largest size that still rounds up to a whole number of 256-byte units in 32 bits.
constexpr uint32_t kLargestBlock = 0xFFFFFF00u;

constexpr uint32_t kPointerAlign = alignof(void*);

char* BlockStorage(XmlBlock* block) { return reinterpret_cast<char*>(block + 1); }

void FreeChain(XmlBlock* block) {
  while (block != nullptr) {
    XmlBlock* next = block->next;
    LocalFree(block);
    block = next;
  }
}

// Next element after node in document order, staying below top; null when
// the subtree of top is finished.
const XmlNode* NextInSubtree(const XmlNode* node, const XmlNode* top) {
  if (node->firstChild != nullptr) return node->firstChild;
  while (node != top) {
    if (node->nextSibling != nullptr) return node->nextSibling;
    node = node->parent;
  }
  return nullptr;
}

// Bytes the tree's strings take with their terminators, or more than
// kLargestBlock when they would not fit one block.
uint64_t TreeStringBytes(const XmlNode* root) {
  uint64_t total = 0;
  for (const XmlNode* node = root; node != nullptr; node = NextInSubtree(node, root)) {
    if (node->name != nullptr) total += std::strlen(node->name) + 1;
    if (node->text != nullptr) total += std::strlen(node->text) + 1;
    for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
      total += std::strlen(a->name) + std::strlen(a->value) + 2;
    }
    if (total > kLargestBlock) break;
  }
  return total;
}

char* ReleasedName() { return const_cast<char*>(kReleasedName); }

char* CopyInto(char*& out, const char* s) {
  size_t length = std::strlen(s) + 1;
  char* copy = out;
  std::memcpy(copy, s, length);
  out += length;
  return copy;
}

}  // namespace

XmlDocument::XmlDocument() : XmlDocument(0) {}

XmlDocument::XmlDocument(uint16_t extraNodeBytes)
    : sink(nullptr),
      root(nullptr),
      outputText(nullptr),
      writePos(nullptr),
      textOffset(0),
      formatFlags(0),
      options(0),
      nodeSize(sizeof(XmlNode) +
               ((uint32_t{extraNodeBytes} + kPointerAlign - 1) & ~(kPointerAlign - 1))),
      outputBytes(0),
      stringBlocks(nullptr),
      recordBlocks(nullptr),
      freeNodes(nullptr),
      freeListCells(nullptr),
      freeAttributes(nullptr),
      lastError(ParseErrorNone),
      lastPathError(PathErrorNone) {}

XmlDocument::~XmlDocument() { Reset(); }

void XmlDocument::Reset() {
  FreeChain(stringBlocks);
  FreeChain(recordBlocks);
  LocalFree(outputText);
  stringBlocks = nullptr;
  recordBlocks = nullptr;
  outputText = nullptr;
  root = nullptr;
  freeNodes = nullptr;
  freeListCells = nullptr;
  freeAttributes = nullptr;
}

XmlBlock* XmlDocument::NewBlock(uint32_t size, MemoryNeed need) {
  if (size > kLargestBlock) return nullptr;
  uint32_t capacity = (size + 255u) & ~255u;
  const size_t bytes = sizeof(XmlBlock) + capacity;
  auto* block = static_cast<XmlBlock*>(need == MemoryOptional ? LocalAllocOptional(LMEM_FIXED, bytes)
                                                              : LocalAlloc(LMEM_FIXED, bytes));
  if (block == nullptr) return nullptr;
  block->capacity = capacity;
  block->used = 0;
  block->next = nullptr;
  // The writer and the parser read strings sixteen bytes at a time up to the
  // block's end, so no byte they can reach may be left undefined: the
  // rounding tail is cleared here, and ArenaAllocate clears the bytes after
  // each new string.
  std::memset(BlockStorage(block) + size, 0, capacity - size);
  return block;
}

uint32_t XmlDocument::BlockRemaining(const XmlBlock* block) {
  return block->capacity - block->used;
}

// First fit, newest block first: older blocks with room left are reused
// before the chain grows. A new block is 256 bytes in an empty chain, half the
// newest after one block, and half as large again after that.
void* XmlDocument::ArenaAllocate(uint32_t size, XmlBlock** chain) {
  XmlBlock* block = *chain;
  while (block != nullptr && BlockRemaining(block) < size) block = block->next;
  if (block == nullptr) {
    uint64_t wanted = 256;
    if (XmlBlock* newest = *chain; newest != nullptr) {
      wanted = newest->next == nullptr ? newest->capacity / 2
                                       : uint64_t{newest->capacity} * 3 / 2;
    }
    if (wanted < size || wanted > kLargestBlock) wanted = size;
    block = NewBlock(static_cast<uint32_t>(wanted));
    if (block == nullptr) return nullptr;
    block->next = *chain;
    *chain = block;
  }
  char* memory = BlockStorage(block) + block->used;
  block->used += size;
  // A string is read up to fifteen bytes past its terminator (never past the
  // block's end), so the sixteen bytes after the newest one are cleared; the
  // rest of the block stays untouched until it is handed out.
  if (chain == &stringBlocks) {
    uint32_t left = block->capacity - block->used;
    std::memset(BlockStorage(block) + block->used, 0, left < 16 ? left : 16);
  }
  return memory;
}

char* XmlDocument::AllocateString(uint32_t n) {
  return static_cast<char*>(ArenaAllocate(n, &stringBlocks));
}

char* XmlDocument::CopyString(const char* s) {
  size_t length = std::strlen(s) + 1;
  if (length > kLargestBlock) return nullptr;
  char* copy = AllocateString(static_cast<uint32_t>(length));
  if (copy != nullptr) std::memcpy(copy, s, length);
  return copy;
}

XmlNode* XmlDocument::AllocateNode() {
  void* record;
  if (freeNodes != nullptr) {
    record = freeNodes;
    freeNodes = freeNodes->nextSibling;
  } else {
    record = ArenaAllocate(nodeSize, &recordBlocks);
    if (record == nullptr) return nullptr;
  }
  std::memset(record, 0, nodeSize);
  return static_cast<XmlNode*>(record);
}

XmlAttribute* XmlDocument::AllocateAttribute() {
  XmlAttribute* attribute = freeAttributes;
  if (attribute != nullptr) {
    freeAttributes = attribute->next;
  } else {
    attribute = static_cast<XmlAttribute*>(ArenaAllocate(sizeof(XmlAttribute), &recordBlocks));
    if (attribute == nullptr) return nullptr;
  }
  attribute->name = nullptr;
  attribute->value = nullptr;
  attribute->next = nullptr;
  return attribute;
}

void XmlDocument::ReleaseNode(XmlNode* node) {
  node->name = ReleasedName();
  node->text = nullptr;
  node->nextSibling = freeNodes;
  freeNodes = node;
}

void XmlDocument::ReleaseAttribute(XmlAttribute* attribute) {
  attribute->name = ReleasedName();
  attribute->value = nullptr;
  attribute->next = freeAttributes;
  freeAttributes = attribute;
}

void XmlDocument::ReleaseAttributes(XmlNode* node) {
  XmlAttribute* first = node->firstAttribute;
  if (first == nullptr) return;
  node->firstAttribute = nullptr;
  XmlAttribute* last = first;
  for (;;) {
    last->name = ReleasedName();
    last->value = nullptr;
    if (last->next == nullptr) break;
    last = last->next;
  }
  last->next = freeAttributes;
  freeAttributes = first;
}

// Leaves are finished first; when the last child of a chain is reached the
// whole sibling chain joins the free list at once, in sibling order, and the
// walk climbs to the parent, which has become a leaf.
void XmlDocument::ReleaseDescendants(XmlNode* node) {
  XmlNode* current = node->firstChild;
  while (current != nullptr && current != node) {
    if (current->firstChild != nullptr) {
      current = current->firstChild;
      continue;
    }
    ReleaseAttributes(current);
    current->name = ReleasedName();
    current->text = nullptr;
    if (current->nextSibling != nullptr) {
      current = current->nextSibling;
      continue;
    }
    XmlNode* parent = current->parent;
    current->nextSibling = freeNodes;
    freeNodes = parent->firstChild;
    parent->firstChild = nullptr;
    current = parent;
  }
  node->firstChild = nullptr;
}

XmlNode* XmlDocument::CloneNode(const XmlNode* source, bool copyStrings) {
  XmlNode* clone = AllocateNode();
  if (clone == nullptr) return nullptr;
  bool ok = true;
  if (copyStrings) {
    clone->name = CopyString(source->name);
    ok = clone->name != nullptr;
    if (ok && source->text != nullptr) {
      clone->text = CopyString(source->text);
      ok = clone->text != nullptr;
    }
  } else {
    clone->name = source->name;
    clone->text = source->text;
  }
  XmlAttribute** link = &clone->firstAttribute;
  for (const XmlAttribute* a = source->firstAttribute; ok && a != nullptr; a = a->next) {
    XmlAttribute* copy = AllocateAttribute();
    if (copy == nullptr) {
      ok = false;
      break;
    }
    *link = copy;
    link = &copy->next;
    if (copyStrings) {
      copy->name = CopyString(a->name);
      copy->value = copy->name != nullptr ? CopyString(a->value) : nullptr;
      ok = copy->value != nullptr;
    } else {
      copy->name = a->name;
      copy->value = a->value;
    }
  }
  if (!ok) {
    ReleaseAttributes(clone);
    ReleaseNode(clone);
    return nullptr;
  }
  return clone;
}

// The name is copied into a fresh block before the old storage goes, because
// it may point into this document (CreateRoot(RootName()) renames in place).
char* XmlDocument::CreateRoot(const char* name) {
  if (name == nullptr || !IsElementName(name)) return nullptr;
  size_t length = std::strlen(name) + 1;
  XmlBlock* strings = length <= kLargestBlock
                          ? NewBlock(static_cast<uint32_t>(length) > 256 ? static_cast<uint32_t>(length) : 256)
                          : nullptr;
  if (strings != nullptr) {
    std::memcpy(BlockStorage(strings), name, length);
    std::memset(BlockStorage(strings) + length, 0, strings->capacity - length);
    strings->used = static_cast<uint32_t>(length);
  }
  Reset();
  if (strings == nullptr) return nullptr;
  stringBlocks = strings;
  XmlNode* node = AllocateNode();
  if (node == nullptr) return nullptr;
  node->name = BlockStorage(strings);
  root = node;
  return node->name;
}

// All strings go into one block measured beforehand, so a failed allocation
// is found before anything changes and the tree never holds a null string.
bool XmlDocument::CompactStrings() {
  if (root == nullptr) return false;
  uint64_t total = TreeStringBytes(root);
  if (total > kLargestBlock) return false;
  XmlBlock* block = NewBlock(static_cast<uint32_t>(total));
  if (block == nullptr) return false;
  char* out = BlockStorage(block);
  for (XmlNode* node = root; node != nullptr;
       node = const_cast<XmlNode*>(NextInSubtree(node, root))) {
    if (node->name != nullptr) node->name = CopyInto(out, node->name);
    if (node->text != nullptr) node->text = CopyInto(out, node->text);
    for (XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
      a->name = CopyInto(out, a->name);
      a->value = CopyInto(out, a->value);
    }
  }
  block->used = static_cast<uint32_t>(total);
  FreeChain(stringBlocks);
  stringBlocks = block;
  return true;
}

const char* XmlDocument::RootName() const { return root != nullptr ? root->name : nullptr; }

char* XmlDocument::PrepareText(uint32_t n) {
  Reset();
  if (n >= kLargestBlock) return nullptr;
  char* text = AllocateString(n + 1);
  if (text == nullptr) return nullptr;
  text[n] = 0;
  // Sized for the records the text will need; without it the arena grows.
  recordBlocks = NewBlock(n, MemoryOptional);
  return text;
}
