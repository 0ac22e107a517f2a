// Many processes on one store: the settings service beside SQLite (WAL,
// synchronous=FULL, one connection per process) and the floor (one file per
// process, one 4 KB pwrite + fdatasync a write; a hash map a read), each
// process started and stopped by this program. Rows, on 1,000 settings:
//
//   Writers 1, 4, 8   that many processes, each setting a setting of its own
//                     as fast as it can; Sets/s of all of them together
//   Readers 0, 1      eight processes reading random settings, beside no
//                     writer or one; Gets/s of all readers, and the writer's
//                     Sets/s
//
// A round starts every process of a row for one system, lets them all begin
// at once, stops them after the slice and adds up what they did; the systems
// take their rounds in turn (A B C A B C ...: the disk's flush latency drifts
// within minutes), and so do the rows (every row's round 1, then every row's
// round 2, ...: a target that sets one row against another compares rounds
// of the same minutes), five rounds each, and a row gives the median and the
// best of them. Each round starts from a store and a database made anew. On a machine with fewer cores than a row asks for, as many
// processes as there are cores (the readers' rows: one fewer reader than
// cores, in both, so that the writer has a core of its own); the core count
// stands beside every row.
//
//   processes_bench [--dir DIR] [--tables FILE] [--quick] [--slice SECONDS] [--rows LIST]
//                   [--kestro-only]
//
// --quick: a short slice and two rounds (the test run); --slice: each
// round's length (default 1 s); --rows: only the rows of LIST, numbers from
// 0 (Writers 1, 4, 8, Readers 0, 1) separated by commas, e.g. 0,3,4 for the
// readers' targets; --kestro-only: no peer rounds (for a profiler).
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/kestro_api.h"
#include "bench/settings_peers.h"

namespace {

constexpr int kSettings = 1000;
constexpr int kSettingsPerGroup = 100;

std::string folder = "processes-bench";
double sliceSeconds = 1.0;
int rounds = 5;
int cores = 1;
int systems = 3;  // 1 with --kestro-only

std::string KeyGroup(int index) {
  char name[32];
  snprintf(name, sizeof name, "Group%05d", index / kSettingsPerGroup);
  return name;
}

std::string KeySetting(int index) {
  char name[32];
  snprintf(name, sizeof name, "Setting%03d", index % kSettingsPerGroup);
  return name;
}

std::string KestroStore() { return folder + "/store/settings.xml"; }
std::string SqlitePath() { return folder + "/peer.db"; }

// The store and the peer's database with the same 1,000 settings.
bool MakeStores() {
  mkdir(folder.c_str(), 0700);
  mkdir((folder + "/store").c_str(), 0700);
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<wap-provisioningdoc>\n";
  std::vector<Setting> rows;
  for (int i = 0; i < kSettings; i += kSettingsPerGroup) {
    text += "\t<characteristic type=\"" + KeyGroup(i) + "\">\n";
    for (int j = i; j < i + kSettingsPerGroup && j < kSettings; ++j) {
      std::string value = "value-" + std::to_string(j);
      text += "\t\t<parm name=\"" + KeySetting(j) + "\" value=\"" + value + "\" datatype=\"string\"/>\n";
      rows.push_back({KeyGroup(j) + "/" + KeySetting(j), value});
    }
    text += "\t</characteristic>\n";
  }
  text += "</wap-provisioningdoc>\n";
  std::string store = KestroStore();
  for (const char* suffix : {".lock", ".journal", ".rejects"}) unlink((store + suffix).c_str());
  std::ofstream(store, std::ios::binary | std::ios::trunc) << text;
  SqliteSettings sqlite;
  bool made = sqlite.Open(SqlitePath(), rows);
  sqlite.Close();
  return made;
}

enum SystemKind { SystemKestro, SystemSqlite, SystemFloor };
const char* const kSystemNames[] = {"Kestro", "SQLite WAL+FULL", "floor"};

// What one process of a round does: its connection, and one operation.
struct Worker {
  SystemKind system;
  bool writes;
  int index;  // the writer's own setting, or the reader's seed
  SqliteSettings sqlite;
  MapSettings map;
  FlushFloor flush;
  std::vector<int> keys;
  size_t next = 0;
  uint64_t value = 0;
  char answer[4096] = {};

