// The device agent (kestro agent): one loop over poll() that watches the
// store and hands each committed change to the agent's parts.
//
// Where another part joins: a part is a plain structure of function
// pointers listed in kAgentParts (tools/agent.cpp). At start each part's
// start is called with the loop; it may add descriptors to poll (an
// AgentSource: a socket to a broker, a timer descriptor) and must say
// whether it takes changes. Every committed change the agent's watch reads
// goes to each part's change, in commit order, once, as the watch's
// document (platform/qxwatch.h) with its sequence; a part that needs the
// current settings asks the store itself. The hook runner
// (tools/agent_hooks.cpp) is the first part; a part that talks to a fleet
// service is another, started beside it. A part must not block for long:
// the loop is one thread, and while one part works the others wait (the
// hook runner waits for its hook, at most the hook's timeout).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AgentLoop;

// A descriptor the loop polls for a part; ready runs when poll() says it is
// readable (or failed: revents holds what poll() said).
struct AgentSource {
  int descriptor;
  void* context;
  void (*ready)(AgentLoop* loop, void* context, short revents);
};

// One committed change as the agent's watch read it.
struct AgentChange {
  uint64_t sequence;
  std::string document;  // the watch's document of the change
  bool fellBehind;       // the document holds current values, not one change
};

struct AgentPart {
  const char* name;
  // Sets up the part; false (with a message on standard error) stops the
  // agent before it starts watching.
  bool (*start)(AgentLoop* loop, void** context);
  // One committed change, in commit order.
  void (*change)(AgentLoop* loop, void* context, const AgentChange& change);
  // After the changes of one reading: the part may do its work now (the hook
  // runner runs the hooks of the groups the changes touched, coalesced).
  void (*settle)(AgentLoop* loop, void* context);
  // The agent stops; the part lets go of what it holds.
  void (*stop)(AgentLoop* loop, void* context);
};

struct AgentLoop {
  std::vector<AgentSource> sources;  // polled beside the watch
  std::string storePath;             // the store the agent watches
  std::string statePath;             // the agent's state file (tools/agent_state.h)
  bool stopping = false;             // set by SIGTERM or SIGINT, or by a part
  uint64_t sequence = 0;             // of the last change handed to the parts
};
