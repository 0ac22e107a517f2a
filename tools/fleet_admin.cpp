// The administrator's end of the fleet: kestro fleet push, ls, get and id.
// Each opens a short-lived MQTT 5 link (a clean session under a random client
// id), reads the devices' retained status messages, and for push and get
// publishes one request (one per named device, or one to the group's topic)
// and gathers the answers that carry its request id until every expected
// device answered or the time is up.
//
// That every retained status has arrived is known by a message of our own:
// it is published after the subscriptions, on a topic only we read, and the
// broker delivers it after what the subscriptions brought.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/qxapi.h"
#include "tools/cli.h"
#include "tools/diagnosis.h"
#include "tools/fleet.h"
#include "tools/fleet_config.h"
#include "tools/fleet_link.h"
#include "tools/fleet_topics.h"
#include "tools/json_output.h"
#include "tools/settings_output.h"
#include "tools/settings_path.h"
#include "xml/cursor.h"

namespace {

// Runs the administrator's verbs as one sequence: check the command line and local input,
// configure an AdminSession, connect, exchange if devices must be asked, then print. Connect
// leaves the known devices in the session's map, which ls prints and which Exchange uses to turn a
// group into the ids it waits for. Exchange fills a map from device id to answer, and push and get
// derive their rows, their JSON and their exit status from that map. The id verb stands apart: it
// reads the agent's configuration and opens no link.
const OptionRule kLinkOptions[] = {
    {"--config", true}, {"--broker", true},       {"--ca-file", true}, {"--cert", true},
    {"--key", true},    {"--username", true},     {"--topic-prefix", true}, {"--insecure", false},
};
// The size has to be taken from the array itself, since WithLinkOptions copies the rules by
// pointer and count.
const size_t kLinkOptionCount = sizeof kLinkOptions / sizeof kLinkOptions[0];

// Returns the verb's own rules followed by the shared link rules, by value. The callers keep the
// vector in a local because ReadCommandLine is handed a pointer into it.
std::vector<OptionRule> WithLinkOptions(std::initializer_list<OptionRule> own) {
  std::vector<OptionRule> rules(own);
  rules.insert(rules.end(), kLinkOptions, kLinkOptions + kLinkOptionCount);
  return rules;
}

// Taken from the steady clock, so setting the system time during a wait neither shortens nor
// lengthens it. The value means something only when compared with another one from here.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Gives two lower-case digits for each byte, so 8 bytes make 16 characters and 16 bytes make 32.
// The buffer of 3 holds two digits and the terminator.
std::string RandomHex(size_t bytes) {
  std::random_device source;
  std::string text;
  char hex[3];
  for (size_t i = 0; i < bytes; ++i) {
    snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(source() & 0xFF));
    text += hex;
  }
  return text;
}

// What a device last said of itself, as Take read it from the status message: the payload is the
// status and the rest are message properties. A property the message lacks leaves an empty string.
struct DeviceStatus {
  std::string status;
  std::string version;
  std::string time;
  std::vector<std::string> groups;
};

// An entry exists from the moment a device is expected, so answered has to be tested before
// result: the initial 0 is also the code for success. The document is the payload of the answer
// and stays empty until one comes.
struct DeviceAnswer {
  bool answered = false;
  uint32_t result = 0;
  std::string document;
};

// The state one verb shares between its steps. The caller sets verb first, because the error
// messages dereference it, then calls Configure and then Connect, each only if the step before
// gave ExitOk.
struct AdminSession {
  const Verb* verb = nullptr;
  FleetConfig config;
  FleetLink link;
  std::string clientId;
  std::map<std::string, DeviceStatus> devices;

