// The record of applied fleet requests. Each record is a header line
// "K1 ID RESULT LENGTH" (RESULT in hexadecimal) and the answer's LENGTH
// bytes, then a line feed; a record is appended whole and synced before the
// answer is published. "P1 ID" marks a Set about to be applied. The file keeps the newest 1024 requests: when it
// holds twice as many it is written anew (a temporary file, synced, renamed
// over it, the folder synced).
#include "tools/fleet_answers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps a log of request ids and answers on disk and a copy of it in memory. Open replays the file
// into applied, order and pending, and must succeed before MarkPending or Record can write. Those
// two append through the same descriptor, sync, and change memory once the bytes are on disk,
// while Find looks in memory alone. RecordText writes the format Open parses, so the two must
// change together.
const size_t kKept = 1024;

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// With id a1, result 0 and answer "done" this gives "K1 a1 00000000 4", a line feed, "done" and a
// line feed. The length lets an answer hold line feeds of its own. The id must be free of blanks,
// where the reader's %s stops, and at most 128 bytes, which leaves room in head for a length of 17
// digits.
std::string RecordText(const std::string& id, const AppliedRequest& request) {
  char head[160];
  snprintf(head, sizeof head, "K1 %s %08" PRIX32 " %zu\n", id.c_str(), request.result, request.answer.size());
  return head + request.answer + "\n";
}

// Whether the opened file is one the agent may trust.
bool CheckFile(int fd, const std::string& path, std::string* error) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  // The first test that fails gives the message. 022 covers the write bits of group and others, so
  // mode 0644 passes and 0664 is refused.
  if (!S_ISREG(info.st_mode)) *error = path + ": not a regular file";
  else if (info.st_uid != geteuid()) *error = path + ": owned by user " + std::to_string(info.st_uid) + ", not by the agent's";
  else if ((info.st_mode & 022) != 0) *error = path + ": others may write it; the agent does not trust it (chmod 600)";
  else if (info.st_nlink != 1) *error = path + ": has another name (a hard link); the agent does not trust it";
  else return true;
  return false;
}

}  // namespace

std::string DefaultAnswersPath() {
  if (geteuid() == 0) return "/var/lib/kestro/fleet-answers";
  const char* xdg = getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kestro/fleet-answers";
  const char* home = getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/state/kestro/fleet-answers";
}

bool FleetAnswers::Open(const std::string& file, std::string* error) {
  Close();
  path = file;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // The folder, made for the agent alone when it is not there yet.
    std::string folder = path.substr(0, slash);
    for (size_t at = 1; at <= folder.size(); ++at)
      if (at == folder.size() || folder[at] == '/') mkdir(folder.substr(0, at).c_str(), 0700);
  }
  // O_APPEND puts writes at the end wherever reading stopped, O_NOFOLLOW makes a symbolic link in
  // the last part of the path fail with ELOOP, and O_NONBLOCK keeps the open from waiting on a
  // special file before CheckFile can refuse it.
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    *error = path + ": " + (errno == ELOOP ? std::string("a symbolic link; the agent does not follow it") : strerror(errno));
    return false;
  }
  if (!CheckFile(fd, path, error)) {
    Close();
    return false;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = path + ": " + strerror(errno);
      Close();
      return false;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  // The next record starts at "at", and good is the end of the last complete one. For "K1 a1
  // 00000000 4" with the answer "done", the header's line feed is at 16, the answer fills 17 to
  // 20, its line feed is at 21, and both move to 22.
  size_t at = 0, good = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    char id[129];
    uint32_t result = 0;
    size_t length = 0;
    std::string head = text.substr(at, end - at);
    char tail = 0;
    if (sscanf(head.c_str(), "P1 %128s%c", id, &tail) == 1) {
      if (applied.count(id) == 0) pending.insert(id);
      at = end + 1;
      good = at;
      continue;
    }
    if (sscanf(head.c_str(), "K1 %128s %" SCNx32 " %zu", id, &result, &length) != 3) break;
    pending.erase(id);
    // The length comes from the file, so it is compared with the text's size first; a huge value
    // could otherwise wrap the sum round and pass.
    if (length > text.size() || end + 1 + length + 1 > text.size() || text[end + 1 + length] != '\n') break;
    if (applied.count(id) == 0) order.push_back(id);
    applied[id] = AppliedRequest{result, text.substr(end + 1, length)};
    at = end + 1 + length + 1;
    good = at;
  }
  while (order.size() > kKept) {
    applied.erase(order.front());
    order.pop_front();
  }
  if (good == text.size() && order.size() < 2 * kKept) return true;
  // A torn record at the end, or a full file: written anew from what was read.
  std::string fresh;
  for (const std::string& id : pending) fresh += "P1 " + id + "\n";
  for (const std::string& id : order) fresh += RecordText(id, applied[id]);
  std::string temporary = path + ".tmp";
  unlink(temporary.c_str());
  int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The sync comes before the rename, so that a crash cannot leave the path naming a file whose
  // contents had not reached the disk.
  if (out < 0 || !WriteAll(out, fresh) || fsync(out) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    *error = path + ": cannot write it anew: " + strerror(errno);
    if (out >= 0) close(out);
    unlink(temporary.c_str());
    Close();
    return false;
  }
  close(out);
  if (slash != std::string::npos) {
    int folder = open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      fsync(folder);
      close(folder);
    }
  }
  // The old descriptor still refers to the file that was replaced; records appended through it
  // would be missing at the path after a restart.
  close(fd);
  fd = open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || !CheckFile(fd, path, error)) {
    if (fd >= 0 && error->empty()) *error = path + ": " + strerror(errno);
    Close();
    return false;
  }
  return true;
}

// The pointer leads into applied: Close ends its life, and a Record of the same id changes what it
// points at.
const AppliedRequest* FleetAnswers::Find(const std::string& id) const {
  auto found = applied.find(id);
  return found != applied.end() ? &found->second : nullptr;
}

bool FleetAnswers::MarkPending(const std::string& id, std::string* error) {
  if (fd < 0 || !WriteAll(fd, "P1 " + id + "\n") || fdatasync(fd) != 0) {
    *error = path + ": cannot mark the request: " + strerror(errno);
    return false;
  }
  pending.insert(id);
  return true;
}

bool FleetAnswers::Record(const std::string& id, uint32_t result, const std::string& answer, std::string* error) {
  AppliedRequest request{result, answer};
  if (fd < 0 || !WriteAll(fd, RecordText(id, request)) || fdatasync(fd) != 0) {
    *error = path + ": cannot record the request: " + strerror(errno);
    return false;
  }
  if (applied.count(id) == 0) order.push_back(id);
  applied[id] = request;
  pending.erase(id);
  return true;
}

void FleetAnswers::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
  applied.clear();
  order.clear();
  pending.clear();
}
