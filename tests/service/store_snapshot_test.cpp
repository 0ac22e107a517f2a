// The snapshot beside the store, seen by processes that start cold (each Get
// in a child of a test process that never read the store): their answers
// equal a full reading's after Sets, edits by hand in the same time-stamp
// tick and copies of the store; a snapshot that is not this user's own, not
// private, linked, cut short, damaged or another store's is never trusted,
// and is replaced; a description of the schema alone needs no reading of
// the store.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "service/store_snapshot.h"
#include "service/store_snapshot_file.h"
#include "service_fixture.h"
#include "xml/document.h"

namespace {

constexpr int kGroups = 3;
constexpr int kSettings = 5;

std::string GroupOf(int g) { return "G" + std::to_string(g); }
std::string NameOf(int s) { return "S" + std::to_string(s); }

class StoreSnapshotTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    QxTestSetSnapshotMinimumBytes(0);
    snapshot = store + ".snapshot";
  }
  void TearDown() override {
    QxTestSetSnapshotMinimumBytes(kSnapshotMinimumBytes);
    QxTestSetSystemStartNs(0);
    ServiceTest::TearDown();
  }

  // Values of four characters, so that an edit by hand keeps the size.
  static std::string StoreText(const std::vector<std::string>& values) {
    std::string text = "<wap-provisioningdoc>\n";
    for (int g = 0; g < kGroups; ++g) {
      text += "\t<characteristic type=\"" + GroupOf(g) + "\">\n";
      for (int s = 0; s < kSettings; ++s)
        text += "\t\t<parm name=\"" + NameOf(s) + "\" value=\"" + values[g * kSettings + s] + "\"/>\n";
      text += "\t</characteristic>\n";
    }
    return text + "</wap-provisioningdoc>\n";
  }

  // Written, and left older than a time-stamp tick, so that the next
  // reading may make a snapshot of it.
  void WriteStore(const std::vector<std::string>& values) {
    WriteFileText(store, StoreText(values));
    chmod(store.c_str(), 0600);
    PassATick();
  }
  static void PassATick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  static std::string AllQuery() {
    std::string text = "<wap-provisioningdoc>";
    for (int g = 0; g < kGroups; ++g) {
      text += "<characteristic type=\"" + GroupOf(g) + "\">";
      for (int s = 0; s < kSettings; ++s) text += "<parm-query name=\"" + NameOf(s) + "\"/>";
      text += "</characteristic>";
    }
    return text + "</wap-provisioningdoc>";
  }

  // A Get by a process that starts cold; with storeUnread, every read of
  // the store's files fails (those of the snapshot are not seam calls), so
  // only an answer from the snapshot succeeds.
  static std::string ColdGet(const std::string& request, bool storeUnread = false) {
    return InChild([&] {
      if (storeUnread) QxTestFailStoreFile(StoreFileRead, 1, EIO);
      Reply reply = Get(request);
      return std::to_string(reply.result) + " " + reply.answer;
    });
  }
  // The same Get read from the store, without the snapshot: the definition.
  std::string FullReadingGet(const std::string& request) {
    std::string aside = folder + "/aside";
    bool moved = rename(snapshot.c_str(), aside.c_str()) == 0;
    std::string answer = InChild([&] {
      QxTestSetSnapshotMinimumBytes(UINT64_MAX);
      Reply reply = Get(request);
      return std::to_string(reply.result) + " " + reply.answer;
    });
    if (moved) {
      EXPECT_EQ(rename(aside.c_str(), snapshot.c_str()), 0);
    }
    return answer;
  }
  static std::string SetIn(const std::string& request) {
    return InChild([&] { return std::to_string(Set(request).result); });
  }

  // A snapshot of the store as it is, with every value replaced by
  // "forged": trusted, it would be believed.
  std::string ForgedSnapshot() {
    StoreFileIdentity storeFile{}, journalFile{};
    EXPECT_EQ(StatStoreFile(store, &storeFile), 0);
    EXPECT_EQ(StatStoreFile(store + ".journal", &journalFile), 0);
    std::vector<std::string> forged(kGroups * kSettings, "forged");
    XmlDocument document;
    EXPECT_TRUE(document.ParseText(StoreText(forged).c_str()));
    std::string bytes;
    EXPECT_TRUE(BuildStoreSnapshot(document, storeFile, journalFile, &bytes));
    return bytes;
  }

  static std::string Value(int i) {
    char text[8];
    snprintf(text, sizeof text, "v%03d", i);
    return text;
  }
  // A value of its own for every setting: v000, v001, ...
  static std::vector<std::string> NumberedValues() {
    std::vector<std::string> values;
    for (int i = 0; i < kGroups * kSettings; ++i) values.push_back(Value(i));
    return values;
  }

  std::string snapshot;
};

