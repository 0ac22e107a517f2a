// The fleet as a part of the agent (tools/agent.h): when agent.conf is
// there, the device's end of the fleet (tools/fleet_device.cpp) runs on a
// thread of its own beside the agent's loop, with its own link to the
// broker and its own session with the settings service, and each change the
// agent's watch reads republishes the device's state topic, so a change made
// on the device itself (kestro set, a program) reaches the fleet as well as
// the fleet's own Sets do. Without agent.conf the part does nothing and the
// agent runs its hooks alone; a bad one stops the agent at its start with
// the file's message and exit status.
//
// The device thread inherits the agent's blocked SIGTERM and SIGINT, so a
// stop still reaches the loop's ppoll; the part's stop says "offline" and
// joins the thread.
#include "tools/agent_fleet.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tools/cli.h"
#include "tools/fleet.h"
#include "tools/fleet_config.h"

namespace {

int fleetRuns = 0;  // the part's context points here while the device's end runs

bool StartFleetPart(AgentLoop* loop, void** context) {
  *context = nullptr;
  std::string path = DefaultAgentConfigPath();
  // Only a name that is not there at all means "no fleet": a dangling link,
  // a folder or an unreadable file goes to the reader, which says what is wrong.
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) return true;
  int status = StartFleetDevice(path);
  if (status != ExitOk) {
    loop->failure = status;
    return false;
  }
  fprintf(stderr, "kestro agent: the fleet's device end from %s\n", path.c_str());
  *context = &fleetRuns;
  return true;
}

void FleetPartChange(AgentLoop*, void* context, const AgentChange&) {
  if (context != nullptr) NoteFleetStateChanged();
}

void FleetPartSettle(AgentLoop*, void*) {}

void StopFleetPart(AgentLoop*, void* context) {
  if (context != nullptr) StopFleetDevice();
}

}  // namespace

const AgentPart kFleetPart = {"fleet", StartFleetPart, FleetPartChange, FleetPartSettle, StopFleetPart};
