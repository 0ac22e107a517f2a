// The spawner of the cold-start rows (spawn.h): posix_spawnp and waitpid, the
// clock read just before the spawn and just after the wait, so that each
// program's time is its whole life, the loading of its libraries included.
#include "bench/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

// Runs a program with a merged environment and returns its wall time in seconds. The argument and
// environment arrays are built before the clock starts; then the child is spawned, its output
// drained to the end if wanted, and its status collected. That order matters: waiting first could
// hang on a child blocked by a full pipe.
extern char** environ;

double SpawnAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
                    std::string* output) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = strchr(*entry, '=');
    // Counts the '=' so that whole names are compared: for "PATH=/bin" the length is 5, and an
    // extra "PATHX=1" does not replace it.
    size_t nameLength = equals != nullptr ? static_cast<size_t>(equals - *entry) + 1 : strlen(*entry);
    bool replaced = false;
    for (const std::string& extra : extraEnvironment) replaced = replaced || extra.compare(0, nameLength, *entry, nameLength) == 0;
    if (!replaced) environment.push_back(*entry);
  }
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> envp, args;
  // Pointers are taken once environment is complete, since adding strings could move them.
  for (std::string& entry : environment) envp.push_back(&entry[0]);
  envp.push_back(nullptr);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int pipeEnds[2] = {-1, -1};
  if (output != nullptr && pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  auto start = std::chrono::steady_clock::now();
  pid_t child = -1;
  int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    // The parent's write end must be closed before reading, or read would never report the end of
    // the output.
    close(pipeEnds[1]);
    if (spawned == 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(pipeEnds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
    }
    close(pipeEnds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child killed by a signal has no exit status, so it also gives -1.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}
