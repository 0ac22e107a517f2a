// Fuzz target for cursors and editing: the input is a document text, a zero
// byte, and a program of operations on four cursors over that document and a
// second one - moves, walks, reads, inserts and removals (from the element
// and from its parent), renames, texts (also before children), attributes
// (also the iteration's current one), CompactStrings, copies
// (also after a given child), merges and path queries, with names good and bad.
// After every operation both documents' links must agree and every string a
// cursor hands out must be readable (AddressSanitizer sees a freed one); an
// element a removal left without children keeps the text the reference rule
// gives; at the end each document is written, parsed back and must give the
// same tree. Runs under libFuzzer with clang, or replays files with
// replay_main.cpp.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/tree_checks.h"
#include "tests/xml/reference_writer.h"
#include "xml/cursor.h"
#include "xml/document.h"
#include "xml/merge.h"
#include "xml/nodelist.h"

namespace {

// Reads the program; past its end every byte is 0.
struct Program {
  const uint8_t* at;
  const uint8_t* end;
  uint8_t Byte() { return at < end ? *at++ : 0; }
  bool Done() const { return at >= end; }
};

const char* const kNames[] = {"a", "b", "item", "x:y", "a-b.c", "", "a b", "a>", "/", "a=b",
                              "\xC3\xA9", "?pi", "!--", "![CDATA[", "<", "q\"t"};
const char* const kTexts[] = {nullptr, "", "t", "a<b&c>\"'", "<![CDATA[x]]>", "\n\t", "&#38;", "]]>"};
const char* const kPaths[] = {"a", "//b", "..", "*", "/a/b", "@x", "a[@x='1']", "ancestor::*",
                              "following-sibling::*", "descendant::item", "../*", "//*"};

// A name from the table, or up to seven bytes of the program.
std::string Name(Program& program) {
  uint8_t pick = program.Byte();
  if (pick < 0xF0) return kNames[pick % (sizeof(kNames) / sizeof(kNames[0]))];
  std::string name;
  for (int n = pick & 7; n > 0; --n) name += static_cast<char>(program.Byte() | 1);
  return name;
}

// Touches every byte of a string a cursor handed out.
size_t Touch(const char* s) { return s != nullptr ? std::strlen(s) : 0; }

// The merge's answers come from two program bytes fixed per merge.
struct Answers {
  uint32_t source;
  uint32_t target;
};
Answers gAnswers;

uint32_t Match(XmlCursor* source, XmlCursor* candidate, uintptr_t userData) {
  Touch(source->GetName());
  if (candidate != nullptr) Touch(candidate->GetName());
  return userData != 0 ? gAnswers.source : gAnswers.target;
}

constexpr int kCursors = 4;

// Copies double a tree each time; past this many record bytes in the
// documents a program copies and merges no more, so that it stays fast.
constexpr uint64_t kGrowthLimit = 1u << 20;

uint64_t RecordBytes(const XmlDocument* docs) {
  uint64_t bytes = 0;
  for (int i = 0; i < 2; ++i) {
    for (const XmlBlock* b = docs[i].recordBlocks; b != nullptr; b = b->next) bytes += b->used;
  }
  return bytes;
}

// The element a removal may leave without children, as it was before.
struct Emptied {
  XmlNode* element = nullptr;
  const char* text = nullptr;
  bool hadChildren = false;
  void Note(XmlNode* node) {
    if (node == nullptr || IsOutOfTree(node)) return;
    element = node;
    text = node->text;
    hadChildren = node->firstChild != nullptr;
  }
  void Check() const {
    if (element == nullptr || IsOutOfTree(element) || !hadChildren || element->firstChild != nullptr) return;
    fuzz::Require(element->text == reference::TextLeftByRemoval(text));
  }
};

// A child of c's element to act on, or d's element (which the call then
// mostly refuses).
XmlNode* ChildOrOther(const XmlCursor& c, const XmlCursor& d, uint8_t pick) {
  if (!c.HasChildren()) return d.GetNode();
  XmlNode* child = c.GetNode()->firstChild;
  for (; pick > 0 && child->nextSibling != nullptr; --pick) child = child->nextSibling;
  return child;
}

void Run(XmlDocument* docs, XmlCursor* cursors, Program& program) {
  uint8_t op = program.Byte();
  XmlCursor& c = cursors[op & 3];
  XmlCursor& d = cursors[(op >> 2) & 3];
  const char* name = nullptr;
  const char* value = nullptr;
  switch ((op >> 4) % 16) {
    case 0:
      switch (program.Byte() % 6) {
        case 0: c.MoveToFirstChild(); break;
        case 1: c.MoveToNextSibling(); break;
        case 2: c.MoveToParent(); break;
        case 3: c.MoveToRoot(); break;
        case 4: c.MoveToFirstSibling(); break;
        default: c.AttachToRoot(&docs[program.Byte() & 1]); break;
      }
      break;
    case 1:
      c = d;
      break;
    case 2:
      if (program.Byte() & 1) {
        c.BeginWalk();
      } else {
        c.WalkNext();
      }
      break;
    case 3:
      Touch(c.GetName());
      Touch(c.GetValue());
      Touch(c.GetAttributeValue(Name(program).c_str()));
      Touch(c.FindInheritedAttribute(Name(program).c_str()));
      c.HasChildren();
      break;
    case 4: {
      uint8_t how = program.Byte() % 3;
      bool got = how == 0   ? c.FirstAttribute(&name, &value)
                 : how == 1 ? c.NextAttribute(&name, &value)
                            : c.CurrentAttribute(&name, &value);
      if (got) {
        Touch(name);
        Touch(value);
      }
      break;
    }
    case 5: {
      std::string element = Name(program);
      uint8_t how = program.Byte();
      if (how & 0x80) {
        XmlCursor before = c;
        XmlNode* added = c.InsertElementAfter(element.c_str(), ChildOrOther(c, d, how & 7));
        fuzz::Require(c.node == before.node && c.depth == before.depth);
        fuzz::Require(added == nullptr || added->parent == c.node);
      } else {
        c.InsertElement(element.c_str(), static_cast<InsertPosition>(how % 6));
      }
      break;
    }
    case 6: {
      Emptied emptied;
      uint8_t how = program.Byte();
      if (how & 1) {
        if (c.GetNode() != nullptr && !IsOutOfTree(c.GetNode())) emptied.Note(c.GetNode()->parent);
        c.RemoveNode();
      } else {
        emptied.Note(c.GetNode());
        c.RemoveChild(ChildOrOther(c, d, how >> 1));
      }
      emptied.Check();
      break;
    }
    case 7: {
      uint8_t how = program.Byte() % 3;
      Emptied emptied;
      if (how == 0) {
        emptied.Note(c.GetNode());
        c.RemoveChildren();
        emptied.Check();
      } else if (how == 1) {
        c.ClearValue();
      } else {
        c.RemoveAttributes();
      }
      break;
    }
    case 8:
      Touch(c.SetName(Name(program).c_str()));
      break;
    case 9: {
      uint8_t how = program.Byte();
      if (how & 8) {
        Touch(c.ReplaceValue(kTexts[how % 8]));
      } else {
        Touch(c.SetValue(kTexts[how % 8]));
      }
      break;
    }
    case 10: {
      std::string attribute = Name(program);
      const char* text = kTexts[program.Byte() % 8];
      uint8_t how = program.Byte();
      if (how & 1) {
        Touch(c.SetAttribute(attribute.c_str(), text));
      } else if (how & 2) {
        // On whichever attribute the cursor's iteration stands, perhaps one
        // of another element or one already removed.
        Touch(c.SetCurrentAttributeValue(text));
      } else {
        c.RemoveAttribute(attribute.c_str());
      }
      break;
    }
    case 11: {
      uint8_t how = program.Byte();
      XmlDocument& doc = docs[how & 1];
      if ((how & 2) == 0) {
        doc.CompactStrings();
        break;
      }
      // A new root resets the document: every cursor in it starts again
      // there, and no cursor may keep an attribute of the old tree.
      if (doc.CreateRoot(Name(program).c_str()) == nullptr && doc.root == nullptr) doc.CreateRoot("r");
      for (int i = 0; i < kCursors; ++i) {
        if (cursors[i].document == &doc) cursors[i] = XmlCursor(&doc);
        cursors[i].attribute = nullptr;
      }
      break;
    }
    case 12:
      if (RecordBytes(docs) < kGrowthLimit) {
        uint8_t how = program.Byte();
        if (how & 0x80) {
          XmlCursor before = c;
          XmlNode* copy = c.InsertCopyAfter(d, ChildOrOther(c, d, how & 7));
          fuzz::Require(c.node == before.node && c.depth == before.depth);
          fuzz::Require(copy == nullptr || copy->parent == c.node);
        } else {
          c.InsertCopy(d, static_cast<InsertPosition>(how % 6));
        }
      }
      break;
    case 13: {
      if (RecordBytes(docs) >= kGrowthLimit) break;
      gAnswers.source = program.Byte() | (program.Byte() << 8);
      gAnswers.target = program.Byte() | (program.Byte() << 8);
      XmlCursor* filter = (program.Byte() & 1) ? &cursors[((op >> 2) & 3) ^ 1] : nullptr;
      MergeTree(&c, &d, filter == &c || filter == &d ? nullptr : filter, Match, nullptr, 1);
      break;
    }
    case 14: {
      std::string attribute = Name(program);
      if (program.Byte() & 1) {
        Touch(c.CopyAttributeFrom(d, attribute.c_str()));
      } else {
        Touch(c.CopyValueFrom(d));
      }
      if (program.Byte() & 1) CopyNodeContent(&d, &c);
      break;
    }
    default: {
      XmlCursor probe = c;
      const char* path = kPaths[program.Byte() % (sizeof(kPaths) / sizeof(kPaths[0]))];
      if (program.Byte() & 1) {
        XmlCursor first = probe.SelectFirstNode(path);
        Touch(first.GetName());
      } else if (XmlNodeList* list = probe.SelectNodes(path)) {
        XmlCursor entry;
        for (bool more = list->GetCount() > 0; more; more = list->MoveNext()) {
          list->GetCurrent(&entry);
          Touch(entry.GetName());
        }
        delete list;
      }
      break;
    }
  }
}

// The document written and parsed back gives the same tree; editing may
// build deeper trees than the parser reads, which it then refuses as such.
void RequireRoundTrip(XmlDocument& doc) {
  if (doc.root == nullptr) return;
  uint32_t length = 0;
  const char* written = doc.WriteText(&length, 0);
  if (written == nullptr) return;
  const std::string text(written, length);
  XmlDocument back;
  if (fuzz::TreeLevels(doc.root) > kMaxParseDepth) {
    fuzz::Require(!back.ParseText(text.c_str()) && back.lastError == ParseErrorTooDeep);
    return;
  }
  fuzz::Require(back.ParseText(text.c_str()));
  fuzz::Require(fuzz::SameTree(doc.root, back.root));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  if (zero == nullptr) return 0;
  std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(zero - data));
  XmlDocument docs[2];
  if (!docs[0].ParseText(text.c_str())) docs[0].CreateRoot("r");
  docs[1].ParseText("<o k=\"1\"><a x=\"1\"><b/></a><item>t</item></o>");
  // The parser still reads some names the editing operations refuse; such
  // documents are the round-trip target's to report.
  if (!fuzz::LinksAgree(docs[0])) return 0;
  XmlCursor cursors[kCursors] = {XmlCursor(&docs[0]), XmlCursor(&docs[0]), XmlCursor(&docs[1]),
                                 XmlCursor(&docs[1])};
  Program program{zero + 1, data + size};
  while (!program.Done()) {
    Run(docs, cursors, program);
    fuzz::Require(fuzz::LinksAgree(docs[0]));
    fuzz::Require(fuzz::LinksAgree(docs[1]));
  }
  RequireRoundTrip(docs[0]);
  RequireRoundTrip(docs[1]);
  return 0;
}
