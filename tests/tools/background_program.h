// A kestro program left running beside the test (kestro watch, kestro
// agent): its standard output read line by line as it comes, with a bound
// on every wait, and stopped with a signal of the test's choosing. Killed
// when the test ends, whatever happened.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

struct BackgroundProgram {
  pid_t pid = -1;
  int output = -1;      // the read end of its standard output
  std::string pending;  // read but not yet taken as lines
  int status = -1;      // once ended: exit status, or 128 + signal

  // Runs program with arguments in folder, extra in its environment, its
  // standard error into errPath.
  bool Start(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder,
             const std::vector<std::string>& extra, const std::string& errPath) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int in = open("/dev/null", O_RDONLY);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || err < 0 || chdir(folder.c_str()) != 0) _exit(126);
      dup2(in, 0);
      dup2(pipeEnds[1], 1);
      dup2(err, 2);
      close(pipeEnds[0]);
      unsetenv("KESTRO_STORE");
      for (const std::string& setting : extra) putenv(const_cast<char*>(setting.c_str()));
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(pipeEnds[1]);
    output = pipeEnds[0];
    return true;
  }

  // The next line of its output (without the line feed), waiting at most
  // seconds; false when none came (or the output ended).
  bool NextLine(std::string* line, double seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      size_t newline = pending.find('\n');
      if (newline != std::string::npos) {
        *line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || output < 0) return false;
      pollfd wait = {output, POLLIN, 0};
      if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t got = read(output, buffer, sizeof buffer);
      if (got <= 0) {
        close(output);
        output = -1;
        continue;
      }
      pending.append(buffer, size_t(got));
    }
  }

  // Waits at most seconds for it to end; its status, or -1 (then it is
  // killed).
  int Wait(double seconds) {
    if (pid < 0) return status;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int raw = 0;
    while (waitpid(pid, &raw, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &raw, 0);
        pid = -1;
        return -1;
      }
      usleep(10000);
    }
    pid = -1;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status;
  }

  ~BackgroundProgram() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (output >= 0) close(output);
  }
};

#include <dirent.h>

#include <climits>

// Whether process pid holds an inotify descriptor: a kestro watch or agent
// has opened its watch once it does. Waits at most seconds.
inline bool WaitForWatch(pid_t pid, double seconds = 10) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  while (std::chrono::steady_clock::now() < deadline) {
    if (DIR* fds = opendir(folder.c_str())) {
      bool found = false;
      while (dirent* entry = readdir(fds)) {
        char target[PATH_MAX];
        ssize_t length = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, size_t(length)) == "anon_inode:inotify") found = true;
      }
      closedir(fds);
      if (found) return true;
    }
    usleep(10000);
  }
  return false;
}
