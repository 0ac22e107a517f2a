// The device's end of the fleet: a link to the broker, the requests of the
// device's own topic and of its groups' applied through libkestroapi.so as
// any program's requests are, and each answered on the device's answer
// topic with the request's correlation data, its result code and the answer
// document without secrets.
//
// The broker keeps a persistent session for the device, so requests sent
// while it was away arrive when it is back. A Set is applied once: it is
// marked pending in the agent's record (FleetAnswers), applied with its
// origin (topic and request id) in the store's history, in the same durable
// write as the Set, and its result and answer are recorded before the
// answer goes out. A request the broker delivers again is answered from the
// record; one marked but not recorded (the agent stopped in between) is
// looked up in the history and applied only when it is not there.
// A lost link is tried again after a wait that doubles up to 30 s, each
// wait drawn at random from its upper half so that a fleet whose broker
// came back does not return all at once. The broker is never in the way
// of the device's own Gets and Sets: the agent holds nothing of the store
// between requests.
//
// The status topic says "online" (retained, with the version, the groups
// and the time in user properties); the broker's last will says "offline"
// when the link breaks, and a clean stop (SIGTERM, SIGINT) says it itself.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/qxapi.h"
#include "api/kestro_api.h"
#include "tools/cli.h"
#include "tools/fleet.h"
#include "tools/fleet_answers.h"
#include "tools/fleet_config.h"
#include "tools/fleet_link.h"
#include "tools/fleet_topics.h"
#include "tools/service_client.h"
#include "tools/settings_output.h"
#include "tools/settings_path.h"

#ifndef KESTRO_VERSION
#define KESTRO_VERSION "0"
#endif

