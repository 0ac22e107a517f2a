// The look-up tables against the plain scan they replace: on generated
// stores, with duplicate keys and nested groups, every generated Get answers
// the same through the tables (kept across requests, as the store keeps them)
// as through the walk without them, and every generated Set leaves the same
// store and answer. A large Set costs a look-up a setting.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/memory.h"
#include "service/provisioning.h"
#include "tests/service/store_index_reference.h"
#include "xml/document.h"

namespace {

std::string Key(std::mt19937& random, const char* prefix) {
  // Few distinct keys, so that duplicates and misses are common.
  return prefix + std::to_string(random() % 6);
}

void AddGroup(std::mt19937& random, std::string* text, int depth) {
  *text += "<characteristic type=\"" + Key(random, "T") + "\">";
  int children = static_cast<int>(random() % 6);
  for (int i = 0; i < children; ++i) {
    if (depth < 3 && random() % 3 == 0) {
      AddGroup(random, text, depth + 1);
    } else {
      *text += "<parm name=\"" + Key(random, "n") + "\" value=\"v" + std::to_string(random() % 1000) +
               "\" datatype=\"string\"/>";
    }
  }
  *text += "</characteristic>";
}

void AddQuery(std::mt19937& random, std::string* text, int depth) {
  switch (random() % 4) {
    case 0:
      *text += "<parm-query name=\"" + Key(random, "n") + "\"/>";
      break;
    case 1:
      *text += "<characteristic-query type=\"" + Key(random, "T") + "\"" +
               (random() % 2 ? " recursive=\"false\"" : "") + "/>";
      break;
    default: {
      *text += "<characteristic type=\"" + Key(random, "T") + "\">";
      int children = static_cast<int>(random() % 4);
      for (int i = 0; i < children && depth < 4; ++i) AddQuery(random, text, depth + 1);
      *text += "</characteristic>";
    }
  }
}

std::string Answer(const std::string& request, XmlDocument* store, StoreIndex* index) {
  XmlDocument document;
  if (!document.ParseText(request.c_str())) return "unparsed";
  ApplyRequest(&document, store, RequestGet, index);
  uint32_t length = 0;
  const char* text = document.WriteText(&length, 0);
  return text != nullptr ? std::string(text, length) : "unwritten";
}

TEST(ProvisioningOracle, TablesAnswerAsThePlainScan) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string storeText = "<wap-provisioningdoc>";
    int groups = static_cast<int>(random() % 8);
    for (int i = 0; i < groups; ++i) AddGroup(random, &storeText, 0);
    storeText += "</wap-provisioningdoc>";
    XmlDocument store;
    ASSERT_TRUE(store.ParseText(storeText.c_str())) << storeText;
    StoreIndex index;
    for (int query = 0; query < 10; ++query) {
      std::string request = "<wap-provisioningdoc>";
      int parts = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < parts; ++i) AddQuery(random, &request, 0);
      request += "</wap-provisioningdoc>";
      ASSERT_EQ(Answer(request, &store, &index), Answer(request, &store, nullptr))
          << "store: " << storeText << "\nrequest: " << request;
      ASSERT_EQ(store_index_reference::Mismatch(store, index), "") << "store: " << storeText << "\nrequest: " << request;
    }
  }
}

// A Set of changes, removals and queries, nested, over the keys the stores
// use.
void AddChange(std::mt19937& random, std::string* text, int depth) {
  switch (random() % 7) {
    case 0:
    case 1:
      *text += "<parm name=\"" + Key(random, "n") + "\" value=\"s" + std::to_string(random() % 100) + "\"/>";
      break;
    case 2:
      *text += "<noparm name=\"" + Key(random, "n") + "\"/>";
      break;
    case 3:
      *text += "<nocharacteristic type=\"" + Key(random, "T") + "\"/>";
      break;
    case 4:
      AddQuery(random, text, 3);
      break;
    default: {
      *text += "<characteristic type=\"" + Key(random, "T") + "\">";
      int children = static_cast<int>(random() % 4);
      for (int i = 0; i < children && depth < 4; ++i) AddChange(random, text, depth + 1);
      *text += "</characteristic>";
    }
  }
}

