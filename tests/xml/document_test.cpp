// Document store: block growth, first-fit reuse, free lists, clones,
// CompactStrings and CreateRoot, including their failure paths.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/local_alloc.h"
#include "platform/memory.h"
#include "xml/cursor.h"
#include "xml/document.h"

namespace {

// The tests drive the storage under XmlDocument: ArenaAllocate takes room from a chain of blocks,
// and released nodes and attributes wait on free lists to be handed out again. Chains run from the
// newest block to the oldest, so Capacities turns the order round and the expected lists read in
// order of creation. Failure paths are reached with MemoryFailAt, armed just before the call under
// test, and pointers saved beforehand show whether a record or string was reused, shared or
// copied. SmallTree links its records by hand, so those tests do not depend on the parser.
std::vector<uint32_t> Capacities(const XmlBlock* chain) {
  std::vector<uint32_t> newestFirst;
  for (; chain != nullptr; chain = chain->next) newestFirst.push_back(chain->capacity);
  return std::vector<uint32_t>(newestFirst.rbegin(), newestFirst.rend());
}

// An ASSERT that fails leaves the test at once; the destructor still turns the fault off, which
// could otherwise hit the allocations of later tests.
struct FaultGuard {
  ~FaultGuard() { MemoryResetFault(); }
};

// A tree built by hand: r with children a (attribute k, child c) and b.
struct SmallTree {
  XmlDocument doc;
  XmlNode* r;
  XmlNode* a;
  XmlNode* b;
  XmlNode* c;
  SmallTree() {
    doc.CreateRoot("r");
    r = doc.root;
    a = Child(r, "a");
    b = Child(r, "b");
    c = Child(a, "c");
    XmlAttribute* k = doc.AllocateAttribute();
    k->name = doc.CopyString("k");
    k->value = doc.CopyString("v");
    a->firstAttribute = k;
    c->text = doc.CopyString("text of c");
  }
  XmlNode* Child(XmlNode* parent, const char* name) {
    XmlNode* n = doc.AllocateNode();
    n->name = doc.CopyString(name);
    n->parent = parent;
    // link is the address of the pointer to change, so an empty child list needs no case of its
    // own; the new node goes behind the last sibling.
    XmlNode** link = &parent->firstChild;
    while (*link != nullptr) link = &(*link)->nextSibling;
    *link = n;
    return n;
  }
};

TEST(Store, BlockCapacitiesGrowFromEmptyChain) {
  XmlDocument doc;
  // This chain is not one of the document's own, so the test has to free the blocks itself.
  XmlBlock* chain = nullptr;
  // Each request fills the newest block, so every call adds one block.
  uint32_t requests[] = {256, 256, 512, 768, 1280, 2048, 3072};
  for (uint32_t size : requests) ASSERT_NE(doc.ArenaAllocate(size, &chain), nullptr);
  EXPECT_EQ(Capacities(chain), (std::vector<uint32_t>{256, 256, 512, 768, 1280, 2048, 3072}));
  EXPECT_EQ(XmlDocument::BlockRemaining(chain), 0u);
  while (chain != nullptr) {
    XmlBlock* next = chain->next;
    LocalFree(chain);
    chain = next;
  }
}

TEST(Store, BlockSizesFollowTheRequest) {
  XmlDocument doc;
  ASSERT_NE(doc.AllocateString(300), nullptr);
  EXPECT_EQ(Capacities(doc.stringBlocks), (std::vector<uint32_t>{512}));

  XmlDocument small;
  ASSERT_NE(small.AllocateString(200), nullptr);
  ASSERT_NE(small.AllocateString(100), nullptr);  // does not fit: half of 256
  ASSERT_NE(small.AllocateString(200), nullptr);  // neither block has room: 384 rounds to 512
  EXPECT_EQ(Capacities(small.stringBlocks), (std::vector<uint32_t>{256, 256, 512}));
}

TEST(Store, OlderBlockWithRoomIsReusedFirst) {
  XmlDocument doc;
  char* first = doc.AllocateString(100);
  char* second = doc.AllocateString(200);  // new block: the first has 156 left
  char* third = doc.AllocateString(150);   // the newest has 56 left; the older block fits
  ASSERT_TRUE(first && second && third);
  // 150 bytes fit in the 156 that are left, and strings are packed one behind the other, so this
  // one starts right after the first 100.
  EXPECT_EQ(third, first + 100);
  EXPECT_EQ(Capacities(doc.stringBlocks).size(), 2u);
}

TEST(Store, OversizedRequestsAreRefused) {
  XmlDocument doc;
  // 0xFFFFFF00 is a multiple of 256, so one byte more rounds up to 2^32, which is 0 in 32 bits; a
  // block of that size must not come back.
  EXPECT_EQ(XmlDocument::NewBlock(0xFFFFFF01u), nullptr);
  EXPECT_EQ(doc.ArenaAllocate(0xFFFFFF01u, &doc.stringBlocks), nullptr);
  EXPECT_EQ(doc.AllocateString(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(doc.stringBlocks, nullptr);
}

TEST(Store, NodeSizeKeepsPointerAlignment) {
  const uint32_t base = sizeof(XmlNode);
  const uint32_t align = alignof(void*);
  EXPECT_EQ(XmlDocument().nodeSize, base);
  EXPECT_EQ(XmlDocument(0).nodeSize, base);
  EXPECT_EQ(XmlDocument(1).nodeSize, base + align);
  EXPECT_EQ(XmlDocument(align).nodeSize, base + align);
  // 65535 rounds up to 65536, one more than 16 bits can hold, so nodeSize must be wider than that.
  EXPECT_EQ(XmlDocument(65535).nodeSize, base + 65536);
}

TEST(Store, LargeExtraBytesGiveRecordsThatDoNotOverlap) {
  // A node has at least six pointers, 24 bytes if they are 4 wide, so record and extra bytes
  // together reach 65536 and no longer fit in 16 bits.
  XmlDocument doc(65512);
  XmlNode* first = doc.AllocateNode();
  XmlNode* second = doc.AllocateNode();
  ASSERT_TRUE(first && second);
  auto* a = reinterpret_cast<char*>(first);
  auto* b = reinterpret_cast<char*>(second);
  EXPECT_GE(b > a ? b - a : a - b, static_cast<ptrdiff_t>(sizeof(XmlNode) + 65512));
}

TEST(Store, ReleasedNodeComesBackZeroedExtraBytesIncluded) {
  XmlDocument doc(5);
  XmlNode* node = doc.AllocateNode();
  ASSERT_NE(node, nullptr);
  // Fills the links too, so the release cannot rely on any field of the record, and whatever it
  // does not overwrite must be cleared before the record is handed out again.
  std::memset(node, 0xAB, doc.nodeSize);
  doc.ReleaseNode(node);
  XmlNode* again = doc.AllocateNode();
  EXPECT_EQ(again, node);
  std::string zeros(doc.nodeSize, '\0');
  EXPECT_EQ(std::memcmp(again, zeros.data(), doc.nodeSize), 0);
}

TEST(Store, AttributesReleasedAsAChainComeBackInOrder) {
  XmlDocument doc;
  XmlNode* node = doc.AllocateNode();
  XmlAttribute* x = doc.AllocateAttribute();
  XmlAttribute* y = doc.AllocateAttribute();
  x->next = y;
  node->firstAttribute = x;
  // The chain goes to the free list whole, x in front, and the node lets go of it.
  doc.ReleaseAttributes(node);
  EXPECT_EQ(node->firstAttribute, nullptr);
  EXPECT_EQ(doc.AllocateAttribute(), x);
  XmlAttribute* second = doc.AllocateAttribute();
  EXPECT_EQ(second, y);
  EXPECT_EQ(second->name, nullptr);
  EXPECT_EQ(second->next, nullptr);
}

TEST(Store, ReleaseDescendantsFreesSubtreeButKeepsTheNode) {
  SmallTree t;
  XmlAttribute* k = t.a->firstAttribute;
  XmlAttribute* own = t.doc.AllocateAttribute();
  // An attribute of r itself, which has to survive: only what lies below r is released.
  t.r->firstAttribute = own;
  t.doc.ReleaseDescendants(t.r);
  EXPECT_EQ(t.r->firstChild, nullptr);
  EXPECT_EQ(t.r->firstAttribute, own);
  EXPECT_STREQ(t.r->name, "r");
  // Sibling chains join the free list in sibling order after their children.
  std::vector<XmlNode*> freed;
  // Free nodes are linked through nextSibling. c, the deepest, was put in first and so comes out
  // last.
  for (XmlNode* n = t.doc.freeNodes; n != nullptr; n = n->nextSibling) freed.push_back(n);
  EXPECT_EQ(freed, (std::vector<XmlNode*>{t.a, t.b, t.c}));
  EXPECT_EQ(t.doc.freeAttributes, k);

  XmlNode* leaf = t.doc.AllocateNode();
  t.doc.ReleaseDescendants(leaf);
  EXPECT_EQ(leaf->firstChild, nullptr);
}

TEST(Store, DeepTreesAreReleasedAndCompactedWithoutAStack) {
  XmlDocument doc;
  ASSERT_NE(doc.CreateRoot("deep"), nullptr);
  XmlNode* parent = doc.root;
  const int kLevels = 10000;
  for (int i = 0; i < kLevels; ++i) {
    XmlNode* n = doc.AllocateNode();
    ASSERT_NE(n, nullptr);
    n->name = doc.CopyString("n");
    n->text = doc.CopyString("t");
    n->parent = parent;
    parent->firstChild = n;
    parent = n;
  }
  ASSERT_TRUE(doc.CompactStrings());
  EXPECT_STREQ(parent->text, "t");
  doc.ReleaseDescendants(doc.root);
  int freed = 0;
  for (XmlNode* n = doc.freeNodes; n != nullptr; n = n->nextSibling) ++freed;
  EXPECT_EQ(freed, kLevels);
}

TEST(Store, CloneSharesOrCopiesStrings) {
  SmallTree t;
  for (bool copy : {false, true}) {
    XmlNode* clone = t.doc.CloneNode(t.a, copy);
    ASSERT_NE(clone, nullptr);
    EXPECT_STREQ(clone->name, "a");
    // Equal pointers mean a shared string, so the comparison must be true exactly when copy is
    // false.
    EXPECT_EQ(clone->name == t.a->name, !copy);
    ASSERT_NE(clone->firstAttribute, nullptr);
    EXPECT_STREQ(clone->firstAttribute->value, "v");
    EXPECT_EQ(clone->firstAttribute->name == t.a->firstAttribute->name, !copy);
    EXPECT_EQ(clone->firstAttribute->value == t.a->firstAttribute->value, !copy);
    EXPECT_EQ(clone->firstChild, nullptr);
    EXPECT_EQ(clone->nextSibling, nullptr);
    EXPECT_EQ(clone->parent, nullptr);
  }
  XmlNode* textClone = t.doc.CloneNode(t.c, true);
  EXPECT_STREQ(textClone->text, "text of c");
  EXPECT_NE(textClone->text, t.c->text);
}

TEST(Store, FailedCloneGivesItsRecordsBack) {
  SmallTree t;
  std::string longName(300, 'n');
  t.a->name = t.doc.CopyString(longName.c_str());  // a copy needs a new string block
  // With one node and one attribute on the free lists the clone needs no memory for records, so
  // the first allocation, the one that fails, is the block for the 301 bytes of the name.
  t.doc.ReleaseNode(t.doc.AllocateNode());            // records to take without a new block
  t.doc.ReleaseAttribute(t.doc.AllocateAttribute());
  XmlAttribute* spareAttribute = t.doc.freeAttributes;
  FaultGuard guard;
  // true keeps every later allocation failing as well; the tests that pass false let a single one
  // fail.
  MemoryFailAt(1, true);
  EXPECT_EQ(t.doc.CloneNode(t.a, true), nullptr);
  XmlNode* record = t.doc.freeNodes;
  EXPECT_NE(record, nullptr);
  EXPECT_EQ(t.doc.freeAttributes, spareAttribute);  // the name failed before any attribute was taken
  EXPECT_EQ(t.doc.AllocateNode(), record);
  t.doc.ReleaseNode(record);

  MemoryResetFault();
  // Now the short name fits in the blocks at hand and the value does not, so the clone fails
  // later, with both its records already taken.
  std::string longValue(5000, 'v');
  t.a->name = t.doc.CopyString("a");
  t.a->firstAttribute->value = t.doc.CopyString(longValue.c_str());
  ASSERT_NE(t.a->firstAttribute->value, nullptr);
  MemoryFailAt(1, true);
  EXPECT_EQ(t.doc.CloneNode(t.a, true), nullptr);
  EXPECT_EQ(t.doc.freeNodes, record);
  EXPECT_EQ(t.doc.freeAttributes, spareAttribute);  // the attribute record came back too
}

TEST(Store, CompactStringsKeepsOnlyLiveStrings) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<?xml version=\"1.0\"?><!-- a long comment that goes away --><r a='1'><s>text</s></r>"));
  ASSERT_TRUE(doc.CompactStrings());
  ASSERT_NE(doc.stringBlocks, nullptr);
  EXPECT_EQ(doc.stringBlocks->next, nullptr);
  // r, a, 1, s, text with terminators.
  EXPECT_EQ(doc.stringBlocks->used, 2u + 2u + 2u + 2u + 5u);
  EXPECT_STREQ(doc.root->name, "r");
  EXPECT_STREQ(doc.root->firstAttribute->value, "1");
  EXPECT_STREQ(doc.root->firstChild->text, "text");
}

