// Every allocation of a wide request fails in turn: the request functions are
// built into this program from their sources (in the module the fault switch
// is out of a test's reach), against the recording management library. A
// failed conversion buffer refuses the request, a failed block of the request
// check answers RequestFailed, the check's optional block changes nothing,
// and in no case is anything left allocated or a failed request sent.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "api/kestro_api.h"
#include "platform/memory.h"
#include "tests/api/fake_qxapi.h"

namespace {

uint32_t ServiceRequests() {
  return FakeQxCount(FakeQxDoAction) + FakeQxCount(FakeQxDoConfigFromFile);
}

class AllocationSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    Uninit();
    FakeQxReset();
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  }
  void TearDown() override {
    Uninit();
    setlocale(LC_ALL, "C");
    MemoryResetFault();
  }
};

TEST_F(AllocationSweep, EveryAllocationOfAWideGetMayFail) {
  const std::u16string request = u"<Get><Item name='clock'/></Get>";
  char16_t answer[64];
  uint32_t length = 64;
  MemoryResetFault();
  ASSERT_EQ(KestroGetW(request.c_str(), answer, &length, 0), 0u);
  const std::u16string expected(answer);
  // The narrow request, the narrow answer buffer, the check's text block and
  // its optional record block.
  ASSERT_EQ(MemoryCallCount(), 4u);
  // A refused request leaves the caller's buffer alone; a failed check comes
  // back through the wide layer, which delivers the empty narrow answer.
  struct Row {
    ResultCode result;
    std::u16string answer;
  };
  const Row kRows[] = {{ResultInvalidArgument, u"x"}, {ResultInvalidArgument, u"x"},
                       {ResultRequestFailed, u""}, {0, expected}};
  const int64_t live = MemoryLiveBlocks();
  for (uint32_t k = 1; k <= 4; ++k) {
    const uint32_t sent = ServiceRequests();
    length = 64;
    answer[0] = u'x';
    answer[1] = 0;
    MemoryFailAt(k, false);
    const ResultCode result = KestroGetW(request.c_str(), answer, &length, 0);
    EXPECT_EQ(MemoryFailedNeeded() + MemoryFailedOptional(), 1u) << k;
    EXPECT_EQ(MemoryFailedOptional(), k == 4 ? 1u : 0u) << k;
    MemoryResetFault();
    EXPECT_EQ(result, kRows[k - 1].result) << k;
    EXPECT_EQ(std::u16string(answer), kRows[k - 1].answer) << k;
    EXPECT_EQ(ServiceRequests(), sent + (result == 0 ? 1 : 0)) << k;
    EXPECT_EQ(MemoryLiveBlocks(), live) << k;
  }
}

TEST_F(AllocationSweep, EveryAllocationOfAWideConfigRequestMayFail) {
  char16_t answer[64];
  uint32_t length = 64;
  MemoryResetFault();
  ASSERT_EQ(KestroConfigFromFileW(u"a", u"b", answer, &length, 0), 0u);
  ASSERT_EQ(MemoryCallCount(), 3u);  // the answer buffer and the two narrow texts
  const int64_t live = MemoryLiveBlocks();
  for (uint32_t k = 1; k <= 3; ++k) {
    const uint32_t sent = ServiceRequests();
    length = 64;
    MemoryFailAt(k, false);
    EXPECT_EQ(KestroConfigFromFileW(u"a", u"b", answer, &length, 0), ResultInvalidArgument) << k;
    EXPECT_EQ(MemoryFailedNeeded(), 1u) << k;
    MemoryResetFault();
    EXPECT_EQ(ServiceRequests(), sent) << k;
    EXPECT_EQ(MemoryLiveBlocks(), live) << k;
  }
}

}  // namespace
