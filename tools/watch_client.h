// The program as a watcher of the store: a watch of libqxapi.so
// (platform/qxwatch.h) opened in a session of its own, its documents taken
// one at a time, and a document read back into the settings it names.
// Shared by kestro watch and kestro agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/qxwatch.h"

struct WatchClient {
  QxHandle session = 0;
  QxWatch watch = 0;
  intptr_t descriptor = -1;  // poll it for reading (a HANDLE on Windows)

  // 0, or the result code of the first call that failed.
  uint32_t Open(const std::vector<std::string>& paths, uint32_t flags, const char* sessionName);
  // The next document: 0 with *document set, QxResultWatchIdle when none is
  // pending, or another result code.
  uint32_t Next(std::string* document);
  // Waits for the descriptor at most timeoutMs (-1: without end): 1 when
  // it is ready, 0 when the time passed, -1 when interrupted by a signal or
  // failed (errno says which).
  int Wait(int timeoutMs) const;
  void Close();
};

// Ctrl-C and a stop request (SIGTERM) set *flag instead of ending the
// program, and interrupt a Wait; a reader that went away shows as a failed
// write instead of SIGPIPE.
void CatchStopSignals(volatile int* flag);

// One entry of a watch document.
struct WatchEntry {
  std::string path;    // Group/Name; a removed group's path ends in "/"
  std::string value;   // empty for a removal or a secret without its value
  bool removed = false;
  bool secret = false;  // the value is not given
};

struct WatchDocument {
  uint64_t sequence = 0;
  bool fellBehind = false;
  std::vector<WatchEntry> entries;  // in document order
};

// False when text is not a watch document.
bool ReadWatchDocument(const std::string& text, WatchDocument* document);
