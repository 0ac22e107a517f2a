// The device agent's state file (see agent_state.h): read with the checks a
// file that steers a root process needs, written whole and renamed into
// place so that a reader never sees half of it.
#include "tools/agent_state.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

// Tabs and line breaks are the state file's own separators, so each becomes one space. A hook's
// error line holding a tab would otherwise shift the fields after it; reading does not turn the
// space back.
std::string Field(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// Empty fields are kept, so "a", tab, tab, "b" gives three fields and positions stay fixed. Even
// an empty line gives one field, which is why ReadAgentState may look at fields[0] unchecked.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

// The pointer leads into the outcomes vector: a later call that adds another group may move the
// elements and leave it dangling, so use it before asking for the next group.
HookOutcome* AgentState::Outcome(const std::string& group) {
  for (HookOutcome& outcome : outcomes)
    if (outcome.group == group) return &outcome;
  outcomes.emplace_back();
  outcomes.back().group = group;
  return &outcomes.back();
}

std::string StorePathInUse() {
  for (const char* name : {"KESTRO_STORE", "QXAPI_STORE"}) {
    const char* value = getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  const char* state = getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/kestro/settings.xml";
  const char* home = getenv("HOME");
  // A process started without HOME, as services often are, takes its folder from the user database
  // instead.
  if (home == nullptr || home[0] == '\0') {
    const passwd* user = getpwuid(geteuid());
    home = user != nullptr ? user->pw_dir : nullptr;
  }
  if (home == nullptr) return std::string();
  return std::string(home) + "/.local/state/kestro/settings.xml";
}

std::string AgentStatePath() {
  const char* chosen = getenv("KESTRO_AGENT_STATE");
  if (chosen != nullptr && chosen[0] != '\0') return chosen;
  std::string store = StorePathInUse();
  return store.empty() ? store : store + ".agent";
}

std::string UtcNow() {
  time_t now = time(nullptr);
  tm parts;
  gmtime_r(&now, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

int ReadAgentState(const std::string& path, AgentState* state, std::string* error) {
  // O_NOFOLLOW refuses a symbolic link as the last name, and O_NONBLOCK keeps the open of a pipe
  // from waiting for a writer, so the type check below is reached.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int code = errno;
    *error = path + ": " + strerror(code);
    return code;
  }
  struct stat facts;
  // The facts come from the open descriptor, so the file checked is the file read even if the name
  // is replaced meanwhile. 022 covers the write bits of group and others: mode 0644 passes, 0664
  // is refused.
  if (fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) ||
      (facts.st_uid != geteuid() && facts.st_uid != 0) || (facts.st_mode & 022) != 0) {
    close(fd);
    *error = path + ": not a regular file of this user or root that only its owner may write; not read";
    return EPERM;
  }
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20)) text.append(buffer, size_t(got));
  close(fd);
  *state = AgentState();
  size_t start = 0;
  bool headed = false;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> fields = Split(text.substr(start, end - start));
    start = end + 1;
    const std::string& key = fields[0];
    if (key == "kestro-agent-state") headed = true;
    // Lines without a value, and below also unknown keys, are passed over without failing the
    // read.
    if (fields.size() < 2) continue;
    if (key == "pid") state->pid = strtol(fields[1].c_str(), nullptr, 10);
    else if (key == "process") state->process = fields[1];
    else if (key == "since") state->since = fields[1];
    else if (key == "store") state->store = fields[1];
    else if (key == "hooks") state->hooks = fields[1];
    else if (key == "running") state->running = fields[1] == "1";
    else if (key == "applied") {
      // Tells "applied 0" from a file that has no applied line.
      state->hasApplied = true;
      state->applied = strtoull(fields[1].c_str(), nullptr, 10);
    } else if (key == "hook" && fields.size() >= 6) {
      HookOutcome* outcome = state->Outcome(fields[1]);
      outcome->time = fields[2];
      outcome->sequence = strtoull(fields[3].c_str(), nullptr, 10);
      outcome->outcome = fields[4];
      outcome->lastError = fields[5];
      // Success is not stored but derived from the text: RunHook sets ok exactly when it writes
      // "exit 0".
      outcome->ok = outcome->outcome == "exit 0";
    }
  }
  // By now *state has been replaced with whatever lines were understood; the earlier failures
  // leave it untouched.
  if (!headed) {
    *error = path + ": not a state file of kestro agent";
    return EINVAL;
  }
  return 0;
}