  // The configuration and the options over it. Returns ExitOk, or the
  // status to end with (a message printed).
  int Configure(const CommandLine& line) {
    std::string error;
    const std::string* named = line.Value("--config");
    std::string path = named != nullptr ? *named : DefaultAdminConfigPath();
    // The last test tells ReadFleetConfig whether the path is the default one or one the user
    // named.
    if (!ReadFleetConfig(path, named == nullptr, &config, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return ExitUsage;
    }
    // An option replaces the file's value only when it was given, so these must come after the
    // file is read. No option sets the password.
    if (const std::string* v = line.Value("--broker")) config.broker = *v;
    if (const std::string* v = line.Value("--ca-file")) config.caFile = *v;
    if (const std::string* v = line.Value("--cert")) config.certFile = *v;
    if (const std::string* v = line.Value("--key")) config.keyFile = *v;
    if (const std::string* v = line.Value("--username")) config.username = *v;
    // Checked before it is stored because every topic is built from it: a "/" would add a level,
    // and "+" or "#" would act as wildcards in the subscriptions.
    if (const std::string* v = line.Value("--topic-prefix")) {
      if (!IsTopicWord(*v)) return UsageError(*verb, "--topic-prefix is one topic level, without \"/\", \"+\", \"#\"");
      config.topicPrefix = *v;
    }
    // The option can only switch this on; without it the value from the file stands.
    if (line.Has("--insecure")) config.insecure = true;
    // Runs on the merged result, so a broker from the file and a key from an option are judged
    // together.
    if (!CheckFleetConfig(&config, &error)) {
      Complain(*verb, "%s", error.c_str());
      return ExitUsage;
    }
    return ExitOk;
  }

  // The link, with every retained status read.
  int Connect() {
    std::string error;
    // A broker closes an existing connection when another client arrives with the same id, so two
    // administrators at work together need different ones. The random part also keeps their sync
    // topics apart.
    clientId = "kestro-admin-" + RandomHex(8);
    if (!link.Open(config, clientId, false, nullptr, 10000, &error)) {
      Complain(*verb, "%s", error.c_str());
      return ExitUnreachable;
    }
    std::string sync = config.topicPrefix + "/admin/" + clientId + "/sync";
    // The order matters: the status filter comes before sync, so that the marker follows the
    // retained messages. The answer filter is already in place before Exchange publishes anything,
    // so a quick answer is not missed.
    if (!link.Subscribe(EveryDeviceTopic(config.topicPrefix, "status"), &error) ||
        !link.Subscribe(EveryDeviceTopic(config.topicPrefix, "answer"), &error) ||
        !link.Subscribe(sync, &error)) {
      Complain(*verb, "%s", error.c_str());
      return ExitUnreachable;
    }
    FleetOutgoing marker;
    marker.topic = sync;
    marker.payload = "sync";
    if (!link.Publish(marker, &error)) {
      Complain(*verb, "%s", error.c_str());
      return ExitUnreachable;
    }
    int64_t deadline = NowMs() + 10000;
    bool synced = false;
    // Take runs on each round even though only the marker is looked for, because taking the
    // messages is what fills devices.
    while (!synced && NowMs() < deadline) {
      if (!link.Pump(100)) break;
      for (const FleetMessage& message : Take())
        if (message.topic == sync) synced = true;
    }
    if (!synced) {
      Complain(*verb, "%s: the broker did not deliver our own message in 10 s; is this role "
               "allowed to read and write %s/admin/#?", config.broker.c_str(), config.topicPrefix.c_str());
      return ExitUnreachable;
    }
    return ExitOk;
  }

  // What arrived; status messages are taken in on the way.
  std::vector<FleetMessage> Take() {
    // The swap empties link.received in one step, so no message is handled twice. Everything but
    // the status messages is handed back in the order of arrival, and a caller that ignores it
    // loses it.
    std::vector<FleetMessage> batch;
    batch.swap(link.received);
    std::vector<FleetMessage> rest;
    for (FleetMessage& message : batch) {
      std::string device = DeviceOfTopic(config.topicPrefix, message.topic, "status");
      if (device.empty()) {
        rest.push_back(std::move(message));
        continue;
      }
      if (message.payload.empty()) {  // a retained status removed
        devices.erase(device);
        continue;
      }
      // Creates the entry or overwrites the earlier one, so the latest status wins. Each field is
      // set again, so that nothing from an older message survives in it.
      DeviceStatus& status = devices[device];
      status.status = message.payload;
      status.version = message.Property("version") != nullptr ? *message.Property("version") : "";
      status.time = message.Property("time") != nullptr ? *message.Property("time") : "";
      status.groups.clear();
      if (const std::string* groups = message.Property("groups")) {
        // Splits at commas and skips empty names. For "north,,south" it takes "north" at 0, finds
        // nothing between the commas at 6, and takes "south" from 7 to the end at 12; then at is
        // 13 and the loop stops.
        for (size_t at = 0; at < groups->size();) {
          size_t comma = groups->find(',', at);
          if (comma == std::string::npos) comma = groups->size();
          if (comma > at) status.groups.push_back(groups->substr(at, comma - at));
          at = comma + 1;
        }
      }
    }
    return rest;
  }

  // Answers from the statuses taken in so far, so it is useful only after Connect. The ids come in
  // the map's sorted order, and an unknown group gives an empty list.
  std::vector<std::string> GroupMembers(const std::string& group) const {
    std::vector<std::string> members;
    for (const auto& entry : devices)
      for (const std::string& g : entry.second.groups)
        if (g == group) members.push_back(entry.first);
    return members;
  }
};

// Who is asked, from --device and --group.
struct Targets {
  std::vector<std::string> devices;
  std::string group;
};

// Fills targets with either device ids or one group. On false a message has been printed and
// status holds what the verb must return.
bool ReadTargets(const Verb& verb, const CommandLine& line, Targets* targets, int* status) {
  // Walks all the options, because --device may be repeated and each one adds a device.
  for (const auto& option : line.options) {
    if (option.first == "--device") {
      if (!IsTopicWord(option.second)) {
        *status = UsageError(verb, "\"%s\" is no device id", OneLine(option.second.c_str()).c_str());
        return false;
      }
      targets->devices.push_back(option.second);
    }
  }
  if (const std::string* group = line.Value("--group")) targets->group = *group;
  // The two are equal when both are missing or both are given, and both cases are refused. An
  // empty --group value counts as no group.
  if (targets->devices.empty() == targets->group.empty()) {
    *status = UsageError(verb, "name the devices with --device ID... or a group with --group NAME (one of the two)");
    return false;
  }
  if (!targets->group.empty() && !IsTopicWord(targets->group)) {
    *status = UsageError(verb, "\"%s\" is no group name", OneLine(targets->group.c_str()).c_str());
    return false;
  }
  return true;
}

// On success timeoutMs is always set, to the default of 30 s when the option is absent. For
// "--timeout 2.5" it becomes 2500.
bool ReadTimeout(const Verb& verb, const CommandLine& line, int* timeoutMs, int* status) {
  *timeoutMs = 30000;
  if (const std::string* text = line.Value("--timeout")) {
    char* end = nullptr;
    double seconds = strtod(text->c_str(), &end);
    // Empty text needs its own test, as strtod then leaves end on the terminator as if all had
    // been read. Writing !(seconds > 0) also refuses NaN, which a plain seconds <= 0 would let
    // through. The upper limit gives 86400000 ms, which fits an int.
    if (text->empty() || *end != '\0' || !(seconds > 0) || seconds > 86400) {
      *status = UsageError(verb, "--timeout takes seconds, more than 0 and at most 86400");
      return false;
    }
    *timeoutMs = static_cast<int>(seconds * 1000);
  }
  return true;
}

// Redraws one line in place on stderr, which keeps stdout for the table or the JSON. With 3 of 4
// answered, 3 * 30 / 4 gives 22 marks and 8 blanks. Nothing expected draws a full bar, which also
// avoids dividing by zero.
void ShowProgress(size_t answered, size_t expected, bool last) {
  const int width = 30;
  int filled = expected == 0 ? width : static_cast<int>(answered * width / expected);
  if (filled > width) filled = width;
  fprintf(stderr, "\r[%.*s%*s] %zu/%zu answered", filled, "##############################", width - filled, "",
          answered, expected);
  if (last) fputc('\n', stderr);
  fflush(stderr);
}

// Publishes the request and gathers the answers: answers holds an entry for
// every expected device, answered or not, and for each that answered.
int Exchange(AdminSession* session, const Targets& targets, const char* action, const std::string& document,
             int timeoutMs, std::string* requestId, std::map<std::string, DeviceAnswer>* answers) {
  const std::string& prefix = session->config.topicPrefix;
  *requestId = RandomHex(16);
  // Fixed before publishing: a status that arrives during the wait updates the session's devices
  // but not this list.
  std::vector<std::string> expected =
      targets.group.empty() ? targets.devices : session->GroupMembers(targets.group);
  // Indexing creates the entry, so a device that never answers still gets its row and still counts
  // against success in ExitFor.
  for (const std::string& device : expected) (*answers)[device];
  std::vector<FleetOutgoing> requests;
  FleetOutgoing request;
  request.payload = document;
  // The id travels both as correlation data and as a property, and the test on the answers below
  // wants it in both places.
  request.correlation = *requestId;
  request.properties = {{"action", action}, {"request-id", *requestId}};
  if (targets.group.empty()) {
    for (const std::string& device : targets.devices) {
      // One request object is reused: only the topics change from device to device, and push_back
      // stores a copy.
      request.topic = DeviceRequestTopic(prefix, device);
      request.responseTopic = DeviceAnswerTopic(prefix, device);
      requests.push_back(request);
    }
  } else {
    // One message for the whole group; each device answers on its own topic.
    request.topic = GroupRequestTopic(prefix, targets.group);
    requests.push_back(request);
  }
  std::string error;
  // A failure stops here, but requests published before it are not taken back, so some of the
  // named devices may still act on theirs.
  for (const FleetOutgoing& one : requests) {
    if (!session->link.Publish(one, &error)) {
      Complain(*session->verb, "%s", error.c_str());
      return ExitUnreachable;
    }
  }
  bool progress = isatty(2) != 0;
  size_t answered = 0;
  // The time starts after the last request is published, so a long list of devices does not use it
  // up.
  int64_t deadline = NowMs() + timeoutMs;
  if (progress) ShowProgress(0, expected.size(), false);
  // Ends early once every expected device has answered. With nobody expected, 0 < 0 would end it
  // at once, hence the second condition.
  while (NowMs() < deadline && (answered < expected.size() || expected.empty())) {
    if (!session->link.Pump(100)) {
      Complain(*session->verb, "lost the link to %s while waiting for answers", session->config.broker.c_str());
      if (progress) ShowProgress(answered, expected.size(), true);
      return ExitUnreachable;
    }
    for (const FleetMessage& message : session->Take()) {
      std::string device = DeviceOfTopic(prefix, message.topic, "answer");
      const std::string* id = message.Property("request-id");
      // The subscription covers the answers of all devices to anyone, so those to another
      // administrator's request, or to an earlier one, are passed over here.
      if (device.empty() || message.correlation != *requestId || id == nullptr || *id != *requestId) continue;
      // Also makes an entry for a device that was not expected, such as a group member whose
      // status had not been seen. It then appears in the output like the others.
      DeviceAnswer& answer = (*answers)[device];
      if (answer.answered) continue;  // an answer given again for a delivery given again
      answer.answered = true;
      const std::string* result = message.Property("result");
      // The result is read as hexadecimal text. An answer without one gets a failure code, because
      // 0 would report it as applied.
      answer.result = result != nullptr ? static_cast<uint32_t>(strtoul(result->c_str(), nullptr, 16))
                                        : QxResultFleetRequestMalformed;
      answer.document = message.payload;
      // Only expected devices move the count. With two expected, one stranger and one of the two
      // leave it at 1, so the wait goes on for the second.
      bool wasExpected = false;
      for (const std::string& e : expected) wasExpected = wasExpected || e == device;
      if (wasExpected) ++answered;
      if (progress) ShowProgress(answered, expected.size(), false);
    }
    // Without expected devices (a group no status names) the answers that
    // come are all there is; wait the time out for them.
  }
  if (progress) ShowProgress(answered, expected.size(), true);
  return ExitOk;
}

// The settings paths of the failing parts of an answer.
std::vector<std::string> FailingParts(const std::string& answer) {
  // An empty or unreadable answer gives an empty list, which the caller cannot tell from an answer
  // without failing parts.
  std::vector<std::string> parts;
  XmlDocument document;
  document.options = ParseCharacterReferences;
  if (answer.empty() || !document.ParseText(answer.c_str())) return parts;
  XmlCursor walker(&document);
  if (!walker.BeginWalk()) return parts;
  for (WalkStep step = WalkEnter; step != WalkDone; step = walker.WalkNext()) {
    // The walk reports other steps besides entering an element; counting those as well could list
    // a part more than once.
    if (step != WalkEnter) continue;
    const char* name = walker.GetName();
    if (strcmp(name, "parm-error") == 0 || strcmp(name, "characteristic-error") == 0)
      parts.push_back(SettingsPlace(walker.GetNode()));
  }
  return parts;
}

// Gives the desc of the first error element directly under the root that has one, or an empty
// string. Errors nested deeper are not considered, as they do not speak for the whole document.
std::string WholeDesc(const std::string& answer) {
  XmlDocument document;
  document.options = ParseCharacterReferences;
  if (answer.empty() || !document.ParseText(answer.c_str()) || document.root == nullptr) return std::string();
  for (const XmlNode* child = document.root->firstChild; child != nullptr; child = child->nextSibling) {
    if (strcmp(child->name, "error") != 0) continue;
    for (const XmlAttribute* a = child->firstAttribute; a != nullptr; a = a->next)
      if (strcmp(a->name, "desc") == 0) return a->value;
  }
  return std::string();
}

// Answered is tested first, since an unanswered entry still holds result 0 and would read as "ok".
// A code without a known name is shown as a number: 42 becomes "0x0000002A".
std::string ResultName(const DeviceAnswer& answer) {
  if (!answer.answered) return "no answer";
  if (answer.result == 0) return "ok";
  const char* name = QX_GetResultName(answer.result);
  if (name != nullptr) return name;
  // Exactly enough for "0x", eight digits and the terminator.
  char text[11];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(answer.result));
  return text;
}

