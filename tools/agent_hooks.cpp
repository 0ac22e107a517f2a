// The agent's hook runner. Each committed change names settings; each
// setting calls for the hook of the innermost group above it that has one
// (a file named by the group's path below the hooks folder). The groups are
// gathered in the order their changes were committed, each once with every
// name that changed in it, and run one at a time when the reading is done:
// changes that come while a hook runs are read after it and run it again,
// so none is lost and a burst costs one run.
//
// A hook is opened once and checked on the open file: a regular file that
// its owner may execute, owned by the agent's user (root for an agent that
// runs as root), that nobody else may write, in folders (up to the hooks
// folder) that nobody else may write. It is started from that same open
// file (fexecve), so a name swapped after the check runs nothing else. It
// runs without a shell, in a process group of its own (a timeout kills the
// group), with the group's settings on standard input and what it prints
// read into the agent's standard error.
#include "tools/agent_hooks.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "tools/service_client.h"
#include "tools/settings_path.h"
#include "tools/watch_client.h"

extern char** environ;

HookRunnerSettings hookRunnerSettings;

std::string DefaultHooksFolder() {
  const char* chosen = getenv("KESTRO_HOOKS_PATH");
  if (chosen != nullptr && chosen[0] != '\0') return chosen;
  if (geteuid() == 0) return "/etc/kestro/hooks.d";
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/kestro/hooks.d";
  const char* home = getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/kestro/hooks.d";
}

namespace {

std::vector<std::string> Names(const std::string& path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) names.emplace_back(path, start, slash - start);
    start = slash + 1;
  }
  return names;
}

// A name that would lead out of the hooks folder, or to a hidden file,
// names no hook.
bool UsableName(const std::string& name) { return !name.empty() && name[0] != '.'; }

bool TrustedOwner(const struct stat& facts) {
  return geteuid() == 0 ? facts.st_uid == 0 : facts.st_uid == geteuid();
}

// Why the open hook may not run, or empty.
std::string HookRefusal(int fd, const std::string& folder, const std::string& group) {
  struct stat facts;
  if (fstat(fd, &facts) != 0) return std::string("cannot be read: ") + strerror(errno);
  if (!S_ISREG(facts.st_mode)) return "not a regular file";
  if (!TrustedOwner(facts))
    return "owned by uid " + std::to_string(facts.st_uid) + ", not " + (geteuid() == 0 ? "root" : "this user");
  if ((facts.st_mode & 022) != 0) return "others may write it";
  if ((facts.st_mode & S_IXUSR) == 0) return "not executable";
  // The folders it sits in, from the hooks folder down.
  std::string at = folder;
  std::vector<std::string> names = Names(group);
  for (size_t i = 0; i < names.size(); ++i) {
    struct stat folderFacts;
    if (stat(at.c_str(), &folderFacts) != 0) return at + ": " + strerror(errno);
    if (!TrustedOwner(folderFacts) || (folderFacts.st_mode & 022) != 0)
      return "its folder " + at + " may be written by others";
    at += "/" + names[i];
  }
  return std::string();
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there into text (at most the last 64 KiB) and passes whole
// lines to standard error; false at the end of the stream.
bool Pump(int fd, const std::string& group, const char* stream, std::string* pending, std::string* last) {
  char buffer[4096];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  bool open = got > 0;
  if (open) pending->append(buffer, size_t(got));
  size_t newline;
  while ((newline = pending->find('\n')) != std::string::npos || (!open && !pending->empty())) {
    std::string line = pending->substr(0, newline);
    pending->erase(0, newline == std::string::npos ? std::string::npos : newline + 1);
    fprintf(stderr, "kestro agent: %s: %s%s\n", group.c_str(), stream, OneLine(line.c_str()).c_str());
    if (last != nullptr && !line.empty()) *last = line;
  }
  if (pending->size() > (1u << 16)) pending->erase(0, pending->size() - (1u << 16));
  return open;
}

}  // namespace

std::string HookGroupFor(const std::string& folder, const std::string& path) {
  std::vector<std::string> names = Names(path);
  bool group = !path.empty() && path.back() == '/';
  for (size_t count = group ? names.size() : names.size() - (names.empty() ? 0 : 1); count > 0; --count) {
    std::string relative;
    bool usable = true;
    for (size_t i = 0; i < count; ++i) {
      usable = usable && UsableName(names[i]);
      relative += (i == 0 ? "" : "/") + names[i];
    }
    if (!usable) continue;
    struct stat facts;
    if (stat((folder + "/" + relative).c_str(), &facts) == 0 && !S_ISDIR(facts.st_mode)) return relative;
  }
  return std::string();
}