TEST(Store, FailedCompactStringsChangesNothing) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r a='1'><s>text</s></r>"));
  // The addresses, not just the characters, must be unchanged: a run that fails may not have moved
  // anything.
  char* name = doc.root->name;
  char* text = doc.root->firstChild->text;
  FaultGuard guard;
  MemoryFailAt(1, true);
  EXPECT_FALSE(doc.CompactStrings());
  MemoryResetFault();
  EXPECT_EQ(doc.root->name, name);
  EXPECT_EQ(doc.root->firstChild->text, text);
  EXPECT_STREQ(text, "text");

  XmlDocument empty;
  EXPECT_FALSE(empty.CompactStrings());
}

// Strings spread over several blocks, one allocation failing at a time: a
// compaction that stopped half way would leave null or freed strings behind.
TEST(Store, CompactStringsFailingAtAnyAllocationKeepsTheText) {
  std::string text = "<r a='" + std::string(300, 'a') + "'>";
  for (int i = 0; i < 6; ++i) text += "<s k='" + std::to_string(i) + "'>" + std::string(200, 't') + "</s>";
  text += "</r>";
  FaultGuard guard;
  // A count beyond the allocations a run makes does not strike; that run then succeeds and must
  // keep the text as well. That is why the result is printed but not checked.
  for (uint32_t failing = 1; failing <= 32; ++failing) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(text.c_str()));
    XmlCursor cursor(&doc);
    ASSERT_TRUE(cursor.MoveToFirstChild());
    ASSERT_NE(cursor.SetValue(std::string(500, 'v').c_str()), nullptr);  // a block of its own
    doc.formatFlags = FormatNoDeclaration;
    // Copied into a std::string, because the later WriteText may use the same memory again.
    const std::string before = doc.WriteText(nullptr, 0);
    MemoryFailAt(failing, false);
    bool compacted = doc.CompactStrings();
    MemoryResetFault();
    const char* after = doc.WriteText(nullptr, 0);
    ASSERT_NE(after, nullptr) << failing;
    EXPECT_EQ(std::string(after), before) << "failing allocation " << failing << ", compacted "
                                          << compacted;
  }
}