// Used for JSON, where the code is given even if it has a name, in a fixed width: success is
// "0x00000000".
std::string ResultCodeText(uint32_t result) {
  char text[11];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

// The least width keeps the heading in line: callers pass 6, the length of "DEVICE", so ids of 4
// and 9 characters give 9, and no ids give 6.
size_t Widest(const std::map<std::string, DeviceAnswer>& answers, size_t least) {
  for (const auto& entry : answers) least = entry.first.size() > least ? entry.first.size() : least;
  return least;
}

// Success needs at least one entry and a zero result from each. An empty map means that a group
// was asked and nobody replied, which must not pass as applied.
int ExitFor(const std::map<std::string, DeviceAnswer>& answers) {
  if (answers.empty()) return ExitFailed;
  for (const auto& entry : answers)
    if (!entry.second.answered || entry.second.result != 0) return ExitFailed;
  return ExitOk;
}

// Whether document sets a setting the schema calls secret.
bool SetsSecret(const XmlDocument& document) {
  const std::set<std::string>& secrets = SecretSettings();
  if (secrets.empty() || document.root == nullptr) return false;
  // The cursor takes a non-const document, but here it is used only to walk and read, so the
  // caller's document stays as it was.
  XmlCursor walker(const_cast<XmlDocument*>(&document));
  if (!walker.BeginWalk()) return false;
  for (WalkStep step = WalkEnter; step != WalkDone; step = walker.WalkNext())
    if (step == WalkEnter && strcmp(walker.GetName(), "parm") == 0 &&
        secrets.count(SettingsPlace(walker.GetNode())) != 0)
      return true;
  return false;
}

}  // namespace