std::string Applied(const std::string& request, XmlDocument* store, StoreIndex* index) {
  XmlDocument document;
  if (!document.ParseText(request.c_str())) return "unparsed";
  ProvisioningOutcome outcome = ApplyRequest(&document, store, RequestSet, index);
  uint32_t length = 0;
  const char* answer = document.WriteText(&length, 0);
  const char* after = store->WriteText(&length, 0);
  return std::string(answer != nullptr ? answer : "unwritten") + "\n" + (after != nullptr ? after : "unwritten") +
         (outcome.outOfMemory ? "\nout of memory" : "");
}

TEST(ProvisioningOracle, SetsThroughTheTablesChangeTheStoreAsThePlainScan) {
  std::mt19937 random(13);
  for (int round = 0; round < 300; ++round) {
    std::string storeText = "<wap-provisioningdoc>";
    int groups = static_cast<int>(random() % 8);
    for (int i = 0; i < groups; ++i) AddGroup(random, &storeText, 0);
    storeText += "</wap-provisioningdoc>";
    XmlDocument indexed, plain;
    ASSERT_TRUE(indexed.ParseText(storeText.c_str()));
    ASSERT_TRUE(plain.ParseText(storeText.c_str()));
    // The tables live across Sets and Gets, as the service keeps them.
    StoreIndex index;
    for (int request = 0; request < 10; ++request) {
      std::string text = "<wap-provisioningdoc>";
      int parts = 1 + static_cast<int>(random() % 5);
      for (int i = 0; i < parts; ++i) AddChange(random, &text, 0);
      text += "</wap-provisioningdoc>";
      ASSERT_EQ(Applied(text, &indexed, &index), Applied(text, &plain, nullptr))
          << "store: " << storeText << "\nrequest " << request << ": " << text;
      ASSERT_EQ(store_index_reference::Mismatch(indexed, index), "")
          << "store: " << storeText << "\nrequest " << request << ": " << text;
      std::string query = "<wap-provisioningdoc>";
      AddQuery(random, &query, 0);
      query += "</wap-provisioningdoc>";
      ASSERT_EQ(Answer(query, &indexed, &index), Answer(query, &plain, nullptr)) << "query: " << query;
    }
  }
}

// Many groups and settings, so that the table grows several times and
// removals shift entries back across its end: after every Set of changes,
// removals and groups made again, the index is what a plain scan says, and
// the store is the plain walk's.
TEST(ProvisioningOracle, TablesStayExactThroughGrowthAndRemovals) {
  std::mt19937 random(29);
  std::string storeText = "<wap-provisioningdoc>";
  for (int group = 0; group < 40; ++group) {
    storeText += "<characteristic type=\"G" + std::to_string(group) + "\">";
    for (int setting = 0; setting < 30; ++setting)
      storeText += "<parm name=\"s" + std::to_string(setting) + "\" value=\"v\"/>";
    storeText += "</characteristic>";
  }
  storeText += "</wap-provisioningdoc>";
  XmlDocument indexed, plain;
  ASSERT_TRUE(indexed.ParseText(storeText.c_str()));
  ASSERT_TRUE(plain.ParseText(storeText.c_str()));
  StoreIndex index;
  for (int request = 0; request < 400; ++request) {
    std::string text = "<wap-provisioningdoc>";
    for (int part = 0; part < 6; ++part) {
      std::string group = "G" + std::to_string(random() % 48);
      switch (random() % 6) {
        case 0:
          text += "<nocharacteristic type=\"" + group + "\"/>";
          break;
        case 1:
          text += "<characteristic type=\"" + group + "\"><noparm name=\"s" + std::to_string(random() % 40) +
                  "\"/></characteristic>";
          break;
        default:
          text += "<characteristic type=\"" + group + "\"><parm name=\"s" + std::to_string(random() % 40) +
                  "\" value=\"w" + std::to_string(request) + "\"/><parm-query name=\"s" +
                  std::to_string(random() % 40) + "\"/></characteristic>";
      }
    }
    text += "</wap-provisioningdoc>";
    ASSERT_EQ(Applied(text, &indexed, &index), Applied(text, &plain, nullptr)) << "request " << request << ": " << text;
    ASSERT_EQ(store_index_reference::Mismatch(indexed, index), "") << "request " << request << ": " << text;
    // The service compacts the strings now and then and keeps the tables.
    if (request % 50 == 49) {
      ASSERT_TRUE(indexed.CompactStrings());
      index.StringsMoved();
      ASSERT_EQ(store_index_reference::Mismatch(indexed, index), "") << "after compacting, request " << request;
    }
  }
  EXPECT_GE(index.slots.size(), 2048u);
}