TEST(Store, CreateRootResetsAndCopiesTheName) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<old><child/></old>"));
  // CreateRoot clears the tree but not this code, which still reads 7 afterwards.
  doc.lastError = ParseErrorUnterminatedComment;
  char* name = doc.CreateRoot("fresh");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(doc.RootName(), name);
  EXPECT_STREQ(name, "fresh");
  EXPECT_EQ(doc.root->firstChild, nullptr);
  EXPECT_EQ(doc.lastError, 7u);
}

TEST(Store, CreateRootFromItsOwnRootName) {
  XmlDocument doc;
  ASSERT_NE(doc.CreateRoot("same"), nullptr);
  // The argument points into the storage that CreateRoot resets, so the name has to be copied
  // before the old strings go.
  ASSERT_NE(doc.CreateRoot(doc.RootName()), nullptr);
  EXPECT_STREQ(doc.RootName(), "same");
}

TEST(Store, CreateRootFailuresLeaveNoRoot) {
  FaultGuard guard;
  for (uint32_t failing : {1u, 2u}) {  // the name's block, then the record block
    XmlDocument doc;
    MemoryFailAt(failing, false);
    EXPECT_EQ(doc.CreateRoot("r"), nullptr) << failing;
    // Also with 2, when the name was stored and only the record is missing, no half-made root may
    // show.
    EXPECT_EQ(doc.root, nullptr) << failing;
    EXPECT_EQ(doc.RootName(), nullptr) << failing;
    XmlCursor cursor;
    EXPECT_FALSE(cursor.AttachToRoot(&doc)) << failing;
    EXPECT_EQ(doc.WriteText(nullptr, 0), nullptr) << failing;
  }
}

