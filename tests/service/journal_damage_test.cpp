// Damage on disk in the journal: reported with the journal's name and the
// offset in every answer, Gets served from the store and the records before
// the damage, Sets refused, nothing written, until QX_RepairStore keeps the
// good records or discards the journal (the damaged file kept aside). A
// record whose checksum holds but whose text is not a request refuses the
// store as one that does not parse.
#include <gmock/gmock.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "service/journal.h"
#include "tests/service/service_fixture.h"

namespace {

using ::testing::HasSubstr;

const char kStore[] =
    "<wap-provisioningdoc>\n\t<characteristic type=\"Load\">\n\t\t<parm name=\"A\" value=\"0\"/>\n"
    "\t</characteristic>\n</wap-provisioningdoc>\n";

std::string SetKey(const std::string& key, int value) {
  return "<wap-provisioningdoc><characteristic type=\"Load\"><parm name=\"" + key + "\" value=\"" +
         std::to_string(value) + "\"/></characteristic></wap-provisioningdoc>";
}

const char kGetLoad[] = "<wap-provisioningdoc><characteristic-query type=\"Load\"/></wap-provisioningdoc>";

// "A=1 B=2" for the settings of group Load in an answer.
std::string LoadValues(const std::string& answer) {
  std::string values;
  for (size_t at = answer.find("<parm name=\""); at != std::string::npos; at = answer.find("<parm name=\"", at + 1)) {
    size_t name = at + 12, value = answer.find("value=\"", at) + 7;
    values += (values.empty() ? "" : " ") + answer.substr(name, answer.find('"', name) - name) + "=" +
              answer.substr(value, answer.find('"', value) - value);
  }
  return values;
}

std::string WarningCode(uint32_t code) {
  char text[40];
  snprintf(text, sizeof text, "<warning code=\"0x%08X\"", code);
  return text;
}

uint32_t Repair(uint32_t choice, std::string* answer) {
  QxHandle session = 0;
  if (QX_ConnectA(&session, "repair", 0) != QxResultOk) return 1;
  std::vector<char> buffer(1 << 16);
  uint32_t length = static_cast<uint32_t>(buffer.size());
  uint32_t result = QX_RepairStore(session, choice, buffer.data(), &length);
  QX_Disconnect(session);
  *answer = buffer.data();
  return result;
}

class JournalDamageTest : public ServiceTest {
 protected:
  // A store of its own in a folder of its own: the store file, then three
  // journal records (A=1, B=2, C=3) written by another process that leaves
  // without folding them. Gives the offsets where the records start and
  // the one where the last ends.
  std::vector<uint32_t> Prepare(const std::string& name) {
    run = folder + "/" + name;
    EXPECT_EQ(mkdir(run.c_str(), 0700), 0);
    runStore = run + "/settings.xml";
    setenv("QXAPI_STORE", runStore.c_str(), 1);
    WriteFileText(runStore, kStore);
    EXPECT_EQ(InChild([] {
                std::string results;
                for (int i = 1; i <= 3; ++i) results += std::to_string(Set(SetKey(std::string(1, char('A' + i - 1)), i)).result);
                return results;
              }),
              "000");
    std::string journal = ReadFileText(runStore + ".journal");
    JournalContents read = ReadJournal(journal, StoreSignature(kStore, sizeof kStore - 1));
    EXPECT_EQ(read.payloads.size(), 3u);
    std::vector<uint32_t> starts;
    uint32_t at = kJournalHeaderSize;
    for (const std::string& payload : read.payloads) {
      starts.push_back(at);
      at += static_cast<uint32_t>(JournalRecordSize(payload.size()));
    }
    starts.push_back(at);
    return starts;
  }
  std::string Journal() const { return ReadFileText(runStore + ".journal"); }
  void Damage(const std::string& bytes) { WriteFileText(runStore + ".journal", bytes); }
  std::vector<std::string> Copies() const {
    std::vector<std::string> found;
    for (const std::string& entry : FolderEntries(run))
      if (entry.find("settings.xml.journal.damaged-") == 0) found.push_back(entry);
    return found;
  }

