// The agent's hook runner: which hook a changed setting calls for, the
// checks a hook passes before it runs, and one run of it (tools/agent.h
// shows where the runner sits in the agent).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/agent.h"
#include "tools/agent_state.h"

// The hooks folder: KESTRO_HOOKS_PATH, else /etc/kestro/hooks.d for root,
// else $XDG_CONFIG_HOME/kestro/hooks.d (~/.config/kestro/hooks.d).
std::string DefaultHooksFolder();

// The group whose hook applies a change at path (Group/Sub/Name, or
// Group/Sub/ for a removed group): the innermost group, the removed group
// itself first, that has a file below folder. Empty when none has.
std::string HookGroupFor(const std::string& folder, const std::string& path);

// What a hook runs with.
struct HookRun {
  std::string folder;
  std::string group;
  std::vector<std::string> changed;  // names below the group, as the document gave them
  uint64_t sequence = 0;
  std::string input;                 // the group's settings document
  int timeoutMs = 10000;
};

// Runs the hook of run.group after checking it (owner, mode, type): the
// outcome, its time and last error line go to *outcome, and what the hook
// printed to the agent's standard error, a line at a time, prefixed.
void RunHook(const HookRun& run, HookOutcome* outcome);

// The hook runner as a part of the agent.
extern const AgentPart kHookRunnerPart;
// Set by the agent before the parts start.
struct HookRunnerSettings {
  std::string folder;
  int timeoutMs = 10000;
  AgentState* state = nullptr;  // outcomes go here
};
extern HookRunnerSettings hookRunnerSettings;
