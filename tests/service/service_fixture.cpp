// Support for the service tests: folder listings, and children bounded in
// time.
#include "tests/service/service_fixture.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

// Lists a folder through readdir, in no set order, and passes text back from forked children.
// InChild drains the child's pipe to its end, then hands the pid to WaitBounded, which polls and
// reaps it. A folder that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

int WaitBounded(pid_t pid, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Blocks only until the kill takes effect, and reaps the child so that no zombie stays.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "child " << pid << " hung";
      return -1;
    }
    usleep(2000);
  }
  // The raw wait status, not the exit code: _exit(2) gives 512 on Linux, and only a plain _exit(0)
  // gives 0.
  return status;
}

std::string InChild(const std::function<std::string()>& body, int seconds) {
  int ends[2];
  if (pipe(ends) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    std::string out = body();
    if (write(ends[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(2);
    _exit(0);
  }
  // While the parent holds this write end, the read below would never see end of file.
  close(ends[1]);
  std::string out;
  char buffer[4096];
  // Reading comes before waiting, since a child with more output than the pipe holds blocks in
  // write until someone reads.
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(got));
  close(ends[0]);
  int status = WaitBounded(pid, seconds);
  if (status == -1 || !WIFEXITED(status)) ADD_FAILURE() << "child ended with status " << status;
  return out;
}