namespace {

// Set by SIGTERM or SIGINT for the verb, by StopFleetDevice for the agent.
std::atomic<bool> stopRequested{false};
// Set when the store changed by other hands (the agent's watch saw it).
std::atomic<bool> stateChanged{false};
void OnStopSignal(int) { stopRequested = true; }

// Longest request the agent takes: a provisioning document, not a file transfer.
const size_t kLongestRequest = 1u << 20;

std::string UtcNow() {
  char text[32];
  time_t now = time(nullptr);
  struct tm parts;
  gmtime_r(&now, &parts);
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string ResultText(uint32_t result) {
  char text[11];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

// <wap-provisioningdoc><error code=... desc=.../></...>, written by the
// document library so that desc is escaped.
std::string ErrorAnswer(uint32_t result, const std::string& detail) {
  XmlDocument document;
  document.options = WriteControlReferences;
  document.formatFlags |= FormatNoDeclaration;
  std::string desc = QX_GetResultMessage(result);
  if (!detail.empty()) desc += ": " + detail;
  XmlCursor cursor;
  uint32_t length = 0;
  const char* text = nullptr;
  if (document.CreateRoot("wap-provisioningdoc") != nullptr && cursor.AttachToRoot(&document) &&
      cursor.InsertElement("error", InsertLastChild) && cursor.SetAttribute("code", ResultText(result).c_str()) != nullptr &&
      cursor.SetAttribute("desc", desc.c_str()) != nullptr)
    text = document.WriteText(&length, 0);
  return text != nullptr ? std::string(text, length) : std::string();
}

// Whether the store's history holds a change of that origin: a history
// query, as any program may send.
uint32_t AppliedBefore(const std::string& requester, const std::string& requestId, bool* applied) {
  *applied = false;
  XmlDocument query;
  query.formatFlags |= FormatNoDeclaration;
  XmlCursor cursor;
  uint32_t length = 0;
  const char* text = nullptr;
  if (query.CreateRoot("wap-provisioningdoc") != nullptr && cursor.AttachToRoot(&query) &&
      cursor.InsertElement("history", InsertLastChild) && cursor.SetAttribute("requester", requester.c_str()) != nullptr &&
      cursor.SetAttribute("request-id", requestId.c_str()) != nullptr)
    text = query.WriteText(&length, 0);
  if (text == nullptr) return QxResultFleetNotRecorded;
  std::string answer;
  uint32_t result = SendFleetRequest(ActionGet, std::string(text, length), std::string(), std::string(), &answer);
  if (result != 0) return result;
  XmlDocument document;
  document.options = ParseCharacterReferences;
  if (!document.ParseText(answer.c_str())) return QxResultFleetNotRecorded;
  XmlCursor walker(&document);
  if (!walker.BeginWalk()) return QxResultFleetNotRecorded;
  for (WalkStep step = WalkEnter; step != WalkDone; step = walker.WalkNext())
    if (step == WalkEnter && strcmp(walker.GetName(), "change") == 0) *applied = true;
  return 0;
}

bool IsRequestId(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id)
    if (c <= ' ' || c >= 0x7F) return false;
  return true;
}

struct DeviceAgent {
  const Verb* verb = nullptr;
  FleetConfig config;
  std::string id;
  FleetLink link;
  FleetAnswers answers;
  std::string requestTopic, answerTopic, stateTopic, statusTopic;
  std::vector<std::string> groupTopics;
  std::mt19937 random{std::random_device{}()};

  FleetOutgoing Status(const char* status) const {
    FleetOutgoing message;
    message.topic = statusTopic;
    message.payload = status;
    message.retain = true;
    std::string groups;
    for (const std::string& group : config.groups) groups += (groups.empty() ? "" : ",") + group;
    message.properties = {{"version", KESTRO_VERSION}, {"groups", groups}, {"time", UtcNow()}};
    return message;
  }

  void Log(const char* format, const std::string& text) {
    fprintf(stderr, "kestro agent: ");
    fprintf(stderr, format, text.c_str());
    fputc('\n', stderr);
    fflush(stderr);
  }

  // On every connection: the subscriptions (again, in case the broker lost
  // the session), "online", and the settings as they are now.
  bool Announce(std::string* error) {
    if (!link.Subscribe(requestTopic, error)) return false;
    for (const std::string& topic : groupTopics)
      if (!link.Subscribe(topic, error)) return false;
    if (!link.Publish(Status("online"), error)) return false;
    return PublishState(error);
  }

  bool PublishState(std::string* error) {
    ProvisioningRequest request;
    request.Add(request.Group({}), "characteristic-query", nullptr, std::string());
    std::string text = request.Text();
    std::string answer;
    if (!request.ok) return true;
    uint32_t result = SendFleetRequest(ActionGet, text, std::string(), std::string(), &answer);
    if (result != 0) {
      Log("the settings for the state topic cannot be read: %s", DescribeResult(result));
      return true;
    }
    std::string shown = WithoutSecrets(answer);
    if (shown.empty()) return true;
    FleetOutgoing message;
    message.topic = stateTopic;
    message.payload = shown;
    message.retain = true;
    return link.Publish(message, error);
  }

  void Answer(const FleetMessage& request, const std::string& requestId, uint32_t result,
              const std::string& document) {
    FleetOutgoing message;
    message.topic = answerTopic;
    message.payload = document;
    message.correlation = request.correlation;
    message.properties = {{"request-id", requestId}, {"result", ResultText(result)}, {"device", id}};
    std::string error;
    if (!link.Publish(message, &error)) Log("%s", error);
  }

  bool IsOurRequestTopic(const std::string& topic) const {
    if (topic == requestTopic) return true;
    for (const std::string& group : groupTopics)
      if (topic == group) return true;
    return false;
  }

  void Handle(const FleetMessage& request) {
    if (!IsOurRequestTopic(request.topic)) return;
    const std::string* action = request.Property("action");
    const std::string* requestIdProperty = request.Property("request-id");
    std::string requestId = requestIdProperty != nullptr ? *requestIdProperty : std::string();
    // A response topic other than our own answer topic would have the
    // device write where its ACL does not reach, or to someone else.
    if (request.hasResponseTopic && request.responseTopic != answerTopic) {
      Answer(request, requestId, QxResultFleetResponseTopic,
             ErrorAnswer(QxResultFleetResponseTopic, "\"" + OneLine(request.responseTopic.c_str()) + "\""));
      return;
    }
    std::string why;
    if (action == nullptr || (*action != "Get" && *action != "Set"))
      why = "the user property \"action\" is Get or Set";
    else if (!IsRequestId(requestId))
      why = "the user property \"request-id\" is 1 to 128 printable characters";
    else if (request.payload.empty() || request.payload.size() > kLongestRequest ||
             memchr(request.payload.data(), '\0', request.payload.size()) != nullptr)
      why = "the request is a provisioning document of at most 1 MiB, without NUL bytes";
    if (!why.empty()) {
      Answer(request, IsRequestId(requestId) ? requestId : std::string(), QxResultFleetRequestMalformed,
             ErrorAnswer(QxResultFleetRequestMalformed, why));
      return;
    }
    bool isSet = *action == "Set";
    std::string answer;
    uint32_t result = 0;
    if (isSet) {
      if (const AppliedRequest* done = answers.Find(requestId)) {
        Answer(request, requestId, done->result, done->answer);
        return;
      }
      // The history names each Set's origin: the topic it came on and its id.
      std::string requester = "mqtt:" + request.topic;
      std::string error;
      if (answers.IsPending(requestId)) {
        // Marked and not recorded: the agent stopped while applying it.
        bool applied = false;
        uint32_t asked = AppliedBefore(requester, requestId, &applied);
        if (asked != 0) {
          Answer(request, requestId, asked, ErrorAnswer(asked, "whether it was applied before cannot be told"));
          return;
        }
        if (applied) {
          std::string shown = "<wap-provisioningdoc/>";
          if (!answers.Record(requestId, 0, shown, &error)) Log("%s", error);
          Answer(request, requestId, 0, shown);
          return;
        }
      } else if (!answers.MarkPending(requestId, &error)) {
        Log("%s", error);
        Answer(request, requestId, QxResultFleetNotRecorded, ErrorAnswer(QxResultFleetNotRecorded, error));
        return;
      }
      result = SendFleetRequest(ActionSet, request.payload, requester, requestId, &answer);
    } else {
      result = SendFleetRequest(ActionGet, request.payload, std::string(), std::string(), &answer);
    }
    std::string shown = answer.empty() ? ErrorAnswer(result, std::string()) : WithoutSecrets(answer);
    if (shown.empty()) shown = ErrorAnswer(result, std::string());
    if (isSet) {
      std::string error;
      if (!answers.Record(requestId, result, shown, &error)) Log("%s", error);
    }
    Answer(request, requestId, result, shown);
    if (isSet && result != ResultRequestFailed) {
      std::string error;
      if (!PublishState(&error)) Log("%s", error);
    }
  }

  // Waits before the next try; false when a stop was asked for meanwhile.
  bool Backoff(int attempt) {
    int ceiling = 500 << (attempt < 6 ? attempt : 6);
    if (ceiling > 30000) ceiling = 30000;
    int wait = std::uniform_int_distribution<int>(ceiling / 2, ceiling)(random);
    for (int waited = 0; waited < wait && !stopRequested; waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !stopRequested;
  }

  int Run() {
    FleetOutgoing will = Status("offline");
    std::string error;
    int attempt = 0;
    while (!stopRequested) {
      // Until the first connection a fresh client each try; after it the
      // same one, which keeps the answers the broker has not acknowledged.
      bool up = link.connections == 0 ? link.Open(config, id, true, &will, 10000, &error)
                                      : link.Reconnect(10000, &error);
      if (!up) {
        Log("%s", error);
        if (link.connections == 0) link.Close();
        // Wrong credentials or an old broker do not mend themselves soon.
        if (link.refusal != 0 && attempt < 6) attempt = 6;
        if (!Backoff(attempt++)) break;
        continue;
      }
      attempt = 0;
      Log("connected to %s", config.broker + " as " + id);
      if (!Announce(&error)) Log("%s", error);
      while (!stopRequested && link.state == LinkConnected) {
        link.Pump(200);
        std::vector<FleetMessage> batch;
        batch.swap(link.received);
        for (const FleetMessage& message : batch) Handle(message);
        if (stateChanged.exchange(false) && !PublishState(&error)) Log("%s", error);
      }
      if (!stopRequested) Log("lost the link to %s; trying again", config.broker);
    }
    if (link.state == LinkConnected) {
      std::string ignored;
      link.Publish(Status("offline"), &ignored);
      link.Flush(2000);
    }
    link.Close();
    return ExitOk;
  }
};

DeviceAgent* running = nullptr;
std::thread* runner = nullptr;

}  // namespace

static int PrepareFleetDevice(const std::string& configPath, DeviceAgent** prepared) {
  std::unique_ptr<DeviceAgent> agent(new DeviceAgent);
  std::string error;
  if (!ReadFleetConfig(configPath, false, &agent->config, &error) || !CheckFleetConfig(&agent->config, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return ExitUsage;
  }
  agent->id = agent->config.deviceId;
  if (agent->id.empty() && !DeviceIdFromMachine(&agent->id, &error)) {
    fprintf(stderr, "kestro agent: %s\n", error.c_str());
    return ExitUsage;
  }
  std::string answersPath = agent->config.answersFile.empty() ? DefaultAnswersPath() : agent->config.answersFile;
  if (!agent->answers.Open(answersPath, &error)) {
    fprintf(stderr, "kestro agent: %s\n", error.c_str());
    return ExitUnreachable;
  }
  const std::string& prefix = agent->config.topicPrefix;
  agent->requestTopic = DeviceRequestTopic(prefix, agent->id);
  agent->answerTopic = DeviceAnswerTopic(prefix, agent->id);
  agent->stateTopic = DeviceStateTopic(prefix, agent->id);
  agent->statusTopic = DeviceStatusTopic(prefix, agent->id);
  for (const std::string& group : agent->config.groups)
    agent->groupTopics.push_back(GroupRequestTopic(prefix, group));
  // Asked here, in the caller's thread, and only read afterwards.
  SecretSettings();
  signal(SIGPIPE, SIG_IGN);
  *prepared = agent.release();
  return ExitOk;
}

int StartFleetDevice(const std::string& configPath) {
  if (running != nullptr) return ExitOk;
  int status = PrepareFleetDevice(configPath, &running);
  if (status != ExitOk) return status;
  stopRequested = false;
  runner = new std::thread([] { running->Run(); });
  return ExitOk;
}

void NoteFleetStateChanged() { stateChanged = true; }

void StopFleetDevice() {
  if (running == nullptr) return;
  stopRequested = true;
  runner->join();
  delete runner;
  delete running;
  runner = nullptr;
  running = nullptr;
}

int RunFleetDevice(const Verb& verb, int argc, char** argv) {
  const OptionRule kOptions[] = {{"--config", true}};
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kOptions, 1, &line, &status)) return status;
  if (!line.operands.empty()) return UsageError(verb, "takes no operand");
  std::string path = line.Value("--config") != nullptr ? *line.Value("--config") : DefaultAgentConfigPath();
  DeviceAgent* agent = nullptr;
  if ((status = PrepareFleetDevice(path, &agent)) != ExitOk) return status;
  std::unique_ptr<DeviceAgent> owned(agent);
  agent->verb = &verb;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  return agent->Run();
}
