// The store path memo against the plain lookup: after every kind of change
// to the environment (a value replaced, a variable added or removed, a
// putenv string changed in place, a table of the program's own), the memo
// gives what ResolveStorePath gives at that moment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "service/store_file.h"
#include "service/store_path_memo.h"

extern "C" char** environ;

namespace {

class StorePathMemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = getenv(name);
      saved.emplace_back(name, value != nullptr ? value : "");
      unsetenv(name);
    }
  }
  void TearDown() override {
    // The C library's own table, as it was when the test put its own in
    // place: nothing has been set since, so it is still the library's.
    if (libraryTable != nullptr) environ = libraryTable;
    unsetenv("KESTRO_UNRELATED");
    for (const auto& entry : saved) {
      if (entry.second.empty()) unsetenv(entry.first.c_str());
      else setenv(entry.first.c_str(), entry.second.c_str(), 1);
    }
  }
  static constexpr const char* kNames[] = {"KESTRO_STORE", "QXAPI_STORE", "XDG_STATE_HOME", "HOME"};
  std::vector<std::pair<std::string, std::string>> saved;
  static char** libraryTable;
};

char** StorePathMemoTest::libraryTable = nullptr;

TEST_F(StorePathMemoTest, EveryChangeOfTheEnvironmentIsSeenAtTheNextResolve) {
  static char putString[] = "QXAPI_STORE=/put/one.xml";
  static char ownEntry[] = "KESTRO_STORE=/own/table.xml";
  static char* ownTable[] = {ownEntry, nullptr};
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step kSteps[] = {
      {"HOME only", [] { setenv("HOME", "/home/a", 1); }},
      {"an absolute XDG_STATE_HOME", [] { setenv("XDG_STATE_HOME", "/state", 1); }},
      {"a relative XDG_STATE_HOME", [] { setenv("XDG_STATE_HOME", "state", 1); }},
      {"QXAPI_STORE added", [] { setenv("QXAPI_STORE", "/q/one.xml", 1); }},
      {"QXAPI_STORE replaced", [] { setenv("QXAPI_STORE", "/q/two.xml", 1); }},
      {"the same value set again", [] { setenv("QXAPI_STORE", "/q/two.xml", 1); }},
      {"KESTRO_STORE added", [] { setenv("KESTRO_STORE", "/k/one.xml", 1); }},
      {"KESTRO_STORE emptied", [] { setenv("KESTRO_STORE", "", 1); }},
      {"KESTRO_STORE removed", [] { unsetenv("KESTRO_STORE"); }},
      {"another variable added", [] { setenv("KESTRO_UNRELATED", "x", 1); }},
      {"QXAPI_STORE put", [] { putenv(putString); }},
      {"the put string changed in place", [] { memcpy(putString + 18, "two", 3); }},
      {"QXAPI_STORE removed", [] { unsetenv("QXAPI_STORE"); }},
      {"a table of the program's own", [] {
         libraryTable = environ;
         environ = ownTable;
       }},
      {"its entry changed in place", [] { memcpy(ownEntry + 18, "tabla", 5); }},
      {"HOME empty, nothing else", [] {
         static char emptyHome[] = "HOME=";
         static char* table[] = {emptyHome, nullptr};
         environ = table;
       }},
  };
  StorePathMemo memo;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (int again = 0; again < 2; ++again) {  // the change, then the memo of it
      std::string plain;
      std::string memoized = "unset";
      bool plainFound = ResolveStorePath(&plain);
      ASSERT_EQ(memo.Resolve(&memoized), plainFound);
      if (plainFound) {
        EXPECT_EQ(memoized, plain);
      }
    }
  }
}

}  // namespace
