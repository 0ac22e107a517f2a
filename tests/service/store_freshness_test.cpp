// How soon a process sees an edit by hand of its store: the rule on its own
// (a Get trusts a checked identity for kIdentityRecheckMilliseconds; an
// identity read within its file's time-stamp tick is racy until the tick has
// passed), and the service following it with real files: an edit is seen by
// a Get within the bound, whatever the editor keeps of size and times, and by
// a Set at once, so that no Set writes the cache over it.
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "service/store_freshness.h"
#include "tests/service/service_fixture.h"

namespace {

using ::testing::HasSubstr;

constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;

StoreFileIdentity IdentityAt(int64_t modifiedNs, int64_t changedNs) {
  return {true, 1, 2, 3, modifiedNs, changedNs};
}

TEST(StoreFreshnessRule, AChecksIdentityIsTrustedForTheBoundOnly) {
  const int64_t t = 1000 * kSecond + 123456;  // a fine time stamp
  StoreFreshness freshness;
  EXPECT_FALSE(freshness.Trusted(5 * kMs)) << "never checked";
  freshness.Noted(IdentityAt(t, t), t + kFineStampNs, 7 * kSecond);
  EXPECT_FALSE(freshness.racy);
  EXPECT_TRUE(freshness.Trusted(7 * kSecond));
  EXPECT_TRUE(freshness.Trusted(7 * kSecond + kIdentityRecheckMilliseconds * kMs - 1));
  EXPECT_FALSE(freshness.Trusted(7 * kSecond + kIdentityRecheckMilliseconds * kMs));
  EXPECT_FALSE(freshness.Trusted(7 * kSecond - 1)) << "a clock that went back trusts nothing";
  freshness.Checked(9 * kSecond);
  EXPECT_TRUE(freshness.Trusted(9 * kSecond + 1));
  freshness.Forget();
  EXPECT_FALSE(freshness.Trusted(9 * kSecond + 1));
}

// Read in the tick of the last change, of either time: racy, never trusted
// without a look, until the tick has passed. Whole-second times give the
// coarse tick.
TEST(StoreFreshnessRule, AnIdentityReadWithinItsTickIsRacyUntilTheTickHasPassed) {
  struct Case {
    const char* what;
    int64_t modified, changed, readAt;
    bool racy;
    int64_t tickPassesAt;
  };
  const int64_t t = 2000 * kSecond + 5 * kMs;
  const int64_t whole = 3000 * kSecond;
  const Case cases[] = {
      {"modified just before the read", t, t - kSecond, t + 1 * kMs, true, t + kFineStampNs},
      {"changed (a chmod) just before the read", t - kSecond, t, t + 19 * kMs, true, t + kFineStampNs},
      {"modified a tick before the read", t, t, t + kFineStampNs, false, 0},
      {"whole seconds, read a second later", whole, whole, whole + kSecond, true, whole + kCoarseStampNs},
      {"whole seconds, read two seconds later", whole, whole, whole + kCoarseStampNs, false, 0},
      {"modified after the read began", t, t, t - 3 * kMs, true, t + kFineStampNs},
  };
  for (const Case& c : cases) {
    StoreFreshness freshness;
    StoreFileIdentity identity = IdentityAt(c.modified, c.changed);
    freshness.Noted(identity, c.readAt, 50 * kSecond);
    EXPECT_EQ(freshness.racy, c.racy) << c.what;
    EXPECT_EQ(freshness.Trusted(50 * kSecond), !c.racy) << c.what;
    if (!c.racy) continue;
    EXPECT_FALSE(freshness.TickPassed(identity, c.tickPassesAt - 1)) << c.what;
    EXPECT_TRUE(freshness.TickPassed(identity, c.tickPassesAt)) << c.what;
  }
  StoreFreshness none;
  none.Noted(StoreFileIdentity{}, t, 50 * kSecond);
  EXPECT_FALSE(none.racy) << "no file, nothing to edit in place";
}

class StoreFreshnessTest : public ServiceTest {
 protected:
  static std::string StoreWith(const std::string& value) {
    return "<?xml version=\"1.0\"?>\n<wap-provisioningdoc>\n\t<characteristic type=\"Hand\">\n"
           "\t\t<parm name=\"V\" value=\"" + value + "\" datatype=\"string\"/>\n"
           "\t</characteristic>\n</wap-provisioningdoc>\n";
  }
  static std::string ValueSeen() {
    Reply get = Get(Doc("<characteristic type=\"Hand\"><parm-query name=\"V\"/></characteristic>"));
    EXPECT_EQ(get.result, QxResultOk) << get.answer;
    size_t at = get.answer.find("value=\"");
    return at == std::string::npos ? get.answer : get.answer.substr(at + 7, get.answer.find('"', at + 7) - at - 7);
  }
  // Gets until the value shows, for at most the bound and a second for a
  // loaded machine: the milliseconds it took, or -1 when it never showed.
  static int64_t MillisecondsUntilSeen(const std::string& value) {
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    while (elapsed() <= kIdentityRecheckMilliseconds + 1000) {
      if (ValueSeen() == value) return elapsed();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
  }
  // A store read well after it was written, so that its identity is not
  // racy: from then on Gets trust it between looks.
  void SettledStore(const std::string& value) {
    WriteFileText(store, StoreWith(value));
    std::this_thread::sleep_for(std::chrono::milliseconds(kFineStampNs / kMs + 10));
    ASSERT_GE(MillisecondsUntilSeen(value), 0);
  }
};

TEST_F(StoreFreshnessTest, AnEditByHandIsSeenWithinTheBound) {
  SettledStore("before");
  // An editor that writes a new file and renames it into place.
  const std::string edited = store + ".edit";
  WriteFileText(edited, StoreWith("renamed"));
  ASSERT_EQ(rename(edited.c_str(), store.c_str()), 0);
  int64_t took = MillisecondsUntilSeen("renamed");
  EXPECT_GE(took, 0) << "never seen";
  EXPECT_LE(took, kIdentityRecheckMilliseconds + 1000);
  // One that writes the same number of bytes in place, and puts the
  // modification time back as it was.
  SettledStore("before");
  struct stat before;
  ASSERT_EQ(stat(store.c_str(), &before), 0);
  WriteFileText(store, StoreWith("inplac"));
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, store.c_str(), times, 0), 0);
  took = MillisecondsUntilSeen("inplac");
  EXPECT_GE(took, 0) << "never seen";
}

