// kestro agent: the device agent's loop (tools/agent.h says where a part
// joins it). It opens a watch of the whole store, picks up after the change
// it last applied (kept in its state file, tools/agent_state.h), and then,
// each time the watch's descriptor is readable, hands every new change to
// each part and lets each part settle; only then does the applied sequence
// move on, durably, so a change whose hooks did not run is run again at the
// next start. SIGTERM and SIGINT are held back except while the loop
// waits (ppoll), so a stop ends a round of hooks first and is never missed.
#include "tools/agent.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/agent_hooks.h"
#ifdef KESTRO_FLEET_BUILT
#include "tools/agent_fleet.h"
#endif
#include "tools/agent_state.h"
#include "tools/cli.h"
#include "tools/service_client.h"
#include "tools/store_access.h"
#include "tools/watch_client.h"

namespace {

// The agent's parts, started in this order: the hooks, then the fleet's
// device end where the program is built with the fleet.
const AgentPart* const kAgentParts[] = {
    &kHookRunnerPart,
#ifdef KESTRO_FLEET_BUILT
    &kFleetPart,
#endif
};
constexpr size_t kAgentPartCount = sizeof kAgentParts / sizeof kAgentParts[0];

volatile sig_atomic_t stopRequested = 0;
void OnStop(int) { stopRequested = 1; }

}  // namespace

int RunAgent(const Verb& verb, int argc, char** argv) {
  static const OptionRule rules[] = {{"--hooks", true}, {"--hook-timeout", true}, kStoreOption};
  CommandLine line;
  int status = ExitOk;
  if (!ReadCommandLine(verb, argc, argv, rules, sizeof rules / sizeof rules[0], &line, &status)) return status;
  if (!line.operands.empty()) return UsageError(verb, "takes no operand");
  int timeoutMs = 10000;
  if (const std::string* value = line.Value("--hook-timeout")) {
    char* end = nullptr;
    double seconds = strtod(value->c_str(), &end);
    if (value->empty() || *end != '\0' || !(seconds > 0) || seconds > 86400)
      return UsageError(verb, "--hook-timeout takes a number of seconds, not \"%s\"", value->c_str());
    timeoutMs = static_cast<int>(seconds * 1000);
  }
  if (!ChooseStore(verb, line, &status)) return status;
  const std::string* hooks = line.Value("--hooks");
  hookRunnerSettings.folder = hooks != nullptr ? *hooks : DefaultHooksFolder();
  hookRunnerSettings.timeoutMs = timeoutMs;

  AgentLoop loop;
  loop.storePath = StorePathInUse();
  loop.statePath = AgentStatePath();
  AgentState state;
  std::string error;
  int read = ReadAgentState(loop.statePath, &state, &error);
  if (read != 0 && read != ENOENT) {
    Complain(verb, "%s", error.c_str());
    return ExitFailed;
  }
  if (read == 0 && state.running && state.pid != getpid() && StateProcessRuns(state)) {
    Complain(verb, "another agent (pid %ld) runs for %s", state.pid, loop.storePath.c_str());
    return ExitFailed;
  }
  hookRunnerSettings.state = &state;

  // The stop signals wait for ppoll from here on.
  sigset_t stops, waiting;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  WatchClient watch;
  uint32_t result = watch.Open({}, 0, "kestro-agent");
  if (result == 0 && state.hasApplied) result = QX_SeekWatch(watch.watch, state.applied);
  if (result != 0) {
    Complain(verb, "cannot watch the store: %s", DescribeResult(result).c_str());
    watch.Close();
    return ExitStatusFor(result) == ExitUnreachable || result == QxResultWatchUnavailable ? ExitUnreachable
                                                                                           : ExitFailed;
  }
  state.pid = getpid();
  state.process = ProcessIdentity(state.pid);
  state.since = UtcNow();
  state.store = loop.storePath;
  state.hooks = hookRunnerSettings.folder;
  state.running = true;
  if (WriteAgentState(loop.statePath, state, &error) != 0) Complain(verb, "%s", error.c_str());
  fprintf(stderr, "kestro agent: watching %s, hooks in %s\n", loop.storePath.c_str(), state.hooks.c_str());

  void* contexts[kAgentPartCount] = {};
  size_t started = 0;
  for (; started < kAgentPartCount; ++started)
    if (!kAgentParts[started]->start(&loop, &contexts[started])) break;
  if (started < kAgentPartCount) {
    status = loop.failure != 0 ? loop.failure : ExitFailed;
    loop.stopping = true;
  }

  std::string text;
  while (!loop.stopping && !stopRequested) {
    bool changed = false;
    for (;;) {
      result = watch.Next(&text);
      if (result == QxResultWatchIdle) break;
      if (result != 0) {
        // The store cannot be read now (locked too long, damaged): said,
        // and tried again at the next notification.
        Complain(verb, "%s", DescribeResult(result).c_str());
        break;
      }
      WatchDocument document;
      if (!ReadWatchDocument(text, &document)) continue;
      AgentChange change = {document.sequence, text, document.fellBehind};
      for (size_t i = 0; i < started; ++i) kAgentParts[i]->change(&loop, contexts[i], change);
      loop.sequence = document.sequence;
      changed = true;
    }
    if (changed) {
      for (size_t i = 0; i < started; ++i) kAgentParts[i]->settle(&loop, contexts[i]);
      state.hasApplied = true;
      state.applied = loop.sequence;
      if (WriteAgentState(loop.statePath, state, &error) != 0) Complain(verb, "%s", error.c_str());
      continue;  // what came while the hooks ran
    }
    std::vector<pollfd> waits = {{static_cast<int>(watch.descriptor), POLLIN, 0}};
    for (const AgentSource& source : loop.sources) waits.push_back({source.descriptor, POLLIN, 0});
    if (ppoll(waits.data(), waits.size(), nullptr, &waiting) < 0) {
      if (errno == EINTR) continue;
      Complain(verb, "cannot wait for changes: %s", strerror(errno));
      status = ExitFailed;
      break;
    }
    for (size_t i = 1; i < waits.size(); ++i)
      if (waits[i].revents != 0)
        loop.sources[i - 1].ready(&loop, loop.sources[i - 1].context, waits[i].revents);
  }
  for (size_t i = started; i > 0; --i) kAgentParts[i - 1]->stop(&loop, contexts[i - 1]);
  state.running = false;
  if (WriteAgentState(loop.statePath, state, &error) != 0) Complain(verb, "%s", error.c_str());
  watch.Close();
  CloseSession();
  fprintf(stderr, "kestro agent: stopped\n");
  return status;
}
