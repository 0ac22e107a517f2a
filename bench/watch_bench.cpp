// Watches of the store, measured across processes with the real
// libqxapi.so:
//   - the wake-up latency: from the moment a Set in one process is
//     acknowledged to the moment a watcher in another has read its document
//     (median and 99th percentile over --changes changes, 10,000 unless
//     given; each Set waits for the watcher's reading before the next);
//   - the writer's cost: Sets per second of one writer with 0, 1 and 100
//     watchers, each a process of its own watching another group, the three
//     in turn for five rounds (interleaved), each round with watchers
//     started afresh.
// Prints Markdown tables and the targets with their ratios and standing;
// --tables FILE writes them there too. --sets N: the writer's Sets per
// round (2,000), --rounds N (5). --quick: a few changes only (CI).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/kestro_api.h"
#include "platform/qxwatch.h"

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool SetValue(const char* group, int value) {
  std::string request = std::string("<wap-provisioningdoc><characteristic type=\"") + group +
                        "\"><parm name=\"Value\" value=\"" + std::to_string(value) +
                        "\"/></characteristic></wap-provisioningdoc>";
  std::vector<char> answer(1 << 14);
  uint32_t length = static_cast<uint32_t>(answer.size());
  return KestroSetA(request.c_str(), answer.data(), &length, 0) == 0;
}

struct Watcher {
  QxHandle session = 0;
  QxWatch watch = 0;
  int descriptor = -1;
  bool Open(const char* path, const char* name) {
    QX_Init(nullptr, 0);
    if (QX_ConnectA(&session, name, 0) != 0) return false;
    const char* paths[] = {path};
    intptr_t handle = -1;
    if (QX_OpenWatch(session, paths, 1, 0, &watch) != 0 || QX_GetWatchDescriptor(watch, &handle) != 0) return false;
    descriptor = static_cast<int>(handle);
    return true;
  }
  // Waits for and reads documents; the count read, or -1.
  int Take(int timeoutMs) {
    std::vector<char> document(1 << 16);
    int taken = 0;
    for (;;) {
      uint32_t length = static_cast<uint32_t>(document.size());
      uint32_t result = QX_ReadWatch(watch, document.data(), &length);
      if (result == 0) {
        ++taken;
        continue;
      }
      if (result != QxResultWatchIdle) return -1;
      if (taken > 0) return taken;
      pollfd wait = {descriptor, POLLIN, 0};
      if (poll(&wait, 1, timeoutMs) <= 0) return 0;
    }
  }
};

bool ReadAll(int fd, void* bytes, size_t count) {
  char* at = static_cast<char*>(bytes);
  while (count > 0) {
    ssize_t got = read(fd, at, count);
    if (got <= 0) return false;
    at += got;
    count -= size_t(got);
  }
  return true;
}