// Look-ups, not time: with every setting of a Set in one group of a store
// of that many, a scan per setting would read n * n / 2 children.
TEST(ProvisioningOracle, ASetOfManySettingsCostsALookUpEach) {
  for (int settings : {4000, 40000}) {
    std::string storeText = "<wap-provisioningdoc><characteristic type=\"Big\">";
    std::string request = "<wap-provisioningdoc><characteristic type=\"Big\">";
    for (int i = 0; i < settings; ++i) {
      storeText += "<parm name=\"s" + std::to_string(i) + "\" value=\"0\" datatype=\"integer\"/>";
      // Every other one is new.
      request += "<parm name=\"s" + std::to_string(i % 2 == 0 ? i : settings + i) + "\" value=\"1\"/>";
    }
    storeText += "</characteristic></wap-provisioningdoc>";
    request += "</characteristic><characteristic type=\"Big\"><parm-query name=\"s0\"/></characteristic>"
               "</wap-provisioningdoc>";
    XmlDocument store, document;
    ASSERT_TRUE(store.ParseText(storeText.c_str()));
    ASSERT_TRUE(document.ParseText(request.c_str()));
    StoreIndex index;
    ProvisioningOutcome outcome = ApplyRequest(&document, &store, RequestSet, &index);
    EXPECT_EQ(outcome.failures, 0u);
    EXPECT_TRUE(outcome.storeChanged);
    // One table built (n children), one look-up per setting, a few more.
    EXPECT_LE(index.visits, 2u * static_cast<uint64_t>(settings) + 16) << settings;
    EXPECT_GE(index.visits, static_cast<uint64_t>(settings)) << settings;
  }
}

}  // namespace

namespace {

// Requests cut and spliced from pieces of the format, in any order and
// nesting, against a store of the same pieces: every one that parses gets an
// answer that parses again, and a Get never changes the store.
TEST(ProvisioningHostile, AnyRequestGetsAnAnswerThatParses) {
  const char* const kPieces[] = {
      "<characteristic type=\"T1\">", "</characteristic>", "<characteristic>", "<characteristic type=\"DeviceInfo\">",
      "<parm name=\"n1\" value=\"v\"/>", "<parm name=\"n2\" value=\"7\" datatype=\"integer\"/>",
      "<parm name=\"n1\" value=\"x\" datatype=\"boolean\"/>", "<parm name=\"n3\"/>", "<parm value=\"1\"/>",
      "<noparm name=\"n1\"/>", "<noparm/>", "<nocharacteristic type=\"T1\"/>", "<nocharacteristic type=\"DeviceInfo\"/>",
      "<parm-query name=\"n1\"/>", "<parm-query name=\"HostName\"/>", "<characteristic-query type=\"T1\"/>",
      "<characteristic-query type=\"DeviceInfo\" recursive=\"false\"/>", "<characteristic-query/>",
      "<parm name=\"n4\" value=\"&quot;&lt;&amp;\" odd=\"1\"/>", "<other/>", "<parm-error name=\"n1\"/>",
      "<parm name=\"n5\" value=\"1\"><inner/></parm>", "text", "<characteristic type=\"T2\"><characteristic type=\"T3\">",
  };
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    std::string request = "<wap-provisioningdoc>";
    int pieces = static_cast<int>(random() % 12);
    for (int i = 0; i < pieces; ++i) request += kPieces[random() % (sizeof kPieces / sizeof kPieces[0])];
    request += "</wap-provisioningdoc>";
    XmlDocument document;
    if (!document.ParseText(request.c_str())) continue;

    XmlDocument store;
    ASSERT_TRUE(store.ParseText("<wap-provisioningdoc><characteristic type=\"T1\"><parm name=\"n1\" value=\"v\" "
                                "datatype=\"string\"/></characteristic></wap-provisioningdoc>"));
    RequestKind kind = random() % 2 ? RequestGet : RequestSet;
    ProvisioningOutcome outcome = ApplyRequest(&document, &store, kind);
    EXPECT_FALSE(outcome.outOfMemory) << request;
    if (kind == RequestGet) {
      EXPECT_FALSE(outcome.storeChanged) << request;
    }
    uint32_t length = 0;
    const char* answer = document.WriteText(&length, 0);
    ASSERT_NE(answer, nullptr) << request;
    XmlDocument again;
    EXPECT_TRUE(again.ParseText(answer)) << request << "\n" << answer;
    const char* storeText = store.WriteText(&length, 0);
    ASSERT_NE(storeText, nullptr);
    XmlDocument storeAgain;
    EXPECT_TRUE(storeAgain.ParseText(storeText)) << request << "\n" << storeText;
  }
}

}  // namespace