// All that can be checked locally comes before Connect, so a bad option or document ends the verb
// without reaching the broker.
int RunFleetPush(const Verb& verb, int argc, char** argv) {
  std::vector<OptionRule> rules =
      WithLinkOptions({{"--device", true}, {"--group", true}, {"--timeout", true}, {"--json", false}});
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, rules.data(), rules.size(), &line, &status)) return status;
  if (line.operands.size() != 1) return UsageError(verb, "give one Set document, FILE");
  Targets targets;
  int timeoutMs;
  if (!ReadTargets(verb, line, &targets, &status) || !ReadTimeout(verb, line, &timeoutMs, &status)) return status;
  std::string text;
  if (!ReadInputOrComplain(verb, line.operands[0], &text)) return ExitFailed;
  XmlDocument document;
  Diagnosis diagnosis;
  // The parsed document serves the checks here and the search for secrets. What is sent later is
  // text, the file's content as it was read.
  if (!Diagnose(text, &document, &diagnosis)) {
    PrintDiagnosis(InputName(line.operands[0]), text, diagnosis);
    return ExitFailed;
  }
  AdminSession session;
  session.verb = &verb;
  if ((status = session.Configure(line)) != ExitOk) return status;
  // Has to stand between Configure, which settles the broker's address, and Connect, so that a
  // refused document does not even open a link.
  if (!session.config.address.tls && SetsSecret(document)) {
    Complain(verb, "%s sets a secret, which is not sent over plain mqtt://; use mqtts://",
             InputName(line.operands[0]).c_str());
    return ExitUsage;
  }
  if ((status = session.Connect()) != ExitOk) return status;
  // Only a warning, because the group's topic may have subscribers whose status was not seen.
  // Exchange then waits out the whole timeout.
  if (!targets.group.empty() && session.GroupMembers(targets.group).empty())
    Complain(verb, "warning: no device of group %s has said it is online or offline; waiting for answers anyway",
             targets.group.c_str());
  std::string requestId;
  std::map<std::string, DeviceAnswer> answers;
  status = Exchange(&session, targets, "Set", text, timeoutMs, &requestId, &answers);
  if (status != ExitOk) return status;
  if (line.Has("--json")) {
    JsonWriter json;
    json.BeginObject();
    json.Key("request");
    json.String(requestId);
    json.Key("devices");
    json.BeginArray();
    for (const auto& entry : answers) {
      json.BeginObject();
      json.Key("device");
      json.String(entry.first);
      json.Key("answered");
      json.Bool(entry.second.answered);
      // A device that did not answer has only its id and "answered": false, so a reader of the
      // JSON must not count on "result" being there.
      if (entry.second.answered) {
        json.Key("result");
        json.String(ResultCodeText(entry.second.result));
        json.Key("name");
        json.String(ResultName(entry.second));
        json.Key("failing");
        json.BeginArray();
        for (const std::string& part : FailingParts(entry.second.document)) json.String(part);
        json.EndArray();
      }
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    Output(json.Finish());
  } else {
    size_t width = Widest(answers, 6);
    OutputFormat("%-*s  %-26s %s\n", static_cast<int>(width), "DEVICE", "RESULT", "FAILING");
    size_t applied = 0;
    for (const auto& entry : answers) {
      std::vector<std::string> parts = FailingParts(entry.second.document);
      std::string failing;
      for (const std::string& part : parts) failing += (failing.empty() ? "" : ", ") + part;
      // The general description stands in only when the device failed without naming a part. It is
      // the device's own text, so OneLine keeps it from breaking the table.
      if (failing.empty() && entry.second.answered && entry.second.result != 0)
        failing = OneLine(WholeDesc(entry.second.document).c_str());
      if (entry.second.answered && entry.second.result == 0) ++applied;
      OutputFormat("%-*s  %-26s %s\n", static_cast<int>(width), OneLine(entry.first.c_str()).c_str(),
                   ResultName(entry.second).c_str(), failing.c_str());
    }
    // The total is the number of rows, so it includes devices that answered without being
    // expected.
    OutputFormat("%zu of %zu devices applied it\n", applied, answers.size());
  }
  return ExitFor(answers);
}

