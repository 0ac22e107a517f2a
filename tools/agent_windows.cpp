// kestro agent and kestro status on Windows: the agent runs its hooks as
// POSIX processes and is not built there yet; kestro watch is.
#include "tools/cli.h"

int RunAgent(const Verb& verb, int, char**) {
  Complain(verb, "the device agent runs on Linux only");
  return ExitFailed;
}

int RunStatus(const Verb& verb, int, char**) {
  Complain(verb, "the device agent runs on Linux only");
  return ExitFailed;
}