TEST_F(StoreSnapshotTest, ColdGetsAnswerAsAFullReadingAfterSetsEditsAndCopies) {
  std::vector<std::string> values = NumberedValues();
  WriteStore(values);
  const std::string all = AllQuery();
  std::mt19937 random(29);
  int fromSnapshot = 0;
  for (int round = 0; round < 24; ++round) {
    int i = static_cast<int>(random() % (kGroups * kSettings));
    std::string fresh = Value(100 + round);
    switch (random() % 4) {
      case 0:  // a Set by another process
        ASSERT_EQ(SetIn(Doc("<characteristic type=\"" + GroupOf(i / kSettings) + "\"><parm name=\"" +
                            NameOf(i % kSettings) + "\" value=\"" + fresh + "\"/></characteristic>")),
                  "0");
        break;
      case 1: {  // an edit by hand in place, same size, the times put back
        std::string text = ReadFileText(store);
        size_t at = text.find("\"v", text.find("\"v") + 1 + static_cast<size_t>(i) % 7);
        if (at == std::string::npos) break;
        text.replace(at + 1, 4, fresh);
        struct stat before;
        ASSERT_EQ(stat(store.c_str(), &before), 0);
        int fd = open(store.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(futimens(fd, times), 0);
        close(fd);
        break;
      }
      case 2: {  // the store copied over by another of the same size
        std::string copy = folder + "/copy.xml";
        std::string text = ReadFileText(store);
        size_t at = text.rfind("\"v");
        text.replace(at + 1, 4, fresh);
        WriteFileText(copy, text);
        chmod(copy.c_str(), 0600);
        ASSERT_EQ(rename(copy.c_str(), store.c_str()), 0);
        break;
      }
      default:  // nothing: the snapshot the last reading made is current
        break;
    }
    // Every other round lets the tick pass, so that the readings below may
    // make a snapshot; in the others the change is as recent as can be.
    if (round % 2 == 0) PassATick();
    // The first reading after an edit under the journal's records catches
    // up with it and says so in a warning; the second is the state.
    FullReadingGet(all);
    std::string expected = FullReadingGet(all);
    ASSERT_EQ(expected.compare(0, 2, "0 "), 0) << expected;
    EXPECT_EQ(ColdGet(all), expected) << "round " << round;
    std::string unread = ColdGet(all, true);
    if (unread.compare(0, 2, "0 ") == 0) {
      EXPECT_EQ(unread, expected) << "round " << round;
      fromSnapshot++;
    }
  }
  EXPECT_GT(fromSnapshot, 4);
}

TEST_F(StoreSnapshotTest, AnUntrustedSnapshotIsIgnoredAndReplaced) {
  std::vector<std::string> values = NumberedValues();
  WriteStore(values);
  const std::string query = Doc("<characteristic type=\"G1\"><parm-query name=\"S2\"/></characteristic>");
  const std::string real = "0 " + Doc("<characteristic type=\"G1\"><parm name=\"S2\" value=\"" + Value(7) +
                                      "\" datatype=\"string\"/></characteristic>");
  const std::string forgedAnswer =
      "0 " + Doc("<characteristic type=\"G1\"><parm name=\"S2\" value=\"forged\" datatype=\"string\"/>"
                 "</characteristic>");
  ASSERT_EQ(ColdGet(query), real);
  ASSERT_TRUE(FileExists(snapshot));
  // What a trusted snapshot is believed for: the forged one, private and
  // this user's, answers.
  WriteFileText(snapshot, ForgedSnapshot());
  chmod(snapshot.c_str(), 0600);
  ASSERT_EQ(ColdGet(query, true), forgedAnswer);

  std::string elsewhere = folder + "/elsewhere";
  struct Case {
    const char* what;
    std::function<void(const std::string& forged)> plant;
  };
  const Case cases[] = {
      {"readable by others", [&](const std::string& f) { WriteFileText(snapshot, f); chmod(snapshot.c_str(), 0644); }},
      {"writable by the group", [&](const std::string& f) { WriteFileText(snapshot, f); chmod(snapshot.c_str(), 0620); }},
      {"another user's",
       [&](const std::string& f) {
         WriteFileText(snapshot, f);
         chmod(snapshot.c_str(), 0600);
         ASSERT_EQ(chown(snapshot.c_str(), 65534, 65534), 0);
       }},
      {"a link",
       [&](const std::string& f) {
         WriteFileText(elsewhere, f);
         chmod(elsewhere.c_str(), 0600);
         ASSERT_EQ(symlink(elsewhere.c_str(), snapshot.c_str()), 0);
       }},
      {"a second name",
       [&](const std::string& f) {
         WriteFileText(elsewhere, f);
         chmod(elsewhere.c_str(), 0600);
         ASSERT_EQ(link(elsewhere.c_str(), snapshot.c_str()), 0);
       }},
      {"cut short", [&](const std::string& f) { WriteFileText(snapshot, f.substr(0, f.size() - 3)); chmod(snapshot.c_str(), 0600); }},
      {"a record damaged",
       [&](const std::string& f) {
         std::string bad = f;
         bad[bad.size() - 40] ^= 0x20;  // in the strings of the last records
         bad[kSnapshotHeaderSize + 7 * kSnapshotEntrySize + 9] ^= 0x01;  // G1/S2's key length
         WriteFileText(snapshot, bad);
         chmod(snapshot.c_str(), 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another user's" && geteuid() != 0) continue;  // needs root to give it away
    std::string forged = ForgedSnapshot();
    unlink(snapshot.c_str());
    unlink(elsewhere.c_str());
    c.plant(forged);
    EXPECT_EQ(ColdGet(query), real);
    // The reading that answered made the snapshot again, as its own file.
    struct stat status;
    ASSERT_EQ(lstat(snapshot.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(ColdGet(query, true), real);
    if (FileExists(elsewhere)) {
      EXPECT_EQ(ReadFileText(elsewhere), forged);  // a link's target is left alone
    }
  }
}

// The snapshot is written without a flush: a crash may leave it empty, cut
// at any length, or at its full length with zeros from any point on (its
// size was on disk, its blocks were not). Each is refused, the answer comes
// from the store, and that reading writes the snapshot again.
TEST_F(StoreSnapshotTest, ASnapshotACrashLeftTornOrZeroedIsRefusedAndMadeAgain) {
  std::vector<std::string> values = NumberedValues();
  WriteStore(values);
  const std::string all = AllQuery();
  const std::string real = ColdGet(all);
  ASSERT_TRUE(FileExists(snapshot));
  const std::string whole = ReadFileText(snapshot);
  ASSERT_EQ(ColdGet(all, true), real);  // the control: an intact snapshot answers
  const std::string journal = store + ".journal";
  auto plant = [&](const std::string& bytes) {
    WriteFileText(snapshot, bytes);
    ASSERT_EQ(chmod(snapshot.c_str(), 0600), 0);
  };
  auto answered = [&] {
    std::string answer;
    bool damaged = false;
    return AnswerFromStoreSnapshot(store, journal, all.c_str(), &answer, &damaged);
  };
  {
    std::string intact;
    bool damaged = false;
    ASSERT_TRUE(AnswerFromStoreSnapshot(store, journal, all.c_str(), &intact, &damaged));
    ASSERT_FALSE(damaged);
  }
  for (size_t length = 0; length < whole.size(); ++length) {
    plant(whole.substr(0, length));
    EXPECT_FALSE(answered()) << "cut to " << length;
    std::string zeroed = whole;
    std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(length), zeroed.end(), '\0');
    plant(zeroed);
    EXPECT_FALSE(answered()) << "zeros from " << length;
  }

  // Through cold processes: the answer is the store's, and the reading
  // leaves the snapshot as it was made before, which then answers alone.
  struct Case {
    std::string what;
    std::string bytes;
  };
  auto zerosFrom = [&](size_t at) {
    std::string bytes = whole;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), '\0');
    return bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", whole.substr(0, 1)},
      {"the header but one byte", whole.substr(0, kSnapshotHeaderSize - 1)},
      {"the header alone", whole.substr(0, kSnapshotHeaderSize)},
      {"the header and one record", whole.substr(0, kSnapshotHeaderSize + kSnapshotEntrySize)},
      {"half", whole.substr(0, whole.size() / 2)},
      {"all but the last byte", whole.substr(0, whole.size() - 1)},
      {"zeros throughout", zerosFrom(0)},
      {"zeros after the header", zerosFrom(kSnapshotHeaderSize)},
      {"zeros in the strings", zerosFrom(kSnapshotHeaderSize + kGroups * kSettings * kSnapshotEntrySize)},
      {"the last byte zero", zerosFrom(whole.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plant(c.bytes);
    EXPECT_EQ(ColdGet(all), real);
    EXPECT_EQ(ReadFileText(snapshot), whole);
    EXPECT_EQ(ColdGet(all, true), real);
  }
}

TEST_F(StoreSnapshotTest, AnotherStoresSnapshotIsNeverUsed) {
  std::vector<std::string> values = NumberedValues();
  WriteStore(values);
  const std::string all = AllQuery();
  std::string first = ColdGet(all);
  ASSERT_TRUE(FileExists(snapshot));
  // The folder copied whole, times kept, and the copy's store edited by
  // hand to another value of the same size: the snapshot beside it is the
  // original's.
  std::string copy = folder + "/copy";
  ASSERT_EQ(system(("mkdir -m 700 '" + copy + "' && cp -p '" + store + "' '" + snapshot + "' '" + copy + "/'").c_str()), 0);
  std::string copied = copy + "/settings.xml";
  std::string text = ReadFileText(copied);
  text.replace(text.find(Value(0)), 4, "w000");
  WriteFileText(copied, text);
  PassATick();
  ASSERT_EQ(setenv("QXAPI_STORE", copied.c_str(), 1), 0);
  std::string answer = ColdGet(all);
  EXPECT_NE(answer.find("w000"), std::string::npos) << answer;
  EXPECT_EQ(ColdGet(all, true).compare(0, 2, "0 "), 0);  // a snapshot of its own, made by that reading
  ASSERT_EQ(setenv("QXAPI_STORE", store.c_str(), 1), 0);
  EXPECT_EQ(ColdGet(all), first);
}

// After a power loss the journal's time stamps on disk may be older than
// its last acknowledged record: a snapshot from before the system started
// is never trusted, and the first reading makes one again.
TEST_F(StoreSnapshotTest, ASnapshotFromBeforeTheSystemStartedIsNotTrusted) {
  std::vector<std::string> values = NumberedValues();
  WriteStore(values);
  const std::string all = AllQuery();
  std::string first = ColdGet(all);
  ASSERT_TRUE(FileExists(snapshot));
  ASSERT_EQ(ColdGet(all, true).compare(0, 2, "0 "), 0);  // answered from the snapshot
  struct timespec now;
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
  QxTestSetSystemStartNs((int64_t(now.tv_sec) + 1) * 1000000000);
  std::string refused = ColdGet(all, true);
  EXPECT_NE(refused.compare(0, 2, "0 "), 0) << refused;
  PassATick();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(ColdGet(all), first);                          // a reading makes it again
  EXPECT_EQ(ColdGet(all, true).compare(0, 2, "0 "), 0);  // and the new one is trusted
}

TEST_F(StoreSnapshotTest, TheSchemaAloneIsDescribedWithoutReadingTheStore) {
  std::vector<std::string> values = NumberedValues();
  WriteStore(values);
  const std::string describe = Doc("<characteristic-query describe=\"true\"/>");
  const std::string one = Doc("<characteristic-query type=\"Network\" describe=\"true\" recursive=\"false\"/>");
  ASSERT_NE(ColdGet(describe, true).compare(0, 2, "0 "), 0);  // no snapshot yet: the store must be read
  std::string expected = FullReadingGet(describe);
  ColdGet(describe);  // a reading that makes the snapshot
  ASSERT_TRUE(FileExists(snapshot));
  EXPECT_EQ(ColdGet(describe, true), expected);
  EXPECT_EQ(ColdGet(one, true), FullReadingGet(one));
  // Anything that reads the store still does.
  EXPECT_NE(ColdGet(Doc("<characteristic-query describe=\"true\"/><characteristic-query type=\"G0\"/>"), true)
                .compare(0, 2, "0 "),
            0);
  // A store that changed since: read, and the snapshot made again.
  ASSERT_EQ(SetIn(Doc("<characteristic type=\"G0\"><parm name=\"S0\" value=\"next\"/></characteristic>")), "0");
  EXPECT_NE(ColdGet(describe, true).compare(0, 2, "0 "), 0);
  PassATick();
  EXPECT_EQ(ColdGet(describe), expected);
}

}  // namespace