std::string ProcessIdentity(long pid) {
  if (pid <= 0) return std::string();
  std::string boot;
  std::string stat;
  {
    // Start times count from boot, so the same pid and start time can come up again after a
    // restart. The boot id tells the two apart.
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    if (!std::getline(in, boot) || boot.empty()) return std::string();
  }
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!std::getline(in, stat)) return std::string();
  }
  // The name in parentheses may hold anything, ')' and spaces too: the
  // fields are counted from the last ')'. The start time is the 22nd field,
  // the 20th after the name.
  size_t name = stat.rfind(')');
  if (name == std::string::npos) return std::string();
  // For "7 (a) b) S 1 ..." the rest is " S 1 ...": the first read gives S, the third field, and
  // the twentieth gives the 22nd.
  std::istringstream fields(stat.substr(name + 1));
  std::string field;
  for (int i = 0; i < 20; ++i)
    if (!(fields >> field)) return std::string();
  return boot + " " + field;
}

bool StateProcessRuns(const AgentState& state) {
  if (state.pid <= 0) return false;
  // Signal 0 only asks whether the process exists. EPERM means it does but belongs to another
  // user, as when an ordinary user asks about root's agent.
  if (kill(static_cast<pid_t>(state.pid), 0) != 0 && errno != EPERM) return false;
  // An identity that cannot be read comes back empty and so does not match a recorded one: the
  // process then counts as not running.
  return state.process.empty() || ProcessIdentity(state.pid) == state.process;
}

int WriteAgentState(const std::string& path, const AgentState& state, std::string* error) {
  std::string text = "kestro-agent-state\t1\n";
  text += "pid\t" + std::to_string(state.pid) + "\n";
  if (!state.process.empty()) text += "process\t" + Field(state.process) + "\n";
  text += "since\t" + Field(state.since) + "\n";
  text += "store\t" + Field(state.store) + "\n";
  text += "hooks\t" + Field(state.hooks) + "\n";
  text += std::string("running\t") + (state.running ? "1" : "0") + "\n";
  if (state.hasApplied) text += "applied\t" + std::to_string(state.applied) + "\n";
  for (const HookOutcome& outcome : state.outcomes)
    text += "hook\t" + Field(outcome.group) + "\t" + Field(outcome.time) + "\t" + std::to_string(outcome.sequence) +
            "\t" + Field(outcome.outcome) + "\t" + Field(outcome.lastError) + "\n";
  // The temporary file sits in the same folder because a rename replaces its target in one step
  // only within one file system.
  std::string temporary = path + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    int code = errno;
    *error = path + ": cannot write: " + strerror(code);
    return code;
  }
  size_t done = 0;
  int code = 0;
  while (done < text.size()) {
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write of 0 bytes need not set errno; EIO keeps it from passing as success.
      code = errno != 0 ? errno : EIO;
      break;
    }
    done += size_t(wrote);
  }
  // The data is flushed before the rename, so that after a power loss the name does not lead to a
  // file whose contents were not yet on disk.
  if (code == 0 && fsync(fd) != 0) code = errno;
  if (close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && rename(name.data(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    unlink(name.data());
    *error = path + ": cannot write: " + strerror(code);
    return code;
  }
  // The rename is made durable with its folder.
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a failure to open or flush the folder is not reported.
  if (folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
  return 0;
}
