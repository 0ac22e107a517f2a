// The settings service beside SQLite and LMDB, each row held against its
// floor. The module runs against the real libqxapi.so with stores in a folder
// of the run (on disk, never a memory file system unless the folder is one);
// SQLite and LMDB hold the same rows under the key "Group/Setting". Rows, at
// 100 to 100,000 settings:
//
//   Get          one setting: KestroGetA, a prepared SELECT, mdb_get, and
//                the floor, a hash map lookup
//   GetAfterSet  a Get right after a durable Set of another setting (the Set
//                not timed), beside the same Get right after an unrelated
//                flush (the floor's 4 KB pwrite + fdatasync of another file,
//                not timed) and the steady Get; SQLite's SELECT and LMDB's
//                mdb_get likewise after a write of their own, after the
//                unrelated flush (SQLite) and steady. The flush row tells
//                the Set's own work from what any read pays after its
//                thread slept in a flush (caches and TLB gone cold); the
//                user instructions of each Get are counted beside it when
//                the system allows perf_event_open
//   Set          one setting, durable: KestroSetA, a one-row UPDATE (WAL,
//                synchronous=FULL), a one-put LMDB commit, and the floor, one
//                4 KB pwrite + fdatasync on the same file system
//   Set100       a hundred settings in one request, one transaction, one
//                commit; the same floor
//   SetAll       every setting of a store of 4,000 and of 40,000 changed by
//                one request (too large for the journal: the store is
//                written whole), one transaction, one commit, which shows
//                that a Set costs what its size does
//   ColdStart    the program started cold for one setting: `kestro get G/S`
//                against `sqlite3 DB "select ..."` and `git config --file`,
//                all through one spawner (spawn.h)
//
// Every contender of a row runs in turn for five rounds (interleave.h); each
// row gives the minimum and the median per operation, and each target is a
// ratio of medians printed with whether it stands.
//
//   service_bench [--dir DIR] [--tables FILE] [--quick] [--slice SECONDS]
//                 [benchmark flags]
//
// --quick uses the 100- and 1,000-setting stores and a short slice (the test
// run); --slice is the time each contender gets per round (default 0.1 s).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api/kestro_api.h"
#include "bench/instruction_count.h"
#include "bench/interleave.h"
#include "bench/settings_peers.h"
#include "bench/spawn.h"
#include "platform/qxapi.h"

#ifndef KESTRO_PROGRAM
#define KESTRO_PROGRAM "kestro"
#endif