TEST(Store, ResetKeepsCodesAndFlagsAndFreesEveryBlock) {
  int64_t before = MemoryLiveBlocks();
  {
    XmlDocument doc;
    doc.Reset();
    ASSERT_TRUE(doc.ParseText("<r>\n\t<a/></r>"));
    doc.lastError = ParseErrorUnexpectedEndTag;
    doc.lastPathError = PathErrorNoMatch;
    uint16_t flags = doc.formatFlags;
    EXPECT_GT(MemoryLiveBlocks(), before);
    doc.Reset();
    EXPECT_EQ(MemoryLiveBlocks(), before);
    EXPECT_EQ(doc.root, nullptr);
    EXPECT_EQ(doc.RootName(), nullptr);
    // Literal numbers pin the values of the codes as well as the fact that they are kept.
    EXPECT_EQ(doc.lastError, 3u);
    EXPECT_EQ(doc.lastPathError, 4u);
    EXPECT_EQ(doc.formatFlags, flags);
    ASSERT_TRUE(doc.ParseText("<r/>"));
  }
  // The inner scope has ended, so this also counts what the destructor freed.
  EXPECT_EQ(MemoryLiveBlocks(), before);
}

TEST(Store, PrepareTextReservesTextAndOneRecordBlock) {
  XmlDocument doc;
  // Room for 1000 characters and a terminator: 1001 bytes round up to 1024.
  char* text = doc.PrepareText(1000);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text[1000], 0);
  EXPECT_EQ(Capacities(doc.stringBlocks), (std::vector<uint32_t>{1024}));
  EXPECT_EQ(Capacities(doc.recordBlocks), (std::vector<uint32_t>{1024}));
}

}  // namespace