  bool Open() {
    std::mt19937 random(static_cast<unsigned>(index) * 7919u + 1);
    for (int i = 0; i < 256; ++i) keys.push_back(static_cast<int>(random() % kSettings));
    switch (system) {
      case SystemKestro:
        setenv("QXAPI_STORE", KestroStore().c_str(), 1);
        return Operation(false);
      case SystemSqlite:
        return sqlite.Attach(SqlitePath());
      case SystemFloor:
        if (writes) return flush.Open(folder + "/floor-" + std::to_string(index));
        for (int i = 0; i < kSettings; ++i) map.values[KeyGroup(i) + "/" + KeySetting(i)] = "value";
        return true;
    }
    return false;
  }

  // A write when writes, else a read; warming: a read also for a writer.
  bool Operation(bool timed = true) {
    bool write = writes && timed;
    int key = write ? index : keys[next++ % keys.size()];
    std::string joined = KeyGroup(key) + "/" + KeySetting(key);
    std::string newValue = "changed-" + std::to_string(index) + "-" + std::to_string(value++);
    switch (system) {
      case SystemKestro: {
        std::string request = "<wap-provisioningdoc><characteristic type=\"" + KeyGroup(key) + "\">" +
                              (write ? "<parm name=\"" + KeySetting(key) + "\" value=\"" + newValue + "\"/>"
                                     : "<parm-query name=\"" + KeySetting(key) + "\"/>") +
                              "</characteristic></wap-provisioningdoc>";
        uint32_t length = sizeof answer;
        ResultCode result = write ? KestroSetA(request.c_str(), answer, &length, 0)
                                  : KestroGetA(request.c_str(), answer, &length, 0);
        if (result != 0) fprintf(stderr, "processes_bench: 0x%08X: %.200s\n", static_cast<unsigned>(result), answer);
        return result == 0;
      }
      case SystemSqlite:
        return write ? sqlite.Set(joined, newValue) : sqlite.Get(joined, answer, sizeof answer);
      case SystemFloor:
        return write ? flush.Write() : map.Get(joined, answer, sizeof answer);
    }
    return false;
  }
};

struct RoundResult {
  double writerRate = 0;  // Sets/s of all writers
  double readerRate = 0;  // Gets/s of all readers
  bool failed = false;
};

// One round of a row for one system: every process started, all released
// at once through a pipe, each running for the slice and reporting its
// count of operations (negative: one failed).
RoundResult RunRound(SystemKind system, int writers, int readers) {
  int ready[2], start[2], counts[2];
  RoundResult result;
  if (pipe(ready) != 0 || pipe(start) != 0 || pipe(counts) != 0) {
    result.failed = true;
    return result;
  }
  std::vector<pid_t> children;
  for (int i = 0; i < writers + readers; ++i) {
    pid_t pid = fork();
    if (pid < 0) {
      result.failed = true;
      break;
    }
    if (pid == 0) {
      close(ready[0]);
      close(start[1]);
      close(counts[0]);
      Worker worker{system, i < writers, i, {}, {}, {}, {}};
      char byte = worker.Open() ? 'r' : 'x';
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      if (read(start[0], &byte, 1) != 0) _exit(2);  // the parent's end closes: go
      auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(sliceSeconds);
      long long done = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        if (!worker.Operation()) {
          done = -1;
          break;
        }
        ++done;
      }
      long long report[2] = {i < writers ? 1 : 0, done};
      _exit(write(counts[1], report, sizeof report) == sizeof report ? 0 : 2);
    }
    children.push_back(pid);
  }
  close(ready[1]);
  close(start[0]);
  close(counts[1]);
  for (size_t i = 0; i < children.size(); ++i) {
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1 || byte != 'r') result.failed = true;
  }
  close(start[1]);
  long long writes = 0, reads = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    long long report[2] = {0, -1};
    if (read(counts[0], report, sizeof report) != sizeof report || report[1] < 0) {
      result.failed = true;
      continue;
    }
    (report[0] != 0 ? writes : reads) += report[1];
  }
  for (pid_t pid : children) {
    int status = 0;
    // Every child has reported or died by now; one stuck is not waited for.
    for (int tries = 0; waitpid(pid, &status, WNOHANG) == 0; ++tries) {
      if (tries == 10000) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.failed = true;
        break;
      }
      usleep(1000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result.failed = true;
  }
  close(ready[0]);
  close(counts[0]);
  result.writerRate = writes / sliceSeconds;
  result.readerRate = reads / sliceSeconds;
  return result;
}

