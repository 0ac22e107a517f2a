// kestro watch: prints each committed change of the watched settings the
// moment it is committed, by any program, as get prints settings
// ("PATH = VALUE"; a removal "PATH (removed)"), one JSON object a line with
// --json, or the watch's documents themselves with --xml. Standard output
// is flushed after each change, so a pipe's reader sees it at once; Ctrl-C
// or a reader that went away ends the watch with status 0.
#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/cli.h"
#include "tools/json_output.h"
#include "tools/service_client.h"
#include "tools/settings_path.h"
#include "tools/store_access.h"
#include "tools/watch_client.h"

namespace {

#ifdef _WIN32
const char kNullDevice[] = "NUL";
#else
const char kNullDevice[] = "/dev/null";
#endif

volatile int interrupted = 0;

// What one document prints as, in the form asked for.
std::string Shown(const WatchDocument& document, const std::string& text, bool asXml, bool asJson) {
  if (asXml) return text + (text.empty() || text.back() != '\n' ? "\n" : "");
  std::string out;
  for (const WatchEntry& entry : document.entries) {
    if (asJson) {
      JsonWriter json;
      json.BeginObject();
      json.Key("sequence");
      json.Number(static_cast<int64_t>(document.sequence));
      json.Key("path");
      json.String(entry.path);
      if (entry.removed) {
        json.Key("removed");
        json.Bool(true);
      } else if (entry.secret) {
        json.Key("secret");
        json.Bool(true);
      } else {
        json.Key("value");
        json.String(entry.value);
      }
      if (document.fellBehind) {
        json.Key("fellBehind");
        json.Bool(true);
      }
      json.EndObject();
      out += json.Finish();
    } else if (entry.removed) {
      out += EscapeText(entry.path) + " (removed)\n";
    } else {
      out += EscapeText(entry.path) + " = " + (entry.secret ? std::string("(secret)") : EscapeText(entry.value)) + "\n";
    }
  }
  return out;
}

// Writes and flushes; false when the reader went away (or output failed).
bool Deliver(const std::string& text) {
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) return false;
  return true;
}

}  // namespace

int RunWatch(const Verb& verb, int argc, char** argv) {
  static const OptionRule rules[] = {
      {"--json", false}, {"--xml", false}, {"--once", false}, {"--timeout", true},
      {"--show-secrets", false}, kStoreOption,
  };
  CommandLine line;
  int status = ExitOk;
  if (!ReadCommandLine(verb, argc, argv, rules, sizeof rules / sizeof rules[0], &line, &status)) return status;
  bool asJson = line.Has("--json");
  bool asXml = line.Has("--xml");
  if (asJson && asXml) return UsageError(verb, "--json and --xml do not go together");
  double timeout = -1;
  if (const std::string* value = line.Value("--timeout")) {
    char* end = nullptr;
    timeout = strtod(value->c_str(), &end);
    if (value->empty() || *end != '\0' || !(timeout >= 0) || timeout > 1e9)
      return UsageError(verb, "--timeout takes a number of seconds, not \"%s\"", value->c_str());
  }
  std::vector<std::string> paths;
  for (const char* operand : line.operands) {
    SettingsPath path;
    std::string error;
    if (!ParseSettingsPath(operand, &path, &error)) return UsageError(verb, "%s", error.c_str());
    paths.push_back(operand);
  }
  if (!ChooseStore(verb, line, &status)) return status;

  // Ctrl-C ends the watch as a wanted end; a closed pipe shows as EPIPE.
  CatchStopSignals(&interrupted);

  WatchClient client;
  uint32_t result = client.Open(paths, line.Has("--show-secrets") ? QX_WATCH_SECRETS : 0, "kestro-watch");
  if (result != 0) {
    Complain(verb, "%s", DescribeResult(result).c_str());
    return ExitStatusFor(result) == ExitUnreachable || result == QxResultWatchUnavailable ? ExitUnreachable
                                                                                           : ExitFailed;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout < 0 ? 0 : timeout);
  std::string text;
  bool changed = false;
  for (bool done = false; !done && !interrupted;) {
    // Whatever is pending first: the watch may hold changes before any
    // notification comes.
    for (;;) {
      result = client.Next(&text);
      if (result == QxResultWatchIdle) break;
      if (result != 0) {
        Complain(verb, "%s", DescribeResult(result).c_str());
        client.Close();
        return ExitStatusFor(result);
      }
      WatchDocument document;
      if (!ReadWatchDocument(text, &document)) continue;
      if (document.fellBehind && !asXml && !asJson)
        fprintf(stderr, "kestro watch: changes were missed; the current values follow\n");
      if (!Deliver(Shown(document, text, asXml, asJson))) {
        // The reader went away: the watch is over, as wanted.
        client.Close();
        clearerr(stdout);
        if (freopen(kNullDevice, "w", stdout) == nullptr) exit(ExitOk);
        return ExitOk;
      }
      changed = changed || !document.entries.empty();
      if (line.Has("--once") && !document.entries.empty()) {
        done = true;
        break;
      }
    }
    if (done) break;
    int wait = -1;
    if (timeout >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        status = changed ? ExitOk : ExitFailed;
        break;
      }
      wait = static_cast<int>(left.count()) + 1;
    }
    if (client.Wait(wait) < 0 && errno != EINTR) {
      Complain(verb, "cannot wait for changes: %s", strerror(errno));
      status = ExitFailed;
      break;
    }
  }
  client.Close();
  return status;
}