  std::string run, runStore;
};

struct DamageCase {
  const char* what;
  int kind;          // 0: flip a bit at offset; 1: cut at offset; 2: zero the first page
  int record;        // offset: the start of this record (3: the end of the last) ...
  int plus;          // ... plus this
  const char* seen;  // what a Get finds meanwhile
  uint32_t offset;   // reported: the start of this record (9: 0; 8: the cut)
};

const DamageCase kDamage[] = {
    {"a bit of the header", 0, 0, -int(kJournalHeaderSize) + 9, "A=0", 9},
    {"a bit of the middle record", 0, 1, 22, "A=1", 1},
    {"a bit of the first record", 0, 0, 22, "A=0", 0},
    {"the first page zeroed", 2, 0, 0, "A=0", 9},
    {"cut to nothing", 1, 0, -int(kJournalHeaderSize), "A=0", 9},
    {"cut to 600 bytes, inside the first record", 1, 0, 600 - int(kJournalHeaderSize), "A=0", 8},
    {"cut after the header", 1, 0, 0, "A=0", 8},
    {"cut at the second record", 1, 1, 0, "A=1", 8},
    {"cut inside the second record", 1, 1, 5, "A=1", 8},
    {"cut at the third record", 1, 2, 0, "A=1 B=2", 8},
    {"cut after the last record", 1, 3, 0, "A=1 B=2 C=3", 8},
};

TEST_F(JournalDamageTest, DamageIsReportedUntilRepairedAndSetsAreRefused) {
  int serial = 0;
  for (const DamageCase& c : kDamage) {
    for (uint32_t choice : {QX_REPAIR_KEEP_GOOD_RECORDS, QX_REPAIR_DISCARD_JOURNAL}) {
      std::vector<uint32_t> starts = Prepare("run" + std::to_string(serial++));
      std::string journal = Journal();
      uint32_t at = static_cast<uint32_t>(int(starts[c.record]) + c.plus);
      if (c.kind == 0) journal[at] = char(journal[at] ^ 0x10);
      if (c.kind == 1) journal.resize(at);
      if (c.kind == 2) journal.replace(0, 4096, 4096, '\0');
      Damage(journal);
      const std::string damaged = journal, where = std::string(c.what) + ", repair " + std::to_string(choice);
      uint32_t offset = c.offset == 9 ? 0 : c.offset == 8 ? at : starts[c.offset];

      // Every request says where, and Gets go on from the good records.
      for (int round = 0; round < 2; ++round) {
        Reply get = Get(kGetLoad);
        EXPECT_EQ(get.result, QxResultOk) << where;
        EXPECT_EQ(get.answer.find(WarningCode(QxWarningJournalDamaged)), std::string(get.answer).find("<warning")) << where;
        EXPECT_THAT(get.answer, HasSubstr("settings.xml.journal: ")) << where;
        EXPECT_THAT(get.answer, HasSubstr("offset " + std::to_string(offset))) << where << "\n" << get.answer;
        EXPECT_EQ(LoadValues(get.answer), c.seen) << where;
      }
      Reply set = Set(SetKey("D", 4));
      EXPECT_EQ(set.result, QxResultJournalDamaged) << where;
      EXPECT_THAT(set.answer, HasSubstr("offset " + std::to_string(offset))) << where;
      std::string answer;
      EXPECT_EQ(Repair(QX_REPAIR_CHECK, &answer), QxResultJournalDamaged) << where;
      EXPECT_EQ(Journal(), damaged) << where;
      EXPECT_EQ(ReadFileText(runStore), kStore) << where;
      EXPECT_TRUE(Copies().empty()) << where;

      // The user decides; the damaged file is kept aside byte for byte.
      EXPECT_EQ(Repair(choice, &answer), QxResultOk) << where << "\n" << answer;
      ASSERT_EQ(Copies().size(), 1u) << where;
      EXPECT_EQ(ReadFileText(run + "/" + Copies()[0]), damaged) << where;
      struct stat status;
      ASSERT_EQ(stat((run + "/" + Copies()[0]).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0600u) << where;
      Reply after = Get(kGetLoad);
      EXPECT_EQ(after.answer.find("<warning"), std::string::npos) << where << "\n" << after.answer;
      std::string kept = choice == QX_REPAIR_KEEP_GOOD_RECORDS ? c.seen : "A=0";
      EXPECT_EQ(LoadValues(after.answer), kept) << where;
      // And Sets go on: the new one reads back, nothing stale comes back.
      EXPECT_EQ(Set(SetKey("D", 4)).result, QxResultOk) << where;
      EXPECT_EQ(InChild([] { return LoadValues(Get(kGetLoad).answer); }), kept + " D=4") << where;
      EXPECT_EQ(Repair(QX_REPAIR_CHECK, &answer), QxResultOk) << where;
    }
  }
}

// A torn last record is what a crash leaves: not damage. Its bytes are
// cleared before the next record takes its place, so a record written over
// part of it never brings back what followed.
TEST_F(JournalDamageTest, ATornLastRecordIsClearedBeforeTheNextRecord) {
  std::vector<uint32_t> starts = Prepare("torn");
  std::string journal = Journal();
  journal[starts[2] + 22] ^= 0x10;
  Damage(journal);
  EXPECT_EQ(InChild([] { return LoadValues(Get(kGetLoad).answer); }), "A=1 B=2");
  EXPECT_EQ(InChild([] { return std::to_string(Set(SetKey("E", 5)).result); }), "0");
  std::string after = Journal();
  EXPECT_EQ(after.find_first_not_of('\0', starts[2] + JournalRecordSize(ReadJournal(after, StoreSignature(kStore, sizeof kStore - 1)).payloads[2].size())),
            std::string::npos);
  Reply get = Get(kGetLoad);
  EXPECT_EQ(get.answer.find("<warning"), std::string::npos) << get.answer;
  EXPECT_EQ(LoadValues(get.answer), "A=1 B=2 E=5");
}

TEST_F(ServiceTest, AJournalRecordThatDoesNotParseRefusesTheStore) {
  const std::string storeText = "<wap-provisioningdoc/>";
  WriteFileText(store, storeText);
  const uint64_t epoch = 7;
  std::string journal = JournalHeader(StoreSignature(storeText.data(), storeText.size()), epoch);
  journal.resize(kJournalHeaderSize, '\0');
  const std::string payload = "<wap-provisioningdoc><characteristic";
  journal += JournalRecord(epoch, payload.data(), payload.size());
  journal.resize(kJournalSize, '\0');
  WriteFileText(store + ".journal", journal);

  Reply get = Get(Doc("<characteristic-query type=\"Display\"/>"));
  EXPECT_EQ(get.result, QxResultStoreMalformed);
  EXPECT_THAT(get.answer, HasSubstr("settings.xml.journal: record 1"));
  Reply set = Set(Doc("<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"3\"/></characteristic>"));
  EXPECT_EQ(set.result, QxResultStoreMalformed);
  Uninit();
  EXPECT_EQ(ReadFileText(store), storeText);
  EXPECT_EQ(ReadFileText(store + ".journal"), journal);
}

}  // namespace
