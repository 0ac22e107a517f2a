// A journal record whose checksum holds but whose text is not a request is
// damage on disk: every request is refused as for a store that does not
// parse, naming the journal and the record, and neither file is written.
#include <gmock/gmock.h>

#include <string>

#include "service/journal.h"
#include "tests/service/service_fixture.h"

namespace {

TEST_F(ServiceTest, AJournalRecordThatDoesNotParseRefusesTheStore) {
  const std::string storeText = "<wap-provisioningdoc/>";
  WriteFileText(store, storeText);
  const uint64_t epoch = 7;
  std::string journal = JournalHeader(StoreSignature(storeText.data(), storeText.size()), epoch);
  journal.resize(kJournalHeaderSize, '\0');
  const std::string payload = "<wap-provisioningdoc><characteristic";
  journal += JournalRecord(epoch, payload.data(), payload.size());
  WriteFileText(store + ".journal", journal);

  Reply get = Get(Doc("<characteristic-query type=\"Display\"/>"));
  EXPECT_EQ(get.result, QxResultStoreMalformed);
  EXPECT_THAT(get.answer, ::testing::HasSubstr("settings.xml.journal: record 1"));
  Reply set = Set(Doc("<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"3\"/></characteristic>"));
  EXPECT_EQ(set.result, QxResultStoreMalformed);
  Uninit();
  EXPECT_EQ(ReadFileText(store), storeText);
  EXPECT_EQ(ReadFileText(store + ".journal"), journal);
}

}  // namespace