void RunHook(const HookRun& run, HookOutcome* outcome) {
  outcome->time = UtcNow();
  outcome->sequence = run.sequence;
  outcome->lastError.clear();
  outcome->ok = false;
  std::string path = run.folder + "/" + run.group;
  int hook = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  std::string refusal = hook < 0 ? std::string("cannot be opened: ") + strerror(errno)
                                 : HookRefusal(hook, run.folder, run.group);
  if (!refusal.empty()) {
    if (hook >= 0) close(hook);
    outcome->outcome = "refused: " + refusal;
    fprintf(stderr, "kestro agent: %s: hook %s not run: %s\n", run.group.c_str(), path.c_str(), refusal.c_str());
    return;
  }
  std::vector<std::string> variables = {"KESTRO_GROUP=" + run.group, "KESTRO_SEQUENCE=" + std::to_string(run.sequence)};
  std::string changed;
  for (const std::string& name : run.changed) changed += (changed.empty() ? "" : "\n") + name;
  variables.push_back("KESTRO_CHANGED=" + changed);
  std::vector<char*> environment;
  for (char** at = environ; *at != nullptr; ++at)
    if (strncmp(*at, "KESTRO_GROUP=", 13) != 0 && strncmp(*at, "KESTRO_CHANGED=", 15) != 0 &&
        strncmp(*at, "KESTRO_SEQUENCE=", 16) != 0)
      environment.push_back(*at);
  for (std::string& variable : variables) environment.push_back(&variable[0]);
  environment.push_back(nullptr);
  std::string argument0 = path;
  char* arguments[] = {&argument0[0], nullptr};

  int input[2], output[2], errors[2];
  if (pipe2(input, O_CLOEXEC) != 0) input[0] = input[1] = -1;
  if (pipe2(output, O_CLOEXEC) != 0) output[0] = output[1] = -1;
  if (pipe2(errors, O_CLOEXEC) != 0) errors[0] = errors[1] = -1;
  pid_t child = (input[0] < 0 || output[0] < 0 || errors[0] < 0) ? -1 : fork();
  if (child == 0) {
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);  // the agent holds its stop signals back
    dup2(input[0], 0);
    dup2(output[1], 1);
    dup2(errors[1], 2);
    signal(SIGPIPE, SIG_DFL);
    fcntl(hook, F_SETFD, 0);  // a script's interpreter reads it through /dev/fd
    fexecve(hook, arguments, environment.data());
    _exit(126);
  }
  for (int fd : {input[0], output[1], errors[1], hook})
    if (fd >= 0) close(fd);
  if (child < 0) {
    for (int fd : {input[1], output[0], errors[0]})
      if (fd >= 0) close(fd);
    outcome->outcome = std::string("not started: ") + strerror(errno);
    return;
  }
  setpgid(child, child);
  for (int fd : {input[1], output[0], errors[0]}) SetNonBlocking(fd);
  int watchChild = static_cast<int>(syscall(SYS_pidfd_open, child, 0));

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run.timeoutMs);
  size_t written = 0;
  std::string outPending, errPending;
  int in = input[1], out = output[0], err = errors[0];
  if (run.input.empty()) {
    close(in);
    in = -1;
  }
  bool killed = false;
  int waitStatus = 0;
  bool ended = false;
  while (!ended) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
      killed = true;
      break;
    }
    pollfd waits[4];
    nfds_t count = 0;
    if (in >= 0) waits[count++] = {in, POLLOUT, 0};
    if (out >= 0) waits[count++] = {out, POLLIN, 0};
    if (err >= 0) waits[count++] = {err, POLLIN, 0};
    if (watchChild >= 0) waits[count++] = {watchChild, POLLIN, 0};
    // Without a process descriptor (an old kernel) the end is looked for
    // every tenth of a second once the outputs are closed.
    int wait = watchChild >= 0 || out >= 0 || err >= 0 ? left : std::min(left, 100);
    if (poll(waits, count, wait) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count; ++i) {
      if (waits[i].revents == 0) continue;
      int fd = waits[i].fd;
      if (fd == in) {
        ssize_t wrote = write(in, run.input.data() + written, run.input.size() - written);
        if (wrote > 0) written += size_t(wrote);
        if ((wrote < 0 && errno != EAGAIN && errno != EINTR) || written == run.input.size()) {
          close(in);
          in = -1;
        }
      } else if (fd == out) {
        if (!Pump(out, run.group, "", &outPending, nullptr)) {
          close(out);
          out = -1;
        }
      } else if (fd == err) {
        if (!Pump(err, run.group, "", &errPending, &outcome->lastError)) {
          close(err);
          err = -1;
        }
      }
    }
    if (out < 0 && err < 0 && waitpid(child, &waitStatus, WNOHANG) == child) ended = true;
  }
  if (!ended) waitpid(child, &waitStatus, 0);
  for (int fd : {in, out, err, watchChild})
    if (fd >= 0) close(fd);
  if (killed) {
    kill(-child, SIGKILL);  // what the hook left behind in its group
    outcome->outcome = "killed after " + std::to_string(run.timeoutMs / 1000) + " s";
    fprintf(stderr, "kestro agent: %s: hook killed: still running after %d ms\n", run.group.c_str(), run.timeoutMs);
  } else if (WIFEXITED(waitStatus)) {
    outcome->outcome = "exit " + std::to_string(WEXITSTATUS(waitStatus));
    outcome->ok = WEXITSTATUS(waitStatus) == 0;
    if (WEXITSTATUS(waitStatus) == 126 && outcome->lastError.empty()) outcome->lastError = "could not be started";
  } else if (WIFSIGNALED(waitStatus)) {
    outcome->outcome = "signal " + std::to_string(WTERMSIG(waitStatus));
  } else {
    outcome->outcome = "ended";
  }
  if (!outcome->ok)
    fprintf(stderr, "kestro agent: %s: hook failed: %s\n", run.group.c_str(), outcome->outcome.c_str());
}