int RunFleetGet(const Verb& verb, int argc, char** argv) {
  std::vector<OptionRule> rules =
      WithLinkOptions({{"--device", true}, {"--group", true}, {"--timeout", true}, {"--json", false}});
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, rules.data(), rules.size(), &line, &status)) return status;
  if (line.operands.size() != 1) return UsageError(verb, "give one settings PATH");
  Targets targets;
  int timeoutMs;
  if (!ReadTargets(verb, line, &targets, &status) || !ReadTimeout(verb, line, &timeoutMs, &status)) return status;
  SettingsPath path;
  std::string error;
  if (!ParseSettingsPath(line.operands[0], &path, &error))
    return UsageError(verb, "%s: %s", OneLine(line.operands[0]).c_str(), error.c_str());
  ProvisioningRequest request;
  XmlCursor group = request.Group(path.groups);
  // Picks the query by the form of the path: no name asks without an attribute, a group is asked
  // for by its type, and a single setting by its name. The help's Display/Brightness takes the
  // last branch.
  if (path.name.empty()) request.Add(group, "characteristic-query", nullptr, path.name);
  else if (path.isGroup) request.Add(group, "characteristic-query", "type", path.name);
  else request.Add(group, "parm-query", "name", path.name);
  std::string text = request.Text();
  // Looked at once, after the building steps and the conversion to text, so none of them needs a
  // test of its own.
  if (!request.ok) {
    Complain(verb, "out of memory");
    return ExitFailed;
  }
  AdminSession session;
  session.verb = &verb;
  // The second half runs only if Configure succeeded, and status keeps the code of whichever step
  // failed.
  if ((status = session.Configure(line)) != ExitOk || (status = session.Connect()) != ExitOk) return status;
  std::string requestId;
  std::map<std::string, DeviceAnswer> answers;
  status = Exchange(&session, targets, "Get", text, timeoutMs, &requestId, &answers);
  if (status != ExitOk) return status;
  std::string prefixPath = PathText(path);
  JsonWriter json;
  bool asJson = line.Has("--json");
  size_t width = Widest(answers, 6);
  // Opens the array that the lines after the loop close; both depend on asJson, and an early
  // return between them would leave the JSON unfinished.
  if (asJson) {
    json.BeginObject();
    json.Key("devices");
    json.BeginArray();
  } else {
    OutputFormat("%-*s  %s\n", static_cast<int>(width), "DEVICE", "SETTING");
  }
  for (const auto& entry : answers) {
    std::vector<Setting> settings;
    // Settings are read only from a successful answer. For a failed one the list stays empty, so
    // its JSON has an empty "settings" beside the result code.
    if (entry.second.answered && entry.second.result == 0) {
      XmlDocument document;
      document.options = ParseCharacterReferences;
      if (document.ParseText(entry.second.document.c_str()) && document.root != nullptr)
        for (const XmlNode* child = document.root->firstChild; child != nullptr; child = child->nextSibling)
          CollectSettings(child, &settings);
    }
    if (asJson) {
      json.BeginObject();
      json.Key("device");
      json.String(entry.first);
      json.Key("answered");
      json.Bool(entry.second.answered);
      if (entry.second.answered) {
        json.Key("result");
        json.String(ResultCodeText(entry.second.result));
        json.Key("settings");
        json.BeginArray();
        for (const Setting& setting : settings) {
          json.BeginObject();
          json.Key("path");
          json.String(setting.path);
          json.Key("value");
          json.String(setting.value);
          json.EndObject();
        }
        json.EndArray();
      }
      json.EndObject();
      continue;
    }
    // An unanswered device has no document, so desc is empty and the row reads "(no answer)"; a
    // failed one shows its result and, if given, the description after a colon.
    if (!entry.second.answered || entry.second.result != 0) {
      std::string desc = WholeDesc(entry.second.document);
      OutputFormat("%-*s  (%s%s%s)\n", static_cast<int>(width), OneLine(entry.first.c_str()).c_str(), ResultName(entry.second).c_str(),
                   desc.empty() ? "" : ": ", OneLine(desc.c_str()).c_str());
      continue;
    }
    // Separates a device that succeeded with nothing to show from one that failed. Otherwise each
    // setting gets a row that repeats the device id.
    if (settings.empty()) OutputFormat("%-*s  (none)\n", static_cast<int>(width), OneLine(entry.first.c_str()).c_str());
    for (const Setting& setting : settings)
      OutputFormat("%-*s  %s\n", static_cast<int>(width), OneLine(entry.first.c_str()).c_str(), SettingLine(setting).c_str());
  }
  if (asJson) {
    json.EndArray();
    json.EndObject();
    Output(json.Finish());
  }
  return ExitFor(answers);
}