struct Row {
  const char* name;
  int writers;
  int readers;
  // Per system, per round.
  std::vector<RoundResult> rounds[3];
  bool failed = false;
  bool skipped = false;  // not among --rows
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Best(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::vector<double> Rates(const Row& row, int system, bool writers) {
  std::vector<double> rates;
  for (const RoundResult& r : row.rounds[system]) rates.push_back(writers ? r.writerRate : r.readerRate);
  return rates;
}

void RunRowRound(Row* row) {
  if (row->skipped || row->failed) return;
  for (int system = 0; system < systems && !row->failed; ++system) {
    // Made anew, so that no round inherits another's journal or log.
    if (!MakeStores()) {
      row->failed = true;
      return;
    }
    RoundResult result = RunRound(static_cast<SystemKind>(system), row->writers, row->readers);
    row->failed = result.failed;
    row->rounds[system].push_back(result);
  }
}

std::string Format(const char* format, double value) {
  char text[64];
  snprintf(text, sizeof text, format, value);
  return text;
}

std::string Tables(std::vector<Row>& rows) {
  std::string out =
      "## Many processes on one store\n\n"
      "1,000 settings; each system's processes started together for a slice of " + Format("%.2f", sliceSeconds) +
      " s, the systems' rounds interleaved, " + std::to_string(rounds) +
      " rounds each: the median and the best round. SQLite: WAL, synchronous=FULL, one connection per process; "
      "floor: one file per writer process, one 4 KB pwrite + fdatasync a Set, a hash map a Get.\n\n"
      "| Row | Cores | Writers | Readers | System | Sets/s median | Sets/s best | Gets/s median | Gets/s best |\n"
      "|---|---:|---:|---:|---|---:|---:|---:|---:|\n";
  for (Row& row : rows) {
    if (row.skipped) continue;
    if (row.failed) {
      out += std::string("| ") + row.name + " | " + std::to_string(cores) + " | | | failed | | | | |\n";
      continue;
    }
    for (int system = 0; system < systems; ++system) {
      std::vector<double> sets = Rates(row, system, true), gets = Rates(row, system, false);
      out += std::string("| ") + row.name + " | " + std::to_string(cores) + " | " + std::to_string(row.writers) +
             " | " + std::to_string(row.readers) + " | " + kSystemNames[system] + " | " +
             (row.writers ? Format("%.0f", Median(sets)) + " | " + Format("%.0f", Best(sets)) : " | ") + " | " +
             (row.readers ? Format("%.0f", Median(gets)) + " | " + Format("%.0f", Best(gets)) : " | ") + " |\n";
    }
  }
  // Targets: a ratio of medians, Kestro's over the reference's.
  struct Target {
    const char* what;
    int row;
    int system;  // Kestro's rate over this system's in the same row, or...
    int otherRow;  // ... over Kestro's in another row (-1: none)
    bool writers;
    double atLeast;
  };
  const Target targets[] = {
      {"8 writer processes: Sets/s at least 2x SQLite with 8 connections", 2, SystemSqlite, -1, true, 2.0},
      {"4 writer processes: Sets/s at least 1.5x SQLite", 1, SystemSqlite, -1, true, 1.5},
      // "No slower than today": today is the service before Sets shared
      // flushes, whose one writer made 0.55x SQLite's Sets/s in the pinned
      // run of that version; SQLite in the same run stands in for the disk.
      {"1 writer process: Sets/s no slower than before shared flushes (0.55x SQLite then)", 0, SystemSqlite, -1,
       true, 0.55},
      {"8 readers beside 1 writer: Gets/s at least 0.8x their rate with none", 4, SystemKestro, 3, false, 0.8},
      {"The writer among 8 readers: Sets/s at least 0.8x its rate alone", 4, SystemKestro, 0, true, 0.8},
  };
  out += "\n### Targets of many processes\n\nRatio of medians (and of the best rounds), Kestro's rate over the "
         "reference's.\n\n| Target | Cores | ratio (medians) | ratio (best) | needed | standing |\n"
         "|---|---:|---:|---:|---:|---|\n";
  for (const Target& t : targets) {
    if (t.row >= static_cast<int>(rows.size())) continue;
    const Row& row = rows[static_cast<size_t>(t.row)];
    const Row& other = t.otherRow < 0 ? row : rows[static_cast<size_t>(t.otherRow)];
    if (row.failed || other.failed || row.skipped || other.skipped) continue;
    std::vector<double> kestro = Rates(row, SystemKestro, t.writers);
    std::vector<double> reference = Rates(other, t.system, t.writers);
    if (reference.empty()) continue;
    double median = Median(reference) > 0 ? Median(kestro) / Median(reference) : 0;
    double best = Best(reference) > 0 ? Best(kestro) / Best(reference) : 0;
    out += std::string("| ") + t.what + " | " + std::to_string(cores) + " | " + Format("%.2f", median) + " | " +
           Format("%.2f", best) + " | " + Format(">= %.2f", t.atLeast) + " | " +
           (median >= t.atLeast ? "stands" : "**does not stand**") + " |\n";
  }
  return out + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const char* tablesPath = nullptr;
  const char* rowList = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      folder = argv[++i];
    } else if (strcmp(argv[i], "--tables") == 0 && i + 1 < argc) {
      tablesPath = argv[++i];
    } else if (strcmp(argv[i], "--slice") == 0 && i + 1 < argc) {
      sliceSeconds = atof(argv[++i]);
    } else if (strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
      rowList = argv[++i];
    } else if (strcmp(argv[i], "--kestro-only") == 0) {
      systems = 1;
    } else if (strcmp(argv[i], "--quick") == 0) {
      sliceSeconds = 0.05;
      rounds = 2;
    } else {
      fprintf(stderr, "usage: processes_bench [--dir DIR] [--tables FILE] [--quick] [--slice SECONDS] [--rows LIST] [--kestro-only]\n");
      return 2;
    }
  }
  // The cores this bench may run on: under taskset, those of its mask.
  cpu_set_t allowed;
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) online = CPU_COUNT(&allowed);
  cores = online > 0 ? static_cast<int>(online) : 1;
  std::vector<Row> rows = {{"Writers", 1, 0, {}, false}, {"Writers", 4, 0, {}, false}, {"Writers", 8, 0, {}, false},
                           {"Readers", 0, 8, {}, false}, {"Readers", 1, 8, {}, false}};
  if (rowList != nullptr) {
    for (Row& row : rows) row.skipped = true;
    for (const char* at = rowList; *at != '\0';) {
      char* end = nullptr;
      long index = strtol(at, &end, 10);
      if (end == at || index < 0 || index >= static_cast<long>(rows.size()) || (*end != ',' && *end != '\0')) {
        fprintf(stderr, "processes_bench: --rows takes numbers from 0 to %zu, separated by commas\n", rows.size() - 1);
        return 2;
      }
      rows[static_cast<size_t>(index)].skipped = false;
      at = *end == ',' ? end + 1 : end;
    }
  }
  // A row never runs more processes than there are cores: a process that
  // waits for a core measures the machine, not the store. The readers'
  // rows run the same readers, beside a writer or not, so that the one
  // with the writer leaves it a core of its own and the two compare alike.
  int readers = std::max(1, std::min(8, cores - 1));
  for (Row& row : rows) {
    row.writers = std::min(row.writers, cores);
    if (row.readers != 0) row.readers = readers;
  }
  for (int round = 0; round < rounds; ++round)
    for (Row& row : rows) RunRowRound(&row);
  bool failed = false;
  for (Row& row : rows) {
    if (row.skipped) continue;
    failed = failed || row.failed;
    fprintf(stderr, "processes_bench: %s %d/%d %s\n", row.name, row.writers, row.readers,
            row.failed ? "failed" : "done");
  }
  std::string tables = Tables(rows);
  fputs(tables.c_str(), stdout);
  if (tablesPath != nullptr) std::ofstream(tablesPath, std::ios::binary | std::ios::trunc) << tables;
  return failed ? 1 : 0;
}
