// kestro status: the device agent as its state file tells it
// (tools/agent_state.h): running or not (the process it names is alive and
// the file says it runs), since when, which store and hooks, the last change
// it applied, and the last run of each group's hook.
#include <errno.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "tools/agent_state.h"
#include "tools/cli.h"
#include "tools/json_output.h"
#include "tools/store_access.h"

// Prints the agent's state as text or, with --json, as one object, after combining what the state
// file claims with whether the process it names still runs. The exit status is ExitOk only when
// the agent is running, in both forms, so a script can test it without reading the output. A
// missing state file is an ordinary answer, "not running"; any other failure to read it ends the
// verb with a complaint and no report.
int RunStatus(const Verb& verb, int argc, char** argv) {
  static const OptionRule rules[] = {{"--json", false}, kStoreOption};
  CommandLine line;
  int status = ExitOk;
  if (!ReadCommandLine(verb, argc, argv, rules, sizeof rules / sizeof rules[0], &line, &status)) return status;
  if (!line.operands.empty()) return UsageError(verb, "takes no operand");
  // --store works by setting KESTRO_STORE in this process, so it is applied before anything below
  // asks which store is in use.
  if (!ChooseStore(verb, line, &status)) return status;
  std::string path = AgentStatePath();
  AgentState state;
  std::string error;
  int read = ReadAgentState(path, &state, &error);
  if (read != 0 && read != ENOENT) {
    Complain(verb, "%s", error.c_str());
    return ExitFailed;
  }
  // Alive and the agent itself: a pid given to another process since the
  // agent ended is told apart by its start time.
  bool alive = read == 0 && StateProcessRuns(state);
  // The file's own claim is not enough: an agent that died abruptly leaves it saying running, so
  // the process must be alive too.
  bool running = read == 0 && state.running && alive;
  if (line.Has("--json")) {
    JsonWriter json;
    json.BeginObject();
    json.Key("agent");
    json.BeginObject();
    json.Key("running");
    json.Bool(running);
    // Without a state file the object holds just running and store, so readers of the JSON must
    // allow for the other keys being absent.
    if (read == 0) {
      json.Key("pid");
      json.Number(state.pid);
      json.Key("since");
      json.String(state.since);
      json.Key("store");
      json.String(state.store);
      json.Key("hooks");
      json.String(state.hooks);
      json.Key("applied");
      // null tells "no change yet" apart from a change numbered 0.
      if (state.hasApplied) json.Number(static_cast<int64_t>(state.applied));
      else json.Null();
      json.Key("endedWithoutStopping");
      // True when the file still says running but its process is gone; an agent that recorded its
      // stop gives false.
      json.Bool(state.running && !alive);
    } else {
      json.Key("store");
      json.String(StorePathInUse());
    }
    json.EndObject();
    json.Key("hooks");
    json.BeginArray();
    for (const HookOutcome& outcome : state.outcomes) {
      json.BeginObject();
      json.Key("group");
      json.String(outcome.group);
      json.Key("time");
      json.String(outcome.time);
      json.Key("sequence");
      json.Number(static_cast<int64_t>(outcome.sequence));
      json.Key("outcome");
      json.String(outcome.outcome);
      json.Key("ok");
      json.Bool(outcome.ok);
      json.Key("lastError");
      json.String(outcome.lastError);
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    Output(json.Finish());
    return running ? ExitOk : ExitFailed;
  }
  if (read == ENOENT) {
    OutputFormat("agent: not running (it never ran for %s)\n", EscapeText(StorePathInUse()).c_str());
    return ExitFailed;
  }
  // The order matters: once running is ruled out, state.running alone means the process went away
  // without recording a stop.
  if (running) {
    OutputFormat("agent: running (pid %ld) since %s\n", state.pid, state.since.c_str());
  } else if (state.running) {
    OutputFormat("agent: not running (pid %ld, started %s, ended without stopping)\n", state.pid,
                 state.since.c_str());
  } else {
    OutputFormat("agent: not running (last started %s)\n", state.since.c_str());
  }
  // Paths are escaped so that a line break in one cannot split the report's lines.
  OutputFormat("store: %s\nhooks: %s\n", EscapeText(state.store).c_str(), EscapeText(state.hooks).c_str());
  if (state.hasApplied) OutputFormat("applied: change %llu\n", static_cast<unsigned long long>(state.applied));
  else OutputFormat("applied: no change yet\n");
  for (const HookOutcome& outcome : state.outcomes) {
    OutputFormat("%s: %s at %s (change %llu)", EscapeText(outcome.group).c_str(), outcome.outcome.c_str(),
                 outcome.time.c_str(), static_cast<unsigned long long>(outcome.sequence));
    // The error joins the hook's line, which is why the line feed is written separately
    // afterwards.
    if (!outcome.lastError.empty()) OutputFormat(": %s", EscapeText(outcome.lastError).c_str());
    Output("\n");
  }
  return running ? ExitOk : ExitFailed;
}
