// One program started and waited for, as a shell would, for the cold-start
// rows of service_bench: every program there goes through this one spawner.
#pragma once

#include <string>
#include <vector>

// Starts argv[0] (looked up on PATH when it holds no '/') with the process's
// environment plus the entries of extraEnvironment ("NAME=value", replacing
// one of the same name), standard input from /dev/null and standard output
// into *output when given, else to /dev/null; waits for it. Returns the
// seconds from the start to the end of the wait, or -1 when the program could
// not start or did not exit with status 0.
double SpawnAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
                    std::string* output);