// Edited in the same moment as it was read: the identity may not change at
// all (same size, same times within the tick); the bytes show the edit
// once the tick has passed.
TEST_F(StoreFreshnessTest, AnEditInTheTickOfTheReadingIsSeen) {
  for (int round = 0; round < 5; ++round) {
    const std::string first = "one" + std::to_string(round);
    const std::string second = "two" + std::to_string(round);
    WriteFileText(store, StoreWith(first));
    ASSERT_EQ(ValueSeen(), first);
    WriteFileText(store, StoreWith(second));  // in place, the same size
    EXPECT_GE(MillisecondsUntilSeen(second), 0) << "round " << round;
  }
}

// A Set looks at the file every time, under the lock: it is made on the
// edited store, and the edit is not written over.
TEST_F(StoreFreshnessTest, ASetRightAfterAnEditByHandKeepsTheEdit) {
  SettledStore("before");
  ASSERT_EQ(ValueSeen(), "before");  // a Get that trusts what it read
  const std::string edited = store + ".edit";
  WriteFileText(edited, StoreWith("edited"));
  ASSERT_EQ(rename(edited.c_str(), store.c_str()), 0);
  Reply set = Set(Doc("<characteristic type=\"Hand\"><parm name=\"W\" value=\"new\"/></characteristic>"));
  ASSERT_EQ(set.result, QxResultOk) << set.answer;
  EXPECT_EQ(ValueSeen(), "edited");
  Reply all = Get(Doc("<characteristic-query type=\"Hand\"/>"));
  EXPECT_THAT(all.answer, HasSubstr("name=\"W\" value=\"new\""));
}

// The lock file under a Get that trusts its cache: cut short, it is found at
// the next Get (its size is looked at every time, so the mapped counter is
// never read past the file's end); removed or replaced, its counter is no
// longer the other writers', and another process's Set is seen within the
// bound, as an edit by hand is.
TEST_F(StoreFreshnessTest, ALockFileCutShortOrRemovedUnderATrustingGetIsSeen) {
  const std::string lockPath = store + ".lock";
  auto setInAnotherProcess = [&](const std::string& value) {
    std::string outcome = InChild([&]() -> std::string {
      Reply set = Set(Doc("<characteristic type=\"Hand\"><parm name=\"V\" value=\"" + value + "\"/></characteristic>"));
      return set.result == QxResultOk ? "ok" : set.answer;
    });
    ASSERT_EQ(outcome, "ok");
  };
  struct Event {
    const char* what;
    std::function<int()> done;
  };
  const Event kEvents[] = {
      {"cut short", [&] { return truncate(lockPath.c_str(), 0); }},
      {"removed", [&] { return unlink(lockPath.c_str()); }},
      {"replaced", [&] {
         WriteFileText(lockPath + ".new", "");
         chmod((lockPath + ".new").c_str(), 0600);
         return rename((lockPath + ".new").c_str(), lockPath.c_str());
       }},
  };
  SettledStore("before");
  std::string seen = "before";
  int round = 0;
  for (const Event& event : kEvents) {
    SCOPED_TRACE(event.what);
    // Read again after the files' tick, so that the Gets from here on
    // trust what they read.
    std::this_thread::sleep_for(std::chrono::milliseconds(kFineStampNs / kMs + 10));
    WaitOutTheRecheckBound();
    ASSERT_EQ(ValueSeen(), seen);
    ASSERT_EQ(event.done(), 0);
    EXPECT_EQ(ValueSeen(), seen);  // no signal, the same answer
    seen = "after" + std::to_string(round++);
    setInAnotherProcess(seen);
    int64_t took = MillisecondsUntilSeen(seen);
    EXPECT_GE(took, 0) << "never seen";
    EXPECT_LE(took, kIdentityRecheckMilliseconds + 1000);
  }
}

}  // namespace
