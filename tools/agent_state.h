// The device agent's state file: who runs (process, since when, which store
// and hooks), the sequence of the last change whose hooks ran, and the last
// outcome of each group's hook. The agent rewrites it whole (a temporary
// file renamed into place, flushed) after each round of hooks; kestro
// status reads it. It lives beside the store as the store's name +
// ".agent" (KESTRO_AGENT_STATE names another place), and is read only when
// it is a regular file of the reading user, or root, that nobody else may
// write.
//
// The text, one item a line, fields separated by tabs:
//   kestro-agent-state 1
//   pid PID / process BOOT-ID START / since TIME / store PATH / hooks FOLDER /
//   running 0|1 / applied SEQ
//   hook GROUP TIME SEQ OUTCOME LAST-ERROR-LINE
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HookOutcome {
  std::string group;      // Network/WiFi
  std::string time;       // UTC, 2026-12-25T10:04:11Z
  uint64_t sequence = 0;  // of the last change the run applied
  std::string outcome;    // "exit 0", "exit 3", "signal 11", "killed after 10 s", "refused: ..."
  std::string lastError;  // the last line the hook wrote to standard error
  bool ok = false;        // it ran and exited 0
};

struct AgentState {
  long pid = 0;
  // Which process pid was: the system's boot and the process's start time
  // (ProcessIdentity), so that another process given the same pid later is
  // not taken for the agent. Empty in a file of an older agent.
  std::string process;
  std::string since;  // UTC
  std::string store;
  std::string hooks;
  bool running = false;
  bool hasApplied = false;
  uint64_t applied = 0;
  std::vector<HookOutcome> outcomes;  // one per group, in the order first run

  HookOutcome* Outcome(const std::string& group);  // made when missing
};

// The state file of the store the program uses (--store applied first).
std::string AgentStatePath();
// The store's path as the settings service finds it.
std::string StorePathInUse();
// Now in UTC as 2026-12-25T10:04:11Z.
std::string UtcNow();

// The identity of the running process pid: "BOOT-ID START", the system's
// boot id and the process's start time in clock ticks since boot
// (/proc/PID/stat); empty when there is no such process or it cannot be read.
std::string ProcessIdentity(long pid);
// The process the state names is alive and is the one that wrote it: its
// identity matches, or the file is an older agent's that recorded none.
bool StateProcessRuns(const AgentState& state);

// 0, ENOENT when there is none, or another errno value (EPERM for a file
// that fails the checks above) with *error saying why.
int ReadAgentState(const std::string& path, AgentState* state, std::string* error);
// 0 or an errno value with *error saying why.
int WriteAgentState(const std::string& path, const AgentState& state, std::string* error);
