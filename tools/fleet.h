// kestro fleet: the administrator's verbs (push, ls, get), the device's end
// (device, which the agent runs) and id, each a verb of its own with its
// help, reached through "kestro fleet NAME".
#pragma once

#include "tools/cli.h"

int RunFleet(const Verb& verb, int argc, char** argv);

int RunFleetPush(const Verb& verb, int argc, char** argv);
int RunFleetList(const Verb& verb, int argc, char** argv);
int RunFleetGet(const Verb& verb, int argc, char** argv);
int RunFleetDevice(const Verb& verb, int argc, char** argv);
int RunFleetId(const Verb& verb, int argc, char** argv);