namespace {

struct PendingGroup {
  std::string group;
  std::vector<std::string> changed;
  uint64_t sequence = 0;
};

struct HookRunner {
  std::vector<PendingGroup> pending;  // in the order of their first change
};

bool StartRunner(AgentLoop*, void** context) {
  *context = new HookRunner();
  return true;
}

void TakeChange(AgentLoop*, void* context, const AgentChange& change) {
  HookRunner* runner = static_cast<HookRunner*>(context);
  WatchDocument document;
  if (!ReadWatchDocument(change.document, &document)) return;
  for (const WatchEntry& entry : document.entries) {
    std::string group = HookGroupFor(hookRunnerSettings.folder, entry.path);
    if (group.empty()) continue;
    std::string name = entry.path.substr(group.size() + 1);
    PendingGroup* at = nullptr;
    for (PendingGroup& pending : runner->pending)
      if (pending.group == group) at = &pending;
    if (at == nullptr) {
      runner->pending.emplace_back();
      at = &runner->pending.back();
      at->group = group;
    }
    bool known = false;
    for (const std::string& changed : at->changed) known = known || changed == name;
    if (!known && !name.empty()) at->changed.push_back(name);
    at->sequence = change.sequence;
  }
}

// The group's settings as a Get answers them: the hook's standard input.
std::string GroupDocument(const std::string& group) {
  SettingsPath path;
  std::string error;
  if (!ParseSettingsPath(group + "/", &path, &error)) return std::string();
  ProvisioningRequest request;
  XmlCursor at = request.Group(path.groups);
  request.Add(at, "characteristic-query", "type", path.name);
  std::string answer;
  SendRequest(ActionGet, request.Text(), 0, &answer);
  return answer;
}

void RunPending(AgentLoop* loop, void* context) {
  HookRunner* runner = static_cast<HookRunner*>(context);
  std::vector<PendingGroup> round;
  round.swap(runner->pending);
  for (const PendingGroup& pending : round) {
    HookRun run;
    run.folder = hookRunnerSettings.folder;
    run.group = pending.group;
    run.changed = pending.changed;
    run.sequence = pending.sequence;
    run.input = GroupDocument(pending.group);
    run.timeoutMs = hookRunnerSettings.timeoutMs;
    HookOutcome* outcome = hookRunnerSettings.state->Outcome(pending.group);
    RunHook(run, outcome);
    (void)loop;
  }
}

void StopRunner(AgentLoop*, void* context) { delete static_cast<HookRunner*>(context); }

}  // namespace

const AgentPart kHookRunnerPart = {"hooks", StartRunner, TakeChange, RunPending, StopRunner};
