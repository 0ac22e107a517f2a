// Direct answers against the walk that defines them: on generated stores
// (nested groups, repeated keys, settings without a value or a datatype,
// values the writer escapes, a DeviceInfo of the store's own) every
// generated Get, in the direct shape or a byte away from it, is either left
// to the walk or answered byte for byte as the walk and the writer answer
// it, through the tables and through a plain scan of the store alike.
#include <gtest/gtest.h>

#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "service/direct_answer.h"
#include "service/provisioning.h"
#include "xml/document.h"

namespace {

constexpr uint16_t kOptions = ParseCharacterReferences | WriteControlReferences;

std::string Key(std::mt19937& random, const char* prefix) {
  // Few distinct keys, so that repeats and misses are common.
  return prefix + std::to_string(random() % 5);
}

std::string Value(std::mt19937& random) {
  static const char* const kValues[] = {"v", "", "a b", "x&amp;y", "&lt;tag&gt;", "q&quot;", "it&apos;s",
                                        "tab&#9;", "caf\xC3\xA9", "/=?", "12"};
  return kValues[random() % (sizeof kValues / sizeof kValues[0])];
}

void AddGroup(std::mt19937& random, std::string* text, int depth, const std::string& type) {
  *text += "<characteristic type=\"" + type + "\">";
  int children = static_cast<int>(random() % 6);
  for (int i = 0; i < children; ++i) {
    if (depth < 3 && random() % 3 == 0) {
      AddGroup(random, text, depth + 1, Key(random, "T"));
      continue;
    }
    *text += "<parm name=\"" + Key(random, "n") + "\"";
    if (random() % 6 != 0) *text += " value=\"" + Value(random) + "\"";
    switch (random() % 5) {
      case 0: break;
      case 1: *text += " datatype=\"integer\""; break;
      case 2: *text += " datatype=\"a&amp;b\""; break;
      default: *text += " datatype=\"string\""; break;
    }
    *text += "/>";
  }
  *text += "</characteristic>";
}

std::string Store(std::mt19937& random) {
  std::string text = "<wap-provisioningdoc>";
  int groups = 1 + static_cast<int>(random() % 5);
  for (int i = 0; i < groups; ++i) AddGroup(random, &text, 0, random() % 8 == 0 ? "DeviceInfo" : Key(random, "T"));
  if (random() % 2) text += "<parm name=\"" + Key(random, "n") + "\" value=\"top\"/>";
  return text + "</wap-provisioningdoc>";
}

void AddItem(std::mt19937& random, std::string* text, int depth) {
  if (depth >= 4 || random() % 2 == 0) {
    *text += "<parm-query name=\"" + Key(random, "n") + "\"/>";
    return;
  }
  *text += "<characteristic type=\"" + Key(random, "T") + "\">";
  int children = 1 + static_cast<int>(random() % 3);
  for (int i = 0; i < children; ++i) AddItem(random, text, depth + 1);
  *text += "</characteristic>";
}

// An item that the store holds: a group followed down, or one of its
// settings (its first key may be held twice: the first one answers).
void AddHeldItem(std::mt19937& random, std::string* text, const XmlNode* parent, int depth) {
  std::vector<const XmlNode*> children;
  for (const XmlNode* child = parent->firstChild; child != nullptr; child = child->nextSibling)
    children.push_back(child);
  if (children.empty()) return AddItem(random, text, depth);
  const XmlNode* child = children[random() % children.size()];
  const char* key = child->firstAttribute != nullptr ? child->firstAttribute->value : "";
  if (strcmp(child->name, "parm") == 0) {
    *text += std::string("<parm-query name=\"") + key + "\"/>";
    return;
  }
  *text += std::string("<characteristic type=\"") + key + "\">";
  int items = 1 + static_cast<int>(random() % 2);
  for (int i = 0; i < items; ++i) AddHeldItem(random, text, child, depth + 1);
  *text += "</characteristic>";
}

std::string Request(std::mt19937& random, const XmlDocument& store) {
  std::string text = "<wap-provisioningdoc>";
  int items = 1 + static_cast<int>(random() % 3);
  for (int i = 0; i < items; ++i) {
    if (random() % 4 == 0) AddItem(random, &text, 0);
    else AddHeldItem(random, &text, store.root, 0);
  }
  text += "</wap-provisioningdoc>";
  // Now and then a byte away from the shape: the direct way must then
  // decline, or still give the walk's answer.
  if (random() % 3 == 0 && !text.empty()) {
    static const char kBytes[] = " \t\n<>/\"'&=xT0";
    size_t at = random() % text.size();
    char byte = kBytes[random() % (sizeof kBytes - 1)];
    switch (random() % 3) {
      case 0: text[at] = byte; break;
      case 1: text.insert(at, 1, byte); break;
      default: text.erase(at, 1); break;
    }
  }
  return text;
}

// The walk's answer, as the service makes it for a Get.
bool WalkAnswer(const std::string& request, XmlDocument* store, StoreIndex* index, std::string* answer) {
  XmlDocument document;
  document.options = kOptions;
  if (!document.ParseText(request.c_str()) || strcmp(document.root->name, kProvisioningRoot) != 0) return false;
  ProvisioningOutcome outcome = ApplyRequest(&document, store, RequestGet, index, nullptr, true);
  if (outcome.outOfMemory) return false;
  document.formatFlags |= FormatNoDeclaration;
  uint32_t length = 0;
  const char* text = document.WriteText(&length, 0);
  if (text == nullptr) return false;
  answer->assign(text, length);
  return true;
}

TEST(DirectAnswer, AnswersAsTheWalkDoesOrLeavesItToTheWalk) {
  std::mt19937 random(29);
  int answered = 0;
  int declined = 0;
  for (int storeRound = 0; storeRound < 600; ++storeRound) {
    XmlDocument store;
    store.options = kOptions;
    std::string storeText = Store(random);
    ASSERT_TRUE(store.ParseText(storeText.c_str())) << storeText;
    StoreIndex index;  // kept across the requests, as the service keeps it
    for (int requestRound = 0; requestRound < 40; ++requestRound) {
      std::string request = Request(random, store);
      std::string direct;
      bool taken = AnswerDirectly(request.c_str(), store, &index, &direct);
      std::string scanned;
      EXPECT_EQ(AnswerDirectly(request.c_str(), store, nullptr, &scanned), taken) << request;
      if (!taken) {
        declined++;
        continue;
      }
      answered++;
      EXPECT_EQ(scanned, direct) << request;
      std::string walked;
      ASSERT_TRUE(WalkAnswer(request, &store, &index, &walked)) << "store " << storeText << "\nrequest " << request;
      EXPECT_EQ(walked, direct) << "store " << storeText << "\nrequest " << request;
      EXPECT_EQ(walked.find("-error"), std::string::npos) << walked;
    }
  }
  // Both ways are well exercised.
  EXPECT_GT(answered, 1500) << answered << " answered, " << declined << " declined";
  EXPECT_GT(declined, 1000);
}

// What the shape leaves to the walk, each a byte or a name away from a text
// it takes, on a store that holds everything named.
TEST(DirectAnswer, LeavesEverythingOutsideTheShapeToTheWalk) {
  XmlDocument store;
  store.options = kOptions;
  ASSERT_TRUE(store.ParseText(
      "<wap-provisioningdoc><characteristic type=\"G\"><parm name=\"S\" value=\"v\"/>"
      "<parm name=\"E\" value=\"a&amp;b\"/><parm name=\"T\" value=\"x&#9;y\"/><parm name=\"D\" value=\"v\" "
      "datatype=\"a&lt;b\"/></characteristic><characteristic type=\"DeviceInfo\"><parm name=\"S\" value=\"v\"/>"
      "</characteristic></wap-provisioningdoc>"));
  StoreIndex index;
  std::string answer;
  const std::string kOpen = "<wap-provisioningdoc><characteristic type=\"G\">";
  const std::string kClose = "</characteristic></wap-provisioningdoc>";
  ASSERT_TRUE(AnswerDirectly((kOpen + "<parm-query name=\"S\"/>" + kClose).c_str(), store, &index, &answer));
  EXPECT_EQ(kOpen + "<parm name=\"S\" value=\"v\" datatype=\"string\"/>" + kClose, answer);
  const std::string declined[] = {
      kOpen + "<parm-query name=\"missing\"/>" + kClose,          // not found: the walk's error
      kOpen + "<parm-query name=\"E\"/>" + kClose,                // a value the writer escapes
      kOpen + "<parm-query name=\"T\"/>" + kClose,                // a tab, written as a reference
      kOpen + "<parm-query name=\"D\"/>" + kClose,                // a datatype the writer escapes
      kOpen + "<parm-query name=\"S\" describe=\"true\"/>" + kClose,
      kOpen + "<parm-query  name=\"S\"/>" + kClose,
      kOpen + "<parm-query name='S'/>" + kClose,
      kOpen + "<parm-query name=\"&#83;\"/>" + kClose,
      kOpen + "<parm-query name=\"S\"></parm-query>" + kClose,
      kOpen + kClose,                                              // a group with nothing in it
      kOpen + "<parm-query name=\"S\"/>" + kClose + " ",          // anything after the root
      kOpen + "\n<parm-query name=\"S\"/>" + kClose,
      "\xEF\xBB\xBF" + kOpen + "<parm-query name=\"S\"/>" + kClose,
      "<wap-provisioningdoc version=\"1.0\"><parm-query name=\"S\"/></wap-provisioningdoc>",
      "<wap-provisioningdoc></wap-provisioningdoc>",
      "<wap-provisioningdoc><characteristic type=\"DeviceInfo\"><parm-query name=\"S\"/>" + kClose,
      "<wap-provisioningdoc><characteristic-query type=\"G\"/></wap-provisioningdoc>",
      kOpen + "<parm-query name=\"S\"/>",                           // cut short
  };
  for (const std::string& request : declined)
    EXPECT_FALSE(AnswerDirectly(request.c_str(), store, &index, &answer)) << request;
}

}  // namespace
