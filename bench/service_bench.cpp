// The settings service beside SQLite: a one-setting Get through KestroGetA
// against a prepared SELECT by key, a durable one-setting Set through
// KestroSetA against a durable one-row UPDATE (WAL, synchronous=FULL), and
// Get and Set on stores of 100 to 100,000 settings. The module runs against
// the real libqxapi.so with stores in a folder of the run (on disk, never a
// memory file system unless the folder is one), the same rows in each. A
// Set of 4,000 and of 40,000 settings at once, against one SQLite
// transaction of as many UPDATEs, shows that a Set costs what its size does.
//
//   service_bench [--dir DIR] [--tables FILE] [--quick] [benchmark flags]
//
// --quick uses the 100- and 1,000-setting stores only (the test run).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api/kestro_api.h"
#include "platform/qxapi.h"

namespace {

constexpr int kSettingsPerGroup = 100;
constexpr int kKeysPerRun = 256;  // keys cycled through, in random order

std::string folder = "service-bench";
std::map<std::string, double> microseconds;  // by benchmark name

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

std::string StorePath(int settings) { return folder + "/store-" + std::to_string(settings) + "/settings.xml"; }

// A store of the given size, laid out as a device's would be: groups of a
// hundred settings, one group a line of its own, tab-indented.
void WriteStore(int settings) {
  std::string path = StorePath(settings);
  mkdir(folder.c_str(), 0700);
  mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<wap-provisioningdoc>\n";
  for (int i = 0; i < settings; i += kSettingsPerGroup) {
    text += "\t<characteristic type=\"" + GroupName(i / kSettingsPerGroup) + "\">\n";
    for (int j = 0; j < kSettingsPerGroup && i + j < settings; ++j)
      text += "\t\t<parm name=\"" + SettingName(j) + "\" value=\"value-" + std::to_string(i + j) +
              "\" datatype=\"string\"/>\n";
    text += "\t</characteristic>\n";
  }
  text += "</wap-provisioningdoc>\n";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  unlink((path + ".lock").c_str());
  unlink((path + ".journal").c_str());
}

struct Key {
  std::string group;
  std::string setting;
};

std::vector<Key> RandomKeys(int settings) {
  std::mt19937 random(42);
  std::vector<Key> keys;
  for (int i = 0; i < kKeysPerRun; ++i) {
    int index = static_cast<int>(random() % static_cast<unsigned>(settings));
    keys.push_back({GroupName(index / kSettingsPerGroup), SettingName(index % kSettingsPerGroup)});
  }
  return keys;
}

std::string GetRequest(const Key& key) {
  return "<wap-provisioningdoc><characteristic type=\"" + key.group + "\"><parm-query name=\"" + key.setting +
         "\"/></characteristic></wap-provisioningdoc>";
}

std::string SetRequest(const Key& key, int value) {
  return "<wap-provisioningdoc><characteristic type=\"" + key.group + "\"><parm name=\"" + key.setting +
         "\" value=\"changed-" + std::to_string(value) + "\"/></characteristic></wap-provisioningdoc>";
}

void UseStore(int settings) {
  unsetenv("KESTRO_STORE");  // it would come first
  setenv("QXAPI_STORE", StorePath(settings).c_str(), 1);
}

void ServiceGet(benchmark::State& state) {
  int settings = static_cast<int>(state.range(0));
  WriteStore(settings);
  UseStore(settings);
  std::vector<std::string> requests;
  for (const Key& key : RandomKeys(settings)) requests.push_back(GetRequest(key));
  static char answer[4096];
  size_t next = 0;
  for (auto _ : state) {
    uint32_t length = sizeof answer;
    if (KestroGetA(requests[next].c_str(), answer, &length, 0) != 0) {
      state.SkipWithError(answer);
      break;
    }
    next = (next + 1) % requests.size();
  }
}

// Most Sets write one journal record and flush it once; when the journal is
// full the whole store is rewritten, and that share of the cost is in the
// time as well.
void ServiceSet(benchmark::State& state) {
  int settings = static_cast<int>(state.range(0));
  WriteStore(settings);
  UseStore(settings);
  std::vector<Key> keys = RandomKeys(settings);
  static char answer[4096];
  int value = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string request = SetRequest(keys[static_cast<size_t>(value) % keys.size()], value);
    ++value;
    state.ResumeTiming();
    uint32_t length = sizeof answer;
    if (KestroSetA(request.c_str(), answer, &length, 0) != 0) {
      state.SkipWithError(answer);
      break;
    }
  }
}

