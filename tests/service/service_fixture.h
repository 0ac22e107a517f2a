// A store in a fresh temporary folder for every test (QXAPI_STORE), and the
// narrow request functions of the module as one-line calls that give back the
// result and the answer text.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/kestro_api.h"
#include "platform/qxapi.h"
#include "service/store_file.h"
#include "service/store_freshness.h"

struct Reply {
  uint32_t result;
  std::string answer;
};

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool FileExists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// Bytes this process has read through system calls so far, or -1 where the
// system does not say.
inline long long BytesRead() {
  FILE* io = fopen("/proc/self/io", "r");
  if (io == nullptr) return -1;
  long long count = -1;
  char line[128];
  while (fgets(line, sizeof line, io) != nullptr)
    if (sscanf(line, "rchar: %lld", &count) == 1) break;
  fclose(io);
  return count;
}

// The flush-only lock (an open-file lock on byte 64 of the store's lock
// file), taken as a writer or a reading takes it to say a flush was made:
// held here, no Set can answer. The descriptor, or -1; closing it lets go,
// and a forked child must close its copy, which would hold the lock too.
inline int HoldFlushLock(const std::string& store) {
  int fd = open((store + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 64;
  range.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &range) == 0) return fd;
  close(fd);
  return -1;
}

// Every entry of a folder but "." and "..".
std::vector<std::string> FolderEntries(const std::string& folder);

// Waits for pid at most seconds; a child still running then is killed and
// the test fails. The status, or -1.
int WaitBounded(pid_t pid, int seconds);
// Runs body in a child and gives back what it wrote to the pipe; the child
// leaves without static destructors (as a crash would: the module's session
// stays open), and one that does not end within seconds fails the test.
std::string InChild(const std::function<std::string()>& body, int seconds = 60);

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kestro-service-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    folder = pattern;
    store = folder + "/settings.xml";
    setenv("QXAPI_STORE", store.c_str(), 1);
    unsetenv("KESTRO_STORE");  // it would come first: never a developer's own store
    QxTestClearStoreFileFaults();
  }
  void TearDown() override {
    QxTestClearStoreFileFaults();
    Uninit();
    std::string command = "rm -rf '" + folder + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << folder;
  }

  static Reply Call(ResultCode (*function)(const char*, char*, uint32_t*, uint32_t),
                    const std::string& request, uint32_t flags = 0, uint32_t capacity = 1 << 16) {
    std::vector<char> buffer(capacity, '#');
    uint32_t length = capacity;
    Reply reply;
    reply.result = function(request.c_str(), buffer.data(), &length, flags);
    reply.answer = reply.result == QxResultAnswerTooSmall ? "" : std::string(buffer.data());
    return reply;
  }
  static Reply Get(const std::string& request, uint32_t flags = 0) { return Call(KestroGetA, request, flags); }
  static Reply Set(const std::string& request, uint32_t flags = 0) { return Call(KestroSetA, request, flags); }

  // A process's Gets trust the store file they last looked at for
  // kIdentityRecheckMilliseconds: after an edit by hand under a process that
  // has the store cached, a test waits that long for its next Get to look.
  static void WaitOutTheRecheckBound() {
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdentityRecheckMilliseconds + 1));
  }

  // Wraps the body in the provisioning root.
  static std::string Doc(const std::string& body) {
    return "<wap-provisioningdoc>" + body + "</wap-provisioningdoc>";
  }

  // Files in the store's folder other than the store, its lock file and its
  // journal, history and snapshot: a temporary file left behind would show
  // here.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const std::string& name : FolderEntries(folder))
      if (name != "settings.xml" && name != "settings.xml.lock" && name != "settings.xml.journal" &&
          name != "settings.xml.history" && name != "settings.xml.snapshot")
        found.push_back(name);
    return found;
  }

  std::string folder;
  std::string store;
};
