// kestro fleet: the administrator's verbs (push, ls, get), the device's end
// (device, which the agent runs) and id, each a verb of its own with its
// help, reached through "kestro fleet NAME".
#pragma once

#include <string>

#include "tools/cli.h"

int RunFleet(const Verb& verb, int argc, char** argv);

int RunFleetPush(const Verb& verb, int argc, char** argv);
int RunFleetList(const Verb& verb, int argc, char** argv);
int RunFleetGet(const Verb& verb, int argc, char** argv);
int RunFleetDevice(const Verb& verb, int argc, char** argv);
int RunFleetId(const Verb& verb, int argc, char** argv);

// The device's end inside another program's loop (the agent's): started on a
// thread of its own from agent.conf at configPath (ExitOk, or the status a
// bad file gives, with the message printed), told when the store changed so
// that the state topic follows, stopped (offline said, link closed) and
// joined. One at a time.
int StartFleetDevice(const std::string& configPath);
void NoteFleetStateChanged();
void StopFleetDevice();