// Every setting of the store changed by one Set request (too large for the
// journal, so the store is written whole each time).
void ServiceLargeSet(benchmark::State& state) {
  int settings = static_cast<int>(state.range(0));
  WriteStore(settings);
  UseStore(settings);
  std::vector<std::string> requests;
  for (int round = 0; round < 2; ++round) {
    std::string request = "<wap-provisioningdoc>";
    for (int i = 0; i < settings; i += kSettingsPerGroup) {
      request += "<characteristic type=\"" + GroupName(i / kSettingsPerGroup) + "\">";
      for (int j = 0; j < kSettingsPerGroup && i + j < settings; ++j)
        request += "<parm name=\"" + SettingName(j) + "\" value=\"round-" + std::to_string(round) + "\"/>";
      request += "</characteristic>";
    }
    requests.push_back(request + "</wap-provisioningdoc>");
  }
  std::vector<char> answer(requests[0].size() + 4096);
  size_t next = 0;
  for (auto _ : state) {
    uint32_t length = static_cast<uint32_t>(answer.size());
    if (KestroSetA(requests[next].c_str(), answer.data(), &length, 0) != 0) {
      state.SkipWithError(answer.data());
      break;
    }
    next = 1 - next;
  }
}

// --- SQLite: the same rows, key "Group/Setting" ---

sqlite3* OpenDatabase(int settings) {
  std::string path = folder + "/sqlite-" + std::to_string(settings) + ".db";
  unlink(path.c_str());
  unlink((path + "-wal").c_str());
  unlink((path + "-shm").c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return nullptr;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL); BEGIN;", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO settings VALUES(?1, ?2)", -1, &insert, nullptr);
  for (int i = 0; i < settings; ++i) {
    std::string key = GroupName(i / kSettingsPerGroup) + "/" + SettingName(i % kSettingsPerGroup);
    std::string value = "value-" + std::to_string(i);
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  return db;
}