// Needs no Exchange: once Connect returns, the session's map is the whole list. An empty list is
// still a success.
int RunFleetList(const Verb& verb, int argc, char** argv) {
  std::vector<OptionRule> rules = WithLinkOptions({{"--json", false}});
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, rules.data(), rules.size(), &line, &status)) return status;
  if (!line.operands.empty()) return UsageError(verb, "takes no operand");
  AdminSession session;
  session.verb = &verb;
  if ((status = session.Configure(line)) != ExitOk || (status = session.Connect()) != ExitOk) return status;
  if (line.Has("--json")) {
    JsonWriter json;
    json.BeginObject();
    json.Key("devices");
    json.BeginArray();
    for (const auto& entry : session.devices) {
      json.BeginObject();
      json.Key("device");
      json.String(entry.first);
      json.Key("status");
      json.String(entry.second.status);
      json.Key("time");
      json.String(entry.second.time);
      json.Key("version");
      json.String(entry.second.version);
      json.Key("groups");
      json.BeginArray();
      for (const std::string& group : entry.second.groups) json.String(group);
      json.EndArray();
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    Output(json.Finish());
    return ExitOk;
  }
  // Same rule as Widest, which cannot be used here because it takes a map of answers.
  size_t width = 6;
  for (const auto& entry : session.devices) width = entry.first.size() > width ? entry.first.size() : width;
  OutputFormat("%-*s  %-7s  %-20s  %-8s  %s\n", static_cast<int>(width), "DEVICE", "STATUS", "SINCE", "VERSION",
               "GROUPS");
  for (const auto& entry : session.devices) {
    std::string groups;
    for (const std::string& group : entry.second.groups) groups += (groups.empty() ? "" : ",") + group;
    OutputFormat("%-*s  %-7s  %-20s  %-8s  %s\n", static_cast<int>(width), OneLine(entry.first.c_str()).c_str(),
                 OneLine(entry.second.status.c_str()).c_str(), OneLine(entry.second.time.c_str()).c_str(),
                 OneLine(entry.second.version.c_str()).c_str(), OneLine(groups.c_str()).c_str());
  }
  return ExitOk;
}

int RunFleetId(const Verb& verb, int argc, char** argv) {
  // The count handed to ReadCommandLine below is a literal 1 and has to grow with this array.
  const OptionRule kOptions[] = {{"--config", true}};
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kOptions, 1, &line, &status)) return status;
  if (!line.operands.empty()) return UsageError(verb, "takes no operand");
  FleetConfig config;
  std::string error;
  const std::string* named = line.Value("--config");
  // Reads the agent's file, not the administrator's, since the id belongs to the device on which
  // this runs.
  if (!ReadFleetConfig(named != nullptr ? *named : DefaultAgentConfigPath(), named == nullptr, &config, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return ExitUsage;
  }
  std::string id = config.deviceId;
  // An id from the configuration wins, and the machine is asked only when there is none. Failure
  // here ends with ExitFailed, apart from the ExitUsage of a bad file.
  if (id.empty() && !DeviceIdFromMachine(&id, &error)) {
    Complain(verb, "%s", error.c_str());
    return ExitFailed;
  }
  OutputFormat("%s\n", id.c_str());
  return ExitOk;
}
