// The fleet's part of the agent: the device's end of the fleet, started
// from agent.conf beside the hook runner (tools/agent_fleet.cpp). Built only
// with the fleet (KESTRO_FLEET_BUILT).
#pragma once

#include "tools/agent.h"

extern const AgentPart kFleetPart;
