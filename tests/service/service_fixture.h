// A store in a fresh temporary folder for every test (QXAPI_STORE), and the
// narrow request functions of the module as one-line calls that give back the
// result and the answer text.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/kestro_api.h"
#include "platform/qxapi.h"
#include "service/store_file.h"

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

// Every entry of a folder but "." and "..".
std::vector<std::string> FolderEntries(const std::string& folder);

// Runs body in a child that leaves without closing its session (as a
// crash would, but at a moment the test chooses) and gives back what it
// wrote to the pipe.
template <typename Body>
inline std::string InChild(Body body) {
  int ends[2];
  if (pipe(ends) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    std::string out = body();
    if (write(ends[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(2);
    _exit(0);  // no static destructors: the module's session stays open
  }
  close(ends[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(got));
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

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

  // Wraps the body in the provisioning root.
  static std::string Doc(const std::string& body) {
    return "<wap-provisioningdoc>" + body + "</wap-provisioningdoc>";
  }

  // Files in the store's folder other than the store, its lock file and its
  // journal: a temporary file left behind would show here.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const std::string& name : FolderEntries(folder))
      if (name != "settings.xml" && name != "settings.xml.lock" && name != "settings.xml.journal")
        found.push_back(name);
    return found;
  }

  std::string folder;
  std::string store;
};
