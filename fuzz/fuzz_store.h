// A settings store of its own for every fuzz input: a folder made once per
// process (in memory where the system has /dev/shm, so a Set's flushes cost
// nothing), and a new store path in it for each input, so that no input
// depends on what an earlier one stored and every finding replays alone.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "xml/document.h"

namespace fuzzstore {

// Never destroyed: the handler that removes the folder runs at exit, after
// static objects may already be gone.
inline std::string& Folder() {
  static std::string* folder = new std::string;
  return *folder;
}

inline std::string& Previous() {
  static std::string* previous = new std::string;
  return *previous;
}

inline void RemoveStore(const std::string& path) {
  for (const char* suffix : {"", ".journal", ".lock", ".other"}) unlink((path + suffix).c_str());
}

// Leaves nothing behind when the fuzzer ends its run.
inline void RemoveFolder() {
  if (!Previous().empty()) RemoveStore(Previous());
  rmdir(Folder().c_str());
}

inline void MakeFolder() {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  std::string pattern = base + "/kestro-fuzz-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) __builtin_trap();
  Folder() = pattern;
  atexit(RemoveFolder);
}

// Removes the previous input's files and points the service at a new store.
inline std::string NextStore() {
  static unsigned serial = 0;
  std::string& previous = Previous();
  if (!previous.empty()) RemoveStore(previous);
  previous = Folder() + "/settings-" + std::to_string(serial++ % 2) + ".xml";
  RemoveStore(previous);
  unsetenv("KESTRO_STORE");  // it would come first
  setenv("QXAPI_STORE", previous.c_str(), 1);
  return previous;
}

// A file that is not regular (a FIFO planted by an input) reads as nothing:
// opening it to read could wait for ever.
inline std::string ReadFile(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return "";
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

inline unsigned ModeOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? static_cast<unsigned>(status.st_mode & 07777) : 0;
}

// The store and its journal as a reader would find them.
struct Snapshot {
  bool storeExists;
  std::string store;
  std::string journal;
  bool operator==(const Snapshot& o) const {
    return storeExists == o.storeExists && store == o.store && journal == o.journal;
  }
};

inline Snapshot Take(const std::string& path) {
  return Snapshot{Exists(path), ReadFile(path), ReadFile(path + ".journal")};
}

// True when the text parses and its root is the provisioning root.
inline bool ParsesAsStore(const std::string& text) {
  XmlDocument doc;
  return doc.ParseText(text.c_str()) && std::string(doc.root->name) == "wap-provisioningdoc";
}

inline bool Parses(const char* text) {
  XmlDocument doc;
  return doc.ParseText(text);
}

}  // namespace fuzzstore
