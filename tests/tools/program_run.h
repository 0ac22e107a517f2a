// Runs the kestro program as a user does - arguments, standard input, the
// environment - and keeps what it wrote to standard output and standard
// error apart, with its exit status. Header-only: each test file of the
// program includes it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct ProgramRun {
  std::string out;
  std::string err;
  int status;  // exit status; 128 + signal when a signal ended it; -1 if it could not run
};

// A folder of its own for each test, removed with it.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = testing::TempDir() + "kestro_tool_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
    path_ = made != nullptr ? std::string(made) : std::string();
  }
  ~ScratchFolder() {
    if (!path_.empty()) {
      std::string command = "rm -rf '" + path_ + "'";
      if (system(command.c_str()) != 0) {
      }
    }
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  std::string path_;
};

inline std::string ReadWhole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Runs program with arguments in folder; standard input is the text given, or
// /dev/null; extra is a list of "NAME=VALUE" put into the environment, and
// stdoutPath, when given, receives standard output instead of a file of our
// own (a /dev/full, say).
inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& folder, const std::string* input = nullptr,
                             const std::vector<std::string>& extra = {},
                             const char* stdoutPath = nullptr) {
  ProgramRun run{"", "", -1};
  std::string inFile = folder + "/.stdin";
  std::string outFile = folder + "/.stdout";
  std::string errFile = folder + "/.stderr";
  if (input != nullptr) std::ofstream(inFile, std::ios::binary) << *input;
  pid_t child = fork();
  if (child < 0) return run;
  if (child == 0) {
    int in = open(input != nullptr ? inFile.c_str() : "/dev/null", O_RDONLY);
    int out = open(stdoutPath != nullptr ? stdoutPath : outFile.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(folder.c_str()) != 0) _exit(126);
    // The tests name their stores; a store of the caller's own comes first
    // otherwise, and would be written to.
    unsetenv("KESTRO_STORE");
    for (const std::string& setting : extra) putenv(const_cast<char*>(setting.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (stdoutPath == nullptr) run.out = ReadWhole(outFile);
  run.err = ReadWhole(errFile);
  return run;
}