namespace {

constexpr int kSettingsPerGroup = 100;
constexpr int kKeysPerRun = 256;  // keys cycled through, in random order
constexpr int kRounds = 5;
constexpr int kManySettings = 100;

std::string folder = "service-bench";
double sliceSeconds = 0.1;

std::string GroupName(int group) {
  char name[32];
  snprintf(name, sizeof name, "Group%05d", group);
  return name;
}

std::string SettingName(int setting) {
  char name[32];
  snprintf(name, sizeof name, "Setting%03d", setting);
  return name;
}

struct Key {
  std::string group;
  std::string setting;
  std::string Joined() const { return group + "/" + setting; }
};

Key KeyAt(int index) { return {GroupName(index / kSettingsPerGroup), SettingName(index % kSettingsPerGroup)}; }
std::string ValueAt(int index) { return "value-" + std::to_string(index); }

std::vector<Setting> Rows(int settings) {
  std::vector<Setting> rows;
  rows.reserve(static_cast<size_t>(settings));
  for (int i = 0; i < settings; ++i) rows.push_back({KeyAt(i).Joined(), ValueAt(i)});
  return rows;
}

std::vector<Key> RandomKeys(int settings, unsigned seed = 42) {
  std::mt19937 random(seed);
  std::vector<Key> keys;
  for (int i = 0; i < kKeysPerRun; ++i) keys.push_back(KeyAt(static_cast<int>(random() % static_cast<unsigned>(settings))));
  return keys;
}

// kManySettings distinct settings (all of them when the store has fewer),
// sorted so that each group's lie together.
std::vector<int> ManyIndexes(int settings) {
  std::vector<int> all(static_cast<size_t>(settings));
  for (int i = 0; i < settings; ++i) all[static_cast<size_t>(i)] = i;
  std::shuffle(all.begin(), all.end(), std::mt19937(7));
  all.resize(std::min<size_t>(all.size(), kManySettings));
  std::sort(all.begin(), all.end());
  return all;
}

std::string StoreFolder(int settings) { return folder + "/store-" + std::to_string(settings); }
std::string StorePath(int settings) { return StoreFolder(settings) + "/settings.xml"; }

// A store of the given size, laid out as a device's would be: groups of a
// hundred settings, one group a line of its own, tab-indented.
void WriteStore(int settings) {
  std::string path = StorePath(settings);
  mkdir(folder.c_str(), 0700);
  mkdir(StoreFolder(settings).c_str(), 0700);
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<wap-provisioningdoc>\n";
  for (int i = 0; i < settings; i += kSettingsPerGroup) {
    text += "\t<characteristic type=\"" + GroupName(i / kSettingsPerGroup) + "\">\n";
    for (int j = 0; j < kSettingsPerGroup && i + j < settings; ++j)
      text += "\t\t<parm name=\"" + SettingName(j) + "\" value=\"" + ValueAt(i + j) + "\" datatype=\"string\"/>\n";
    text += "\t</characteristic>\n";
  }
  text += "</wap-provisioningdoc>\n";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  // Nothing of an earlier row's store stays beside the new one: its change
  // history would be read whole by every process that starts on a store
  // written by hand (no history-sequence on the root).
  for (const char* beside : {".lock", ".journal", ".history", ".rejects"}) unlink((path + beside).c_str());
}

// The same settings as git's configuration file: one section a group.
std::string WriteGitConfig(int settings) {
  std::string path = folder + "/git-" + std::to_string(settings) + ".config";
  std::string text;
  for (int i = 0; i < settings; i += kSettingsPerGroup) {
    text += "[" + GroupName(i / kSettingsPerGroup) + "]\n";
    for (int j = 0; j < kSettingsPerGroup && i + j < settings; ++j)
      text += "\t" + SettingName(j) + " = " + ValueAt(i + j) + "\n";
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

std::string GetRequest(const Key& key) {
  return "<wap-provisioningdoc><characteristic type=\"" + key.group + "\"><parm-query name=\"" + key.setting +
         "\"/></characteristic></wap-provisioningdoc>";
}

std::string SetRequest(const std::vector<int>& indexes, int value) {
  std::string request = "<wap-provisioningdoc>";
  std::string open;
  for (int index : indexes) {
    Key key = KeyAt(index);
    if (key.group != open) {
      if (!open.empty()) request += "</characteristic>";
      request += "<characteristic type=\"" + key.group + "\">";
      open = key.group;
    }
    request += "<parm name=\"" + key.setting + "\" value=\"changed-" + std::to_string(value) + "\"/>";
  }
  if (!open.empty()) request += "</characteristic>";
  return request + "</wap-provisioningdoc>";
}

int IndexOf(const Key& key) {
  return atoi(key.group.c_str() + 5) * kSettingsPerGroup + atoi(key.setting.c_str() + 7);
}

// Every store of one size, filled with the same rows, opened for one row of
// the benchmark and closed after it.
struct Stores {
  int settings = 0;
  SqliteSettings sqlite;
  LmdbSettings lmdb;
  MapSettings map;
  FlushFloor flush;
  std::vector<Key> keys;
  std::vector<std::string> getRequests;
  std::vector<std::string> sqlKeys;
  char answer[65536] = {};  // room for the answer to a hundred-setting Set
  size_t next = 0;
  int value = 0;

  bool Open(int size) {
    settings = size;
    WriteStore(size);
    setenv("QXAPI_STORE", StorePath(size).c_str(), 1);
    std::vector<Setting> rows = Rows(size);
    map.Open(rows);
    keys = RandomKeys(size);
    getRequests.clear();
    sqlKeys.clear();
    for (const Key& key : keys) {
      getRequests.push_back(GetRequest(key));
      sqlKeys.push_back(key.Joined());
    }
    std::string base = folder + "/peer-" + std::to_string(size);
    return sqlite.Open(base + ".db", rows) && lmdb.Open(base + ".lmdb", rows) && flush.Open(base + ".floor");
  }
  void Close() {
    sqlite.Close();
    lmdb.Close();
    flush.Close();
  }
  size_t Step() {
    size_t at = next;
    next = (next + 1) % keys.size();
    return at;
  }
  std::string NextValue() { return "changed-" + std::to_string(value++); }

  bool KestroGet(size_t at) {
    uint32_t length = sizeof answer;
    ResultCode result = KestroGetA(getRequests[at].c_str(), answer, &length, 0);
    if (result != 0) fprintf(stderr, "service_bench: KestroGetA answered 0x%08X: %.200s\n", static_cast<unsigned>(result), answer);
    return result == 0;
  }
  bool KestroSet(const std::string& request) {
    uint32_t length = sizeof answer;
    ResultCode result = KestroSetA(request.c_str(), answer, &length, 0);
    if (result != 0) fprintf(stderr, "service_bench: KestroSetA answered 0x%08X: %.200s\n", static_cast<unsigned>(result), answer);
    return result == 0;
  }
  bool KestroSetOne(size_t at) { return KestroSet(SetRequest({IndexOf(keys[at])}, value++)); }
};

// The seconds of the second operation only, the first one run untimed
// before it.
std::function<double(size_t)> SecondTimed(std::function<bool()> untimed, std::function<bool()> timed) {
  return [untimed, timed](size_t count) {
    double total = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!untimed()) return -1.0;
      auto start = std::chrono::steady_clock::now();
      if (!timed()) return -1.0;
      total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return total;
  };
}

struct RowResult {
  std::string row;
  int settings;
  std::vector<Contender> contenders;
  std::string failed;

  const Contender* Find(const std::string& name) const {
    for (const Contender& c : contenders) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
};

std::vector<RowResult> results;

// A row whose stores could not be made: failed, so that the run says so.
void SetupFailed(benchmark::State& state, const std::string& row, int settings) {
  results.push_back({row, settings, {}, "store setup"});
  state.SkipWithError("store setup failed");
}

void Measure(benchmark::State& state, const std::string& row, int settings, std::vector<Contender> contenders) {
  RowResult result{row, settings, std::move(contenders), {}};
  for (auto _ : state) {
    if (!RunInterleaved(result.contenders, sliceSeconds, kRounds, &result.failed)) {
      state.SkipWithError(("failed: " + result.failed).c_str());
      break;
    }
  }
  for (const Contender& c : result.contenders) state.counters[c.name + " us"] = c.Median() * 1e6;
  results.push_back(std::move(result));
}

void RowGet(benchmark::State& state) {
  int settings = static_cast<int>(state.range(0));
  Stores s;
  if (!s.Open(settings)) return SetupFailed(state, "Get", settings);
  Measure(state, "Get", settings,
          {{"Kestro KestroGetA", TimedLoop([&] { return s.KestroGet(s.Step()); })},
           {"SQLite SELECT", TimedLoop([&] { return s.sqlite.Get(s.sqlKeys[s.Step()], s.answer, sizeof s.answer); })},
           {"LMDB mdb_get", TimedLoop([&] { return s.lmdb.Get(s.sqlKeys[s.Step()], s.answer, sizeof s.answer); })},
           {"floor: hash map", TimedLoop([&] { return s.map.Get(s.sqlKeys[s.Step()], s.answer, sizeof s.answer); })}});
  s.Close();
}

// User instructions of a Get, counted once the interleaved rounds of its
// row are done: the median over instructionPairs operations of each kind.
struct InstructionRow {
  int settings;
  std::vector<std::pair<std::string, double>> perGet;  // -1: not counted
};

InstructionCounter instructions;  // opened in main; fd -1 when refused
int instructionPairs = 301;
std::vector<InstructionRow> instructionRows;

// The median count of timed's instructions, each run right after untimed
// (which is not counted); -1 when the counter is refused or an operation
// fails.
double InstructionsPerOp(const std::function<bool()>& untimed, const std::function<bool()>& timed) {
  if (instructions.fd < 0) return -1;
  std::vector<int64_t> counts;
  for (int i = 0; i < instructionPairs; ++i) {
    if (!untimed()) return -1;
    instructions.Reset();
    instructions.Resume();
    bool ok = timed();
    instructions.Pause();
    int64_t count = instructions.Read();
    if (!ok || count < 0) return -1;
    counts.push_back(count);
  }
  std::sort(counts.begin(), counts.end());
  return static_cast<double>(counts[counts.size() / 2]);
}

void RowGetAfterSet(benchmark::State& state) {
  int settings = static_cast<int>(state.range(0));
  Stores s;
  if (!s.Open(settings)) return SetupFailed(state, "GetAfterSet", settings);
  auto kestroSet = [&] { return s.KestroSetOne(s.Step()); };
  auto kestroGet = [&] { return s.KestroGet(s.Step()); };
  auto sqliteUpdate = [&] { return s.sqlite.Set(s.sqlKeys[s.Step()], s.NextValue()); };
  auto sqliteSelect = [&] { return s.sqlite.Get(s.sqlKeys[s.Step()], s.answer, sizeof s.answer); };
  auto unrelatedFlush = [&] { return s.flush.Write(); };
  auto nothing = [] { return true; };
  auto mapGet = [&] { return s.map.Get(s.sqlKeys[s.Step()], s.answer, sizeof s.answer); };
  Measure(state, "GetAfterSet", settings,
          {{"Kestro KestroGetA after a Set", SecondTimed(kestroSet, kestroGet)},
           {"Kestro KestroGetA after an unrelated flush", SecondTimed(unrelatedFlush, kestroGet)},
           {"Kestro KestroGetA, steady", TimedLoop(kestroGet)},
           {"SQLite SELECT after an UPDATE", SecondTimed(sqliteUpdate, sqliteSelect)},
           {"SQLite SELECT after an unrelated flush", SecondTimed(unrelatedFlush, sqliteSelect)},
           {"SQLite SELECT, steady", TimedLoop(sqliteSelect)},
           {"LMDB mdb_get after a commit",
            SecondTimed([&] { return s.lmdb.Set(s.sqlKeys[s.Step()], s.NextValue()); },
                        [&] { return s.lmdb.Get(s.sqlKeys[s.Step()], s.answer, sizeof s.answer); })},
           {"LMDB mdb_get, steady", TimedLoop([&] { return s.lmdb.Get(s.sqlKeys[s.Step()], s.answer, sizeof s.answer); })},
           {"floor: hash map after an assignment",
            SecondTimed(
                [&] {
                  s.map.Set(s.sqlKeys[s.Step()], s.NextValue());
                  return true;
                },
                [&] { return s.map.Get(s.sqlKeys[s.Step()], s.answer, sizeof s.answer); })},
           {"floor: hash map after an unrelated flush", SecondTimed(unrelatedFlush, mapGet)},
           {"floor: hash map, steady", TimedLoop(mapGet)}});
  instructionRows.push_back({settings,
                             {{"Kestro after a Set", InstructionsPerOp(kestroSet, kestroGet)},
                              {"Kestro after an unrelated flush", InstructionsPerOp(unrelatedFlush, kestroGet)},
                              {"Kestro steady", InstructionsPerOp(nothing, kestroGet)},
                              {"SQLite after an UPDATE", InstructionsPerOp(sqliteUpdate, sqliteSelect)},
                              {"SQLite steady", InstructionsPerOp(nothing, sqliteSelect)}}});
  s.Close();
}

void RowSet(benchmark::State& state) {
  int settings = static_cast<int>(state.range(0));
  Stores s;
  if (!s.Open(settings)) return SetupFailed(state, "Set", settings);
  // The request text is made outside the clock, as a caller holds it ready.
  std::string request;
  auto prepare = [&] {
    request = SetRequest({IndexOf(s.keys[s.Step()])}, s.value++);
    return true;
  };
  Measure(state, "Set", settings,
          {{"Kestro KestroSetA", SecondTimed(prepare, [&] { return s.KestroSet(request); })},
           {"SQLite UPDATE", TimedLoop([&] { return s.sqlite.Set(s.sqlKeys[s.Step()], s.NextValue()); })},
           {"LMDB put + commit", TimedLoop([&] { return s.lmdb.Set(s.sqlKeys[s.Step()], s.NextValue()); })},
           {"floor: 4 KB pwrite + fdatasync", TimedLoop([&] { return s.flush.Write(); })}});
  s.Close();
}

void RowSetMany(benchmark::State& state) {
  int settings = static_cast<int>(state.range(0));
  Stores s;
  if (!s.Open(settings)) return SetupFailed(state, "Set100", settings);
  std::vector<int> indexes = ManyIndexes(settings);
  std::string request;
  std::vector<Setting> changes;
  auto prepareKestro = [&] {
    request = SetRequest(indexes, s.value++);
    return true;
  };
  auto preparePeer = [&] {
    changes.clear();
    std::string value = s.NextValue();
    for (int index : indexes) changes.push_back({KeyAt(index).Joined(), value});
    return true;
  };
  Measure(state, "Set100", settings,
          {{"Kestro KestroSetA", SecondTimed(prepareKestro, [&] { return s.KestroSet(request); })},
           {"SQLite 100 UPDATEs, one transaction", SecondTimed(preparePeer, [&] { return s.sqlite.SetMany(changes); })},
           {"LMDB 100 puts, one commit", SecondTimed(preparePeer, [&] { return s.lmdb.SetMany(changes); })},
           {"floor: 4 KB pwrite + fdatasync", TimedLoop([&] { return s.flush.Write(); })}});
  s.Close();
}

void RowSetAll(benchmark::State& state) {
  int settings = static_cast<int>(state.range(0));
  Stores s;
  if (!s.Open(settings)) return SetupFailed(state, "SetAll", settings);
  // Two requests, each changing every setting, in turn; and their rows.
  std::vector<std::string> requests;
  std::vector<std::vector<Setting>> changes(2);
  for (int round = 0; round < 2; ++round) {
    std::string request = "<wap-provisioningdoc>";
    for (int i = 0; i < settings; i += kSettingsPerGroup) {
      request += "<characteristic type=\"" + GroupName(i / kSettingsPerGroup) + "\">";
      for (int j = 0; j < kSettingsPerGroup && i + j < settings; ++j)
        request += "<parm name=\"" + SettingName(j) + "\" value=\"round-" + std::to_string(round) + "\"/>";
      request += "</characteristic>";
    }
    requests.push_back(request + "</wap-provisioningdoc>");
    for (int i = 0; i < settings; ++i) changes[static_cast<size_t>(round)].push_back({KeyAt(i).Joined(), "round-" + std::to_string(round)});
  }
  std::vector<char> answer(requests[0].size() + 4096);
  size_t kestroNext = 0, sqliteNext = 0, lmdbNext = 0;
  Measure(state, "SetAll", settings,
          {{"Kestro KestroSetA",
            TimedLoop([&] {
              uint32_t length = static_cast<uint32_t>(answer.size());
              ResultCode result = KestroSetA(requests[kestroNext].c_str(), answer.data(), &length, 0);
              kestroNext = 1 - kestroNext;
              if (result != 0) fprintf(stderr, "service_bench: KestroSetA answered 0x%08X\n", static_cast<unsigned>(result));
              return result == 0;
            })},
           {"SQLite UPDATEs, one transaction",
            TimedLoop([&] {
              sqliteNext = 1 - sqliteNext;
              return s.sqlite.SetMany(changes[sqliteNext]);
            })},
           {"LMDB puts, one commit",
            TimedLoop([&] {
              lmdbNext = 1 - lmdbNext;
              return s.lmdb.SetMany(changes[lmdbNext]);
            })},
           {"floor: 4 KB pwrite + fdatasync", TimedLoop([&] { return s.flush.Write(); })}});
  s.Close();
}

void RowColdStart(benchmark::State& state) {
  int settings = static_cast<int>(state.range(0));
  Stores s;
  if (!s.Open(settings)) return SetupFailed(state, "ColdStart", settings);
  s.Close();
  int index = settings / 2 + 50 < settings ? settings / 2 + 50 : settings - 1;
  Key key = KeyAt(index);
  std::string dbPath = folder + "/peer-" + std::to_string(settings) + ".db";
  std::string gitPath = WriteGitConfig(settings);
  std::vector<std::string> store = {"QXAPI_STORE=" + StorePath(settings)};
  std::vector<std::string> kestro = {KESTRO_PROGRAM, "get", key.Joined()};
  std::vector<std::string> sqlite = {"sqlite3", dbPath, "select value from settings where key='" + key.Joined() + "'"};
  std::vector<std::string> git = {"git", "config", "--file", gitPath, key.group + "." + key.setting};
  // Each program must print the setting's value before anything is timed.
  struct Check {
    std::vector<std::string>* argv;
    std::string expected;
  };
  for (Check check : {Check{&kestro, key.Joined() + " = " + ValueAt(index) + "\n"},
                      Check{&sqlite, ValueAt(index) + "\n"}, Check{&git, ValueAt(index) + "\n"}}) {
    std::string printed;
    if (SpawnAndWait(*check.argv, store, &printed) < 0 || printed != check.expected) {
      fprintf(stderr, "service_bench: %s printed \"%s\", not \"%s\"\n", (*check.argv)[0].c_str(), printed.c_str(),
              check.expected.c_str());
      results.push_back({"ColdStart", settings, {}, (*check.argv)[0] + " printed something else"});
      return state.SkipWithError("a program did not print the setting");
    }
  }
  auto spawning = [&store](const std::vector<std::string>& argv) {
    return [argv, &store](size_t count) {
      double total = 0;
      for (size_t i = 0; i < count; ++i) {
        double seconds = SpawnAndWait(argv, store, nullptr);
        if (seconds < 0) return -1.0;
        total += seconds;
      }
      return total;
    };
  };
  Measure(state, "ColdStart", settings,
          {{"kestro get", spawning(kestro)}, {"sqlite3 DB \"select ...\"", spawning(sqlite)},
           {"git config --file", spawning(git)}});
}

// --- Tables ---

std::string Format(const char* format, double value) {
  char text[64];
  snprintf(text, sizeof text, format, value);
  return text;
}

const RowResult* FindRow(const std::string& row, int settings) {
  for (const RowResult& r : results) {
    if (r.row == row && r.settings == settings) return &r;
  }
  return nullptr;
}

std::string RowTables() {
  std::string out;
  const char* titles[][2] = {
      {"Get", "One-setting Get, keys in random order. Ratio: the contender's time over Kestro's (above 1: Kestro is "
              "faster)."},
      {"GetAfterSet", "A Get right after a durable Set of another setting; only the Get is timed. Beside it the "
                      "same Get right after an unrelated flush (a 4 KB pwrite + fdatasync of another file on the "
                      "same file system, not timed) and the steady Get, and the peers' reads likewise; the floor's "
                      "in-memory lookup too, so that what a flush costs the next lookup on this machine shows "
                      "apart from any store."},
      {"Set", "One setting changed, durably."},
      {"Set100", "A hundred settings changed in one request (one transaction, one commit), durably."},
      {"SetAll", "Every setting of the store changed by one request (one transaction, one commit), durably; "
                 "the service writes the store whole, the request being too large for its journal."},
      {"ColdStart", "The program started for one setting and waited for, its whole life timed."}};
  for (auto& title : titles) {
    out += std::string("### ") + title[0] + "\n\n" + title[1] +
           " Minimum and median of five interleaved rounds.\n\n"
           "| Settings | Contender | min us | median us | its median / Kestro's | its min / Kestro's |\n"
           "|---:|---|---:|---:|---:|---:|\n";
    for (const RowResult& r : results) {
      if (r.row != title[0]) continue;
      if (!r.failed.empty() || r.contenders.empty() || r.contenders.front().perOp.empty()) {
        out += "| " + std::to_string(r.settings) + " | failed: " + r.failed + " | | | | |\n";
        continue;
      }
      const Contender& kestro = r.contenders.front();
      for (const Contender& c : r.contenders) {
        out += "| " + std::to_string(r.settings) + " | " + c.name + " | " + Format("%.2f", c.Minimum() * 1e6) + " | " +
               Format("%.2f", c.Median() * 1e6) + " | " + Format("%.2f", c.Median() / kestro.Median()) + " | " +
               Format("%.2f", c.Minimum() / kestro.Minimum()) + " |\n";
      }
    }
    out += "\n";
  }
  return out;
}

// The user instructions of each kind of Get, from perf_event_open; "n/a"
// where the system refused the counter.
std::string InstructionTable() {
  if (instructionRows.empty()) return "";
  std::string out = "### Instructions of a Get\n\nUser-space instructions of one Get (the median of " +
                    std::to_string(instructionPairs) +
                    "), counted by the processor after the rows above; the write before it is not counted. Equal "
                    "counts after a Set and steady mean that the Set left the Get no work of its own.";
  if (instructions.fd < 0)
    out += std::string(" Not counted in this run (n/a): perf_event_open refused the counter (") +
           strerror(instructions.refused) +
           (instructions.refused == ENOENT ? ": no hardware counter here, as in a virtual machine without one" : "") +
           ").";
  out += "\n\n| Settings |";
  std::string rule = "|---:|";
  for (const auto& column : instructionRows.front().perGet) {
    out += " " + column.first + " |";
    rule += "---:|";
  }
  out += "\n" + rule + "\n";
  for (const InstructionRow& r : instructionRows) {
    out += "| " + std::to_string(r.settings) + " |";
    for (const auto& column : r.perGet)
      out += " " + (column.second < 0 ? std::string("n/a") : Format("%.0f", column.second)) + " |";
    out += "\n";
  }
  return out + "\n";
}

// A target: the named contender's median over the first contender's (the
// service's) must be at least atLeast.
struct Target {
  const char* row;
  int settings;  // 0: every size measured
  const char* against;
  double atLeast;
  const char* what;
};

const Target kTargets[] = {
    {"Get", 1000, "SQLite SELECT", 3.0, "Get on 1,000 settings at least 3x SQLite"},
    {"Get", 100000, "SQLite SELECT", 2.0, "Get on 100,000 settings at least 2x SQLite"},
    {"GetAfterSet", 0, "Kestro KestroGetA, steady", 0.5, "Get after a Set within 2x of a steady Get"},
    {"Set", 100000, "SQLite UPDATE", 1.0, "Set on 100,000 settings at least 1.0x SQLite"},
    {"ColdStart", 100000, "sqlite3 DB \"select ...\"", 0.5,
     "`kestro get` cold on 100,000 settings within 2x of `sqlite3`"},
};

// Not a target: how many times one contender's time another's is, printed
// beside the targets of its row so that a reader can tell what a ratio is
// made of.
struct Factor {
  const char* row;
  const char* slower;
  const char* faster;
  const char* what;
};

const Factor kFactors[] = {
    {"GetAfterSet", "Kestro KestroGetA after a Set", "Kestro KestroGetA after an unrelated flush",
     "Not a target: Get after a Set / Get after an unrelated flush (the Set's own part)"},
    {"GetAfterSet", "Kestro KestroGetA after an unrelated flush", "Kestro KestroGetA, steady",
     "Not a target: Get after an unrelated flush / steady Get (the machine's part)"},
    {"GetAfterSet", "SQLite SELECT after an UPDATE", "SQLite SELECT, steady",
     "Not a target: SQLite's SELECT after an UPDATE / its steady SELECT"},
    {"GetAfterSet", "SQLite SELECT after an unrelated flush", "SQLite SELECT, steady",
     "Not a target: SQLite's SELECT after an unrelated flush / its steady SELECT"},
    {"GetAfterSet", "LMDB mdb_get after a commit", "LMDB mdb_get, steady",
     "Not a target: LMDB's mdb_get after a commit / its steady mdb_get"},
    {"GetAfterSet", "floor: hash map after an unrelated flush", "floor: hash map, steady",
     "Not a target: the floor's lookup after an unrelated flush / its steady lookup"},
};

std::string FactorRows(const std::string& row) {
  std::string out;
  for (const Factor& factor : kFactors) {
    if (factor.row != row) continue;
    for (const RowResult& r : results) {
      if (r.row != row || !r.failed.empty()) continue;
      const Contender* slower = r.Find(factor.slower);
      const Contender* faster = r.Find(factor.faster);
      if (slower == nullptr || faster == nullptr || slower->perOp.empty() || faster->perOp.empty()) continue;
      out += std::string("| ") + factor.what + " | " + std::to_string(r.settings) + " | " +
             Format("%.2fx the time", slower->Median() / faster->Median()) + " | " +
             Format("%.2fx the time", slower->Minimum() / faster->Minimum()) + " | not a target | measured |\n";
    }
  }
  return out;
}

std::string TargetTable() {
  std::string out = "### Service targets\n\nSpeed ratio of medians (the peer's time over Kestro's) from the rows "
                    "above, the ratio of minimums beside it.\n\n"
                    "| Target | Settings | ratio (medians) | ratio (minimums) | needed | standing |\n"
                    "|---|---:|---:|---:|---:|---|\n";
  size_t targets = sizeof kTargets / sizeof kTargets[0];
  for (size_t t = 0; t < targets; ++t) {
    const Target& target = kTargets[t];
    for (const RowResult& r : results) {
      if (r.row != target.row || (target.settings != 0 && r.settings != target.settings)) continue;
      const Contender* peer = r.Find(target.against);
      if (!r.failed.empty() || peer == nullptr || peer->perOp.empty()) continue;
      const Contender& kestro = r.contenders.front();
      double ratio = peer->Median() / kestro.Median();
      out += std::string("| ") + target.what + " | " + std::to_string(r.settings) + " | " + Format("%.2f", ratio) +
             " | " + Format("%.2f", peer->Minimum() / kestro.Minimum()) + " | " + Format(">= %.1f", target.atLeast) +
             " | " + (ratio >= target.atLeast ? "stands" : "**does not stand**") + " |\n";
    }
    // The factors of a row follow its last target.
    if (t + 1 == targets || strcmp(kTargets[t + 1].row, target.row) != 0) out += FactorRows(target.row);
  }
  // Across two rows: a Set of every setting grows with the store no faster
  // than its size, with room for the store's own writing.
  const RowResult* small = FindRow("SetAll", 4000);
  const RowResult* large = FindRow("SetAll", 40000);
  if (small != nullptr && large != nullptr && small->failed.empty() && large->failed.empty() &&
      !small->contenders.empty() && !large->contenders.empty()) {
    const Contender& a = small->contenders.front();
    const Contender& b = large->contenders.front();
    double times = b.Median() / a.Median();
    out += "| A Set of every setting on 40,000 settings within 20x the time of one on 4,000 | 40000 | " +
           Format("%.2f", times) + "x the time | " + Format("%.2f", b.Minimum() / a.Minimum()) +
           "x the time | <= 20x | " + (times <= 20 ? "stands" : "**does not stand**") + " |\n";
  }
  return out + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const char* tablesPath = nullptr;
  bool quick = false;
  std::vector<char*> rest = {argv[0]};
  instructions.Open();
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) folder = argv[++i];
    else if (strcmp(argv[i], "--tables") == 0 && i + 1 < argc) tablesPath = argv[++i];
    else if (strcmp(argv[i], "--slice") == 0 && i + 1 < argc) sliceSeconds = atof(argv[++i]);
    else if (strcmp(argv[i], "--quick") == 0) {
      quick = true;
      sliceSeconds = 0.0005;
      instructionPairs = 11;
    } else rest.push_back(argv[i]);
  }
  std::vector<int> sizes = quick ? std::vector<int>{100, 1000} : std::vector<int>{100, 1000, 10000, 100000};
  std::vector<int> coldSizes = quick ? std::vector<int>{100, 1000} : std::vector<int>{1000, 100000};
  for (auto row : {std::make_pair("Get", RowGet), std::make_pair("GetAfterSet", RowGetAfterSet),
                   std::make_pair("Set", RowSet), std::make_pair("Set100", RowSetMany)}) {
    for (int size : sizes)
      benchmark::RegisterBenchmark(row.first, row.second)->Arg(size)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMicrosecond);
  }
  for (int size : {4000, 40000})
    benchmark::RegisterBenchmark("SetAll", RowSetAll)->Arg(size)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
  for (int size : coldSizes)
    benchmark::RegisterBenchmark("ColdStart", RowColdStart)->Arg(size)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  std::string tables = "## Settings service against SQLite and LMDB\n\n" + RowTables() + InstructionTable() + TargetTable();
  fputs(tables.c_str(), stdout);
  if (tablesPath != nullptr) std::ofstream(tablesPath, std::ios::binary | std::ios::trunc) << tables;
  instructions.Close();
  bool failed = false;
  for (const RowResult& r : results) failed = failed || !r.failed.empty();
  return failed ? 1 : 0;
}
