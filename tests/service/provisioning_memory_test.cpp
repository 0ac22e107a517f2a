// The settings service's request handling with each allocation of the
// document library failing in turn (the fault switch reaches it here because
// this program links the service's stateless parts itself): a Get or a Set
// applied to a store either gives the clean run's store and failure count or
// reports outOfMemory, the store keeps consistent links and still writes,
// and nothing stays allocated once the documents are gone.
#include <gtest/gtest.h>

#include <string>

#include "fuzz/tree_checks.h"
#include "platform/memory.h"
#include "service/provisioning.h"
#include "xml/document.h"

namespace {

// Builds groups G0 to G5 with settings p0 to p7 each; the value is "v" and the product of the two
// numbers, so p3 in G1 holds v3 and p1 in G2 holds v2. The requests below rely on these names.
std::string Store() {
  std::string text = "<wap-provisioningdoc>";
  for (int g = 0; g < 6; ++g) {
    text += "<characteristic type=\"G" + std::to_string(g) + "\">";
    for (int p = 0; p < 8; ++p)
      text += "<parm name=\"p" + std::to_string(p) + "\" value=\"v" + std::to_string(g * p) +
              "\" datatype=\"string\"/>";
    text += "</characteristic>";
  }
  return text + "</wap-provisioningdoc>";
}

struct RequestCase {
  const char* name;
  RequestKind kind;
  const char* text;
};

// The Get asks for a setting that exists, one that does not and a whole group. The Set overwrites
// p1 in G2, adds a setting to that existing group and creates a group inside a new one.
const RequestCase kRequests[] = {
    {"Get of settings and a group", RequestGet,
     "<wap-provisioningdoc><characteristic type=\"G1\"><parm-query name=\"p3\"/>"
     "<parm-query name=\"missing\"/></characteristic><characteristic-query type=\"G4\"/>"
     "</wap-provisioningdoc>"},
    {"Set of new and changed settings", RequestSet,
     "<wap-provisioningdoc><characteristic type=\"G2\"><parm name=\"p1\" value=\"changed value\"/>"
     "<parm name=\"fresh\" value=\"a new setting with a long value to copy\" datatype=\"string\"/>"
     "</characteristic><characteristic type=\"New\"><characteristic type=\"Inner\">"
     "<parm name=\"x\" value=\"1\" datatype=\"integer\"/></characteristic></characteristic>"
     "</wap-provisioningdoc>"},
};

struct Result {
  ProvisioningOutcome outcome;
  std::string store;
  std::string answer;
};

// A failed write gives null, which a std::string must not be built from; the substitute text makes
// a comparison with a good store fail instead.
std::string Written(XmlDocument* doc) {
  const char* text = doc->WriteText(nullptr, 0);
  return text != nullptr ? text : "<no text>";
}

TEST(ProvisioningMemory, EveryAllocationOfARequestFailsInTurn) {
  const std::string storeText = Store();
  for (const RequestCase& c : kRequests) {
    // Taken before either document exists, so it can be compared again once both have been
    // destroyed.
    const int64_t baseline = MemoryLiveBlocks();
    Result clean;
    uint32_t calls = 0;
    {
      XmlDocument store, request;
      ASSERT_TRUE(store.ParseText(storeText.c_str()));
      ASSERT_TRUE(request.ParseText(c.text));
      // Both parses allocate too; restarting the count here makes it number the allocations of
      // ApplyRequest alone.
      MemoryResetFault();
      clean.outcome = ApplyRequest(&request, &store, c.kind);
      calls = MemoryCallCount();
      ASSERT_FALSE(clean.outcome.outOfMemory) << c.name;
      clean.store = Written(&store);
      clean.answer = Written(&request);
    }
    // With a count of zero the sweep below would stop at its first step without having failed
    // anything.
    ASSERT_GT(calls, 0u) << c.name;
    uint32_t points = 0, reported = 0;
    // Each round starts from freshly parsed documents. If a request makes 3 allocations, rounds 1
    // to 3 fail one each, and round 4 fails none and ends the loop.
    for (uint32_t k = 1; k < 10000; ++k) {
      {
        XmlDocument store, request;
        ASSERT_TRUE(store.ParseText(storeText.c_str()));
        ASSERT_TRUE(request.ParseText(c.text));
        MemoryResetFault();
        MemoryFailAt(k, false);
        ProvisioningOutcome outcome = ApplyRequest(&request, &store, c.kind);
        // Read before the reset that follows, which clears the count.
        const bool reached = MemoryCallCount() >= k;
        // The switch must be off before the checks, since writing and parsing use the same
        // allocator.
        MemoryResetFault();
        const std::string where = std::string(c.name) + ", allocation " + std::to_string(k);
        if (!reached) {
          EXPECT_FALSE(outcome.outOfMemory) << where;
          EXPECT_EQ(Written(&store), clean.store) << where;
          break;
        }
        points++;
        // After a reported shortage the store's content is not compared with the clean run; only
        // its links, its writing and its reuse are checked.
        if (outcome.outOfMemory) {
          reported++;
        } else {
          // An allocation whose failure changes nothing.
          EXPECT_EQ(outcome.failures, clean.outcome.failures) << where;
          EXPECT_EQ(Written(&store), clean.store) << where;
          EXPECT_EQ(Written(&request), clean.answer) << where;
        }
        if (c.kind == RequestGet) {
          EXPECT_FALSE(outcome.storeChanged) << where;
        }
        EXPECT_TRUE(fuzz::LinksAgree(store)) << where;
        EXPECT_TRUE(fuzz::LinksAgree(request)) << where;
        EXPECT_NE(store.WriteText(nullptr, 0), nullptr) << where;
        // The same document object must take a new parse after the failure.
        EXPECT_TRUE(store.ParseText(storeText.c_str())) << where;
      }
      EXPECT_EQ(MemoryLiveBlocks(), baseline) << c.name << ", allocation " << k;
    }
    EXPECT_GT(reported, 0u) << c.name;
    std::printf("%-34s %u allocation points, %u reported as out of memory\n", c.name, points, reported);
  }
}

}  // namespace
