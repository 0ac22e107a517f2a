// The fleet's libraries (libmosquitto, libcrypto), loaded at the fleet's
// first call into them instead of at the program's start
// (tools/fleet_libraries.cpp): what went wrong loading them, or null.
#pragma once

const char* FleetLibrariesProblem();
