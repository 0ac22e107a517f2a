// Who changes the store, on POSIX hosts: the effective user and its name,
// the process and its short name. Read at each change, since a process may
// change its user (setuid) between two Sets.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "service/change_entry.h"

namespace kestro {
namespace detail {

namespace {

std::string ProgramName() {
  // /proc/self/comm is the kernel's short name (at most 15 bytes), which
  // also names a program started through a link or an interpreter.
  std::string name;
  if (FILE* file = fopen("/proc/self/comm", "re")) {
    char text[64] = "";
    if (fgets(text, sizeof text, file) != nullptr) name = text;
    fclose(file);
  }
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

// What a Set asks of the system once: the names, read again only when the
// process is another (fork) or its user changed. Under the store's mutex.
struct KnownAuthor {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string program;
  std::string user;
};
KnownAuthor known;

}  // namespace

void FillChangeAuthor(ChangeEntry* entry) {
  entry->time = static_cast<int64_t>(time(nullptr));
  uid_t uid = geteuid();
  pid_t pid = getpid();
  if (known.pid != pid || known.uid != uid) {
    KnownAuthor now;
    now.pid = pid;
    now.uid = uid;
    now.program = ProgramName();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd record {};
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
      now.user = found->pw_name;
    // A name not found (memory ran out in the look-up) is looked up again
    // next time.
    if (now.user.empty() || now.program.empty()) now.pid = 0;
    known = now;
  }
  entry->uid = uid;
  entry->pid = static_cast<uint64_t>(pid);
  entry->program = known.program;
  entry->user = known.user;
}

}  // namespace detail
}  // namespace kestro