bool WriteAll(int fd, const void* bytes, size_t count) { return write(fd, bytes, count) == ssize_t(count); }

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(share * double(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The writer in a child: for each change, Set, then send the time of the
// acknowledgement and wait for the watcher's word.
bool MeasureLatency(int changes, std::vector<double>* latencies) {
  Watcher watcher;
  if (!watcher.Open("Latency", "bench-watcher")) return false;
  int toParent[2], toChild[2];
  if (pipe(toParent) != 0 || pipe(toChild) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    close(toParent[0]);
    close(toChild[1]);
    for (int i = 0; i < changes; ++i) {
      if (!SetValue("Latency", i)) _exit(1);
      double acknowledged = Now();
      char go;
      if (!WriteAll(toParent[1], &acknowledged, sizeof acknowledged) || !ReadAll(toChild[0], &go, 1)) _exit(1);
    }
    _exit(0);
  }
  close(toParent[1]);
  close(toChild[0]);
  bool ok = true;
  for (int i = 0; i < changes && ok; ++i) {
    int taken = watcher.Take(5000);
    double seen = Now();
    double acknowledged = 0;
    ok = taken > 0 && ReadAll(toParent[0], &acknowledged, sizeof acknowledged);
    // The watcher may read the change before the writer's call returns.
    latencies->push_back(std::max(0.0, seen - acknowledged));
    char go = 1;
    ok = ok && WriteAll(toChild[1], &go, 1);
  }
  close(toParent[0]);
  close(toChild[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// count watcher processes on another group, each ready before this returns.
std::vector<pid_t> StartWatchers(int count) {
  std::vector<pid_t> watchers;
  for (int i = 0; i < count; ++i) {
    int ready[2];
    if (pipe(ready) != 0) break;
    pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      Watcher watcher;
      std::string name = "bench-idle-" + std::to_string(i);
      if (!watcher.Open("Elsewhere", name.c_str())) _exit(1);
      char yes = 1;
      WriteAll(ready[1], &yes, 1);
      for (;;) watcher.Take(-1);
    }
    close(ready[1]);
    char yes = 0;
    if (child > 0 && ReadAll(ready[0], &yes, 1)) watchers.push_back(child);
    close(ready[0]);
  }
  return watchers;
}

void StopWatchers(const std::vector<pid_t>& watchers) {
  for (pid_t watcher : watchers) kill(watcher, SIGKILL);
  for (pid_t watcher : watchers) waitpid(watcher, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tablesPath = nullptr;
  std::string folder = "watch-bench";
  int changes = 10000;
  int sets = 2000;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) folder = argv[++i];
    else if (strcmp(argv[i], "--tables") == 0 && i + 1 < argc) tablesPath = argv[++i];
    else if (strcmp(argv[i], "--changes") == 0 && i + 1 < argc) changes = atoi(argv[++i]);
    else if (strcmp(argv[i], "--sets") == 0 && i + 1 < argc) sets = atoi(argv[++i]);
    else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--quick") == 0) {
      changes = 50;
      sets = 50;
      rounds = 1;
    } else {
      fprintf(stderr, "usage: watch_bench [--dir FOLDER] [--tables FILE] [--changes N] [--sets N] [--rounds N] [--quick]\n");
      return 2;
    }
  }
  std::string command = "rm -rf '" + folder + "' && mkdir -p '" + folder + "'";
  if (system(command.c_str()) != 0) return 1;
  std::string store = folder + "/settings.xml";
  setenv("KESTRO_STORE", store.c_str(), 1);
  if (!SetValue("Latency", -1) || !SetValue("Elsewhere", -1)) {
    fprintf(stderr, "watch_bench: the store at %s cannot be written\n", store.c_str());
    return 1;
  }

  std::vector<double> latencies;
  if (!MeasureLatency(changes, &latencies)) {
    fprintf(stderr, "watch_bench: the latency run failed after %zu changes\n", latencies.size());
    return 1;
  }
  double median = Percentile(latencies, 0.5), p99 = Percentile(latencies, 0.99);

  const int watcherCounts[] = {0, 1, 100};
  std::vector<double> perSecond[3];
  int value = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int c = 0; c < 3; ++c) {
      std::vector<pid_t> watchers = StartWatchers(watcherCounts[c]);
      if (int(watchers.size()) != watcherCounts[c]) {
        StopWatchers(watchers);
        fprintf(stderr, "watch_bench: could not start %d watchers\n", watcherCounts[c]);
        return 1;
      }
      double start = Now();
      bool ok = true;
      for (int i = 0; i < sets && ok; ++i) ok = SetValue("Writer", value++);
      double seconds = Now() - start;
      StopWatchers(watchers);
      if (!ok) {
        fprintf(stderr, "watch_bench: a Set failed\n");
        return 1;
      }
      perSecond[c].push_back(sets / seconds);
    }
  }
  char line[512];
  std::string tables = "## Watches of the store\n\n";
  snprintf(line, sizeof line,
           "Wake-up latency, acknowledged Set in one process to the document read in another, %zu changes:\n\n"
           "| median | 99th percentile |\n|---|---|\n| %.3f ms | %.3f ms |\n\n",
           latencies.size(), median * 1e3, p99 * 1e3);
  tables += line;
  tables += "Sets per second of one writer while other processes watch another group (median round of ";
  tables += std::to_string(rounds) + ", the three interleaved):\n\n| watchers | Sets/s | x none |\n|---|---|---|\n";
  double none = Percentile(perSecond[0], 0.5);
  for (int c = 0; c < 3; ++c) {
    double rate = Percentile(perSecond[c], 0.5);
    snprintf(line, sizeof line, "| %d | %.0f | %.2fx |\n", watcherCounts[c], rate, none > 0 ? rate / none : 0);
    tables += line;
  }
  double hundred = none > 0 ? Percentile(perSecond[2], 0.5) / none : 0;
  tables += "\n| target | measured | needed | stands |\n|---|---|---|---|\n";
  snprintf(line, sizeof line, "| wake-up p99 | %.3f ms | under 5 ms | %s |\n", p99 * 1e3, p99 < 0.005 ? "yes" : "no");
  tables += line;
  snprintf(line, sizeof line, "| writer with 100 watchers | %.2fx none | at least 0.90x | %s |\n\n", hundred,
           hundred >= 0.9 ? "yes" : "no");
  tables += line;
  fputs(tables.c_str(), stdout);
  if (tablesPath != nullptr) std::ofstream(tablesPath, std::ios::binary | std::ios::trunc) << tables;
  return 0;
}