namespace {

// Memory running out at any allocation of a request's walk is reported, never
// a crash, and a walk that reports nothing answered exactly as with memory.
TEST(ProvisioningMemory, EveryFailedAllocationIsReported) {
  const char* kStore =
      "<wap-provisioningdoc><characteristic type=\"A\"><parm name=\"x\" value=\"1\" datatype=\"integer\"/>"
      "<characteristic type=\"B\"><parm name=\"y\" value=\"v\" datatype=\"string\"/></characteristic>"
      "</characteristic></wap-provisioningdoc>";
  struct Case {
    RequestKind kind;
    const char* request;
  };
  const Case kCases[] = {
      {RequestGet, "<wap-provisioningdoc><characteristic-query type=\"A\"/><characteristic type=\"A\">"
                   "<parm-query name=\"x\"/><parm-query name=\"nope\"/></characteristic>"
                   "<characteristic-query type=\"DeviceInfo\"/></wap-provisioningdoc>"},
      {RequestSet, "<wap-provisioningdoc><characteristic type=\"A\"><parm name=\"x\" value=\"2\"/>"
                   "<characteristic type=\"New\"><parm name=\"z\" value=\"q\"/></characteristic>"
                   "<noparm name=\"nope\"/></characteristic><characteristic-query type=\"A\" recursive=\"false\"/>"
                   "</wap-provisioningdoc>"},
      {RequestGet, "<wap-provisioningdoc><characteristic-query recursive=\"false\"/><characteristic-query/>"
                   "</wap-provisioningdoc>"},
  };
  for (const Case& c : kCases) {
    std::string expected;
    {
      XmlDocument store, request;
      ASSERT_TRUE(store.ParseText(kStore));
      ASSERT_TRUE(request.ParseText(c.request));
      ApplyRequest(&request, &store, c.kind);
      uint32_t length = 0;
      expected = request.WriteText(&length, 0);
    }
    int reported = 0, completed = 0;
    // The n-th allocation alone, and the n-th with every later one.
    for (uint32_t step = 0; step < 800; ++step) {
      uint32_t n = step / 2 + 1;
      bool everyLater = step % 2 == 1;
      XmlDocument store, request;
      ASSERT_TRUE(store.ParseText(kStore));
      ASSERT_TRUE(request.ParseText(c.request));
      MemoryFailAt(n, everyLater);
      ProvisioningOutcome outcome = ApplyRequest(&request, &store, c.kind);
      MemoryResetFault();
      if (outcome.outOfMemory) {
        reported++;
        continue;
      }
      completed++;
      uint32_t length = 0;
      const char* answer = request.WriteText(&length, 0);
      ASSERT_NE(answer, nullptr);
      // DeviceInfo's values move (uptime); compare what comes before them.
      std::string got(answer, length);
      size_t live = expected.find("DeviceInfo");
      EXPECT_EQ(got.substr(0, live), expected.substr(0, live)) << "allocation " << n << " failed, later ones "
                                                               << (everyLater ? "too" : "not");
    }
    EXPECT_GT(reported, 0) << c.request;
    EXPECT_GT(completed, 0) << c.request;
  }
}

}  // namespace