void SqliteGet(benchmark::State& state) {
  int settings = static_cast<int>(state.range(0));
  sqlite3* db = OpenDatabase(settings);
  sqlite3_stmt* select = nullptr;
  if (db == nullptr || sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = ?1", -1, &select, nullptr) != SQLITE_OK) {
    state.SkipWithError("sqlite setup failed");
    return;
  }
  std::vector<std::string> keys;
  for (const Key& key : RandomKeys(settings)) keys.push_back(key.group + "/" + key.setting);
  size_t next = 0;
  static char answer[4096];
  for (auto _ : state) {
    sqlite3_bind_text(select, 1, keys[next].c_str(), static_cast<int>(keys[next].size()), SQLITE_STATIC);
    if (sqlite3_step(select) != SQLITE_ROW) {
      state.SkipWithError("row missing");
      break;
    }
    // The caller gets the value as text in its own buffer, as KestroGetA does.
    const unsigned char* value = sqlite3_column_text(select, 0);
    snprintf(answer, sizeof answer, "%s", reinterpret_cast<const char*>(value));
    sqlite3_reset(select);
    next = (next + 1) % keys.size();
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
}

// The UPDATE of one row by key, or null.
sqlite3_stmt* PrepareUpdate(sqlite3* db) {
  sqlite3_stmt* update = nullptr;
  if (db == nullptr ||
      sqlite3_prepare_v2(db, "UPDATE settings SET value = ?1 WHERE key = ?2", -1, &update, nullptr) != SQLITE_OK)
    return nullptr;
  return update;
}

void SqliteSet(benchmark::State& state) {
  int settings = static_cast<int>(state.range(0));
  sqlite3* db = OpenDatabase(settings);
  sqlite3_stmt* update = PrepareUpdate(db);
  if (update == nullptr) {
    state.SkipWithError("sqlite setup failed");
    return;
  }
  std::vector<std::string> keys;
  for (const Key& key : RandomKeys(settings)) keys.push_back(key.group + "/" + key.setting);
  int value = 0;
  for (auto _ : state) {
    std::string text = "changed-" + std::to_string(value);
    const std::string& key = keys[static_cast<size_t>(value) % keys.size()];
    ++value;
    sqlite3_bind_text(update, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(update, 2, key.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(update) != SQLITE_DONE || sqlite3_changes(db) != 1) {
      state.SkipWithError("update failed");
      break;
    }
    sqlite3_reset(update);
  }
  sqlite3_finalize(update);
  sqlite3_close(db);
}

// Every row changed in one durable transaction.
void SqliteLargeSet(benchmark::State& state) {
  int settings = static_cast<int>(state.range(0));
  sqlite3* db = OpenDatabase(settings);
  sqlite3_stmt* update = PrepareUpdate(db);
  if (update == nullptr) {
    state.SkipWithError("sqlite setup failed");
    return;
  }
  std::vector<std::string> keys;
  for (int i = 0; i < settings; ++i) keys.push_back(GroupName(i / kSettingsPerGroup) + "/" + SettingName(i % kSettingsPerGroup));
  int round = 0;
  for (auto _ : state) {
    std::string text = "round-" + std::to_string(round++ % 2);
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    for (const std::string& key : keys) {
      sqlite3_bind_text(update, 1, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(update, 2, key.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(update) != SQLITE_DONE) state.SkipWithError("update failed");
      sqlite3_reset(update);
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(update);
  sqlite3_close(db);
}

struct CollectingReporter : benchmark::ConsoleReporter {
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions only the median is kept; without, the one run.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      std::string name = run.run_name.function_name + "/" + run.run_name.args;
      double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Aggregate || microseconds.count(name) == 0) microseconds[name] = seconds * 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

double Time(const std::string& name) {
  auto found = microseconds.find(name);
  return found != microseconds.end() ? found->second : -1;
}

std::string Format(const char* format, double value) {
  char text[64];
  snprintf(text, sizeof text, format, value);
  return text;
}

std::string Standing(bool met) { return met ? "met" : "**missed**"; }

std::string Tables(const std::vector<int>& sizes) {
  std::string out = "### Settings service against SQLite (1,000 settings)\n\n"
                    "KestroGetA and KestroSetA through the module and the real libqxapi.so, one setting each; "
                    "SQLite 3 with the same rows in an on-disk database (WAL; synchronous=FULL for the UPDATE), "
                    "a prepared statement by key. Speed ratio above 1: the service is faster.\n\n"
                    "| Operation | Kestro us | SQLite us | speed vs SQLite | target | standing |\n|---|---:|---:|---:|---:|---|\n";
  double get = Time("ServiceGet/1000"), sqlGet = Time("SqliteGet/1000");
  double set = Time("ServiceSet/1000"), sqlSet = Time("SqliteSet/1000");
  if (get > 0 && sqlGet > 0)
    out += "| Get one setting | " + Format("%.2f", get) + " | " + Format("%.2f", sqlGet) + " | " +
           Format("%.2f", sqlGet / get) + " | >= 1 | " + Standing(sqlGet / get >= 1) + " |\n";
  if (set > 0 && sqlSet > 0)
    out += "| Set one setting, durable | " + Format("%.1f", set) + " | " + Format("%.1f", sqlSet) + " | " +
           Format("%.2f", sqlSet / set) + " | >= 0.5 | " + Standing(sqlSet / set >= 0.5) + " |\n";
  out += "\n### Settings service by store size\n\nOne-setting Get and durable Set, keys in random order; "
         "groups of 100 settings.\n\n| Settings | Get us | Set us | SQLite Get us | SQLite Set us |\n"
         "|---:|---:|---:|---:|---:|\n";
  for (int size : sizes) {
    std::string arg = std::to_string(size);
    out += "| " + arg + " | " + Format("%.2f", Time("ServiceGet/" + arg)) + " | " +
           Format("%.1f", Time("ServiceSet/" + arg)) + " | " + Format("%.2f", Time("SqliteGet/" + arg)) + " | " +
           Format("%.1f", Time("SqliteSet/" + arg)) + " |\n";
  }
  double setSmall = Time("ServiceLargeSet/4000"), setLarge = Time("ServiceLargeSet/40000");
  if (setSmall > 0 && setLarge > 0) {
    out += "\n### One Set of many settings\n\nEvery setting of a store of that size changed by one Set request "
           "(written whole: too large for the journal), against one SQLite transaction of as many UPDATEs.\n\n"
           "| Settings | Kestro ms | SQLite ms |\n|---:|---:|---:|\n"
           "| 4000 | " + Format("%.1f", setSmall / 1000) + " | " + Format("%.1f", Time("SqliteLargeSet/4000") / 1000) + " |\n"
           "| 40000 | " + Format("%.1f", setLarge / 1000) + " | " + Format("%.1f", Time("SqliteLargeSet/40000") / 1000) + " |\n"
           "\n40,000 settings against 4,000: " + Format("%.1f", setLarge / setSmall) +
           "x the time (target: within 20x): " + Standing(setLarge / setSmall <= 20) + ".\n";
  }
  double small = Time("ServiceGet/" + std::to_string(sizes.front()));
  double large = Time("ServiceGet/" + std::to_string(sizes.back()));
  if (small > 0 && large > 0)
    out += "\nGet on " + std::to_string(sizes.back()) + " settings against " + std::to_string(sizes.front()) +
           ": " + Format("%.2f", large / small) + "x the time (target: within 2x): " + Standing(large / small <= 2) +
           ".\n";
  return out + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const char* tablesPath = nullptr;
  bool quick = false;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) folder = argv[++i];
    else if (strcmp(argv[i], "--tables") == 0 && i + 1 < argc) tablesPath = argv[++i];
    else if (strcmp(argv[i], "--quick") == 0) quick = true;
    else rest.push_back(argv[i]);
  }
  std::vector<int> sizes = quick ? std::vector<int>{100, 1000} : std::vector<int>{100, 1000, 10000, 100000};
  for (int size : sizes) {
    benchmark::RegisterBenchmark("ServiceGet", ServiceGet)->Arg(size)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("SqliteGet", SqliteGet)->Arg(size)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ServiceSet", ServiceSet)->Arg(size)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("SqliteSet", SqliteSet)->Arg(size)->Unit(benchmark::kMicrosecond);
  }
  for (int size : {4000, 40000}) {
    benchmark::RegisterBenchmark("ServiceLargeSet", ServiceLargeSet)->Arg(size)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SqliteLargeSet", SqliteLargeSet)->Arg(size)->Unit(benchmark::kMillisecond);
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::string tables = Tables(sizes);
  fputs(tables.c_str(), stdout);
  if (tablesPath != nullptr) {
    std::ofstream(tablesPath, std::ios::binary | std::ios::trunc) << tables;
  }
  return 0;
}
