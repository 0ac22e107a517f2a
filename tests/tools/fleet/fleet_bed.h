// A fleet on this machine for the tests: Mosquitto started on a free
// loopback port with the configuration and ACL of examples/fleet (paths and
// port put in), certificates made with examples/fleet/make-certs.sh at test
// time, agents as "kestro fleet device" processes with a store each, and a
// plain MQTT 5 client of the test's own on libmosquitto for what kestro does
// not send (duplicates, malformed requests, another device's publishes).
// Every wait is bounded; a test without mosquitto or openssl skips.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../program_run.h"

// Gives a test a small fleet it can start, stop and question. Enrol makes the certificates and
// notes the devices' groups; StartBroker then picks the port and writes the configuration and ACL
// from them; AdminConfig and StartAgent come after that, since their files hold the port and the
// certificate paths. Fleet and Value run kestro as a separate program and return what it printed.
// TestClient has no thread of its own: its callbacks fill connack, acknowledged and messages while
// the test turns the libmosquitto loop, mostly through Pump, so a test that waits without pumping
// sees nothing arrive.
inline int64_t BedNowMs() {
  // The steady clock does not jump when the system time is set, so a deadline made by adding
  // milliseconds to it holds. The number means something only as a difference between two calls.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Polls done every 50 ms until it holds or ms passed.
inline bool WaitUntil(const std::function<bool()>& done, int ms) {
  int64_t deadline = BedNowMs() + ms;
  // The condition is asked before the clock, so it is tried at least once, and one that came true
  // during the last sleep still counts. A slow condition, such as one that runs a program, can
  // take the wait beyond ms.
  while (!done()) {
    if (BedNowMs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline std::string FindTool(const char* name) {
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  // Daemons are often installed in the sbin folders, which a normal user's PATH may leave out;
  // being last, they do not override a tool found on PATH.
  path += ":/usr/sbin:/usr/local/sbin:/sbin";
  // For "a:b" (size 3) the entries start at 0 and 2, and at = 4 ends the loop.
  for (size_t at = 0; at <= path.size();) {
    size_t colon = path.find(':', at);
    if (colon == std::string::npos) colon = path.size();
    std::string candidate = path.substr(at, colon - at) + "/" + name;
    // An empty entry is skipped, otherwise it would make the candidate "/name" in the root folder.
    // With PATH unset the text begins with a colon, so this case does occur.
    if (colon > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return std::string();
}

// The port is left at 0, so bind lets the kernel choose a free one and getsockname reads which.
// The socket is closed before the return so that the broker can bind the same number. Gives -1
// when either call fails.
inline int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

inline bool PortAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // A bare TCP connection without TLS: it shows that something listens on the port, not that a
  // client would be let in.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Starts program with arguments, output to logFile, extra in the environment.
inline pid_t Spawn(const std::vector<std::string>& command, const std::string& logFile,
                   const std::vector<std::string>& extra = {}) {
  pid_t child = fork();
  // The parent leaves here, and so does a failed fork with -1, which StopChild takes as no child.
  if (child != 0) return child;
  // Appending keeps the log of an earlier run when an agent or the broker is started again;
  // StartAgent counts on that.
  int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int in = open("/dev/null", O_RDONLY);
  // _exit rather than exit, here and below: the child is a copy of the test process and must not
  // run its exit handlers or flush its buffers a second time.
  if (log < 0 || in < 0) _exit(126);
  dup2(in, 0);
  dup2(log, 1);
  dup2(log, 2);
  // A store named in the environment of the test run must not reach the child. It is removed
  // before extra is applied, so extra can name another.
  unsetenv("KESTRO_STORE");
  // putenv keeps the pointer instead of copying; the strings live until execv replaces the
  // process.
  for (const std::string& setting : extra) putenv(const_cast<char*>(setting.c_str()));
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // execv does not search PATH, so the first word of the command must be a path, as FindTool
  // returns.
  execv(argv[0], argv.data());
  _exit(127);
}

// Sends signal and waits up to ms for the child; then kills it.
inline int StopChild(pid_t child, int signal, int ms) {
  // kill with 0 or -1 would signal a whole process group or every process it may reach, so an
  // agent or broker that is not running must stop here.
  if (child <= 0) return -1;
  kill(child, signal);
  int status = 0;
  int64_t deadline = BedNowMs() + ms;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (BedNowMs() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      // -1 tells a child that had to be killed from one that ended in time; the waitpid before it
      // leaves no zombie.
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by SIGTERM (15) gives 143, while one that handles the signal and exits cleanly
  // gives 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The entry outlives the process: after a stop pid is -1, but the store and the log can still be
// read, and StartAgent can start the same device again on them.
struct FleetAgent {
  std::string id;
  std::string folder;  // its store, agent.conf, answers and log
  pid_t pid = -1;
  std::string Store() const { return folder + "/settings.xml"; }
  std::string Log() const { return ReadWhole(folder + "/agent.log"); }
};

struct FleetBed {
  // Declared before folder, which is initialised from its path.
  ScratchFolder scratch;
  std::string folder;
  // Chosen by the first StartBroker and kept, so a restarted broker comes back at the address
  // already written into the agents' and the admin's files.
  int port = -1;
  pid_t broker = -1;
  std::string skip;  // why the bed cannot be made here
  std::map<std::string, FleetAgent> agents;
  // Filled by Enrol and read both for the broker's ACL and for each agent.conf, so the two agree
  // about who is in which group.
  std::map<std::string, std::vector<std::string>> groupsOf;

  // A constructor cannot skip a test, so the reason is left in skip for the test body to act on.
  FleetBed() : folder(scratch.path()) {
    if (FindTool("mosquitto").empty()) skip = "mosquitto is not installed (scripts/install-deps)";
    else if (FindTool("openssl").empty()) skip = "openssl is not installed";
  }
  ~FleetBed() {
    // The agents stop while the broker still runs, so they can take their leave of it.
    for (auto& entry : agents) StopChild(entry.second.pid, SIGTERM, 5000);
    StopChild(broker, SIGTERM, 5000);
  }

  std::string CertFolder() const { return folder + "/certs"; }

  // Certificates for the admin and each device; the devices' groups go into
  // the broker's ACL.
  bool Enrol(const std::map<std::string, std::vector<std::string>>& devices) {
    std::string command = "sh '" KESTRO_SOURCE "/examples/fleet/make-certs.sh' '" + CertFolder() +
                          "' 127.0.0.1 admin";
    for (const auto& device : devices) {
      command += " " + device.first;
      groupsOf[device.first] = device.second;
    }
    return system((command + " > '" + folder + "/certs.log' 2>&1").c_str()) == 0;
  }
  // One more client certificate, from a CA of its own (the broker does not know it).
  bool ForeignCertificate(const std::string& name) {
    std::string command = "sh '" KESTRO_SOURCE "/examples/fleet/make-certs.sh' '" + folder +
                          "/foreign' 127.0.0.1 " + name + " > '" + folder + "/certs.log' 2>&1";
    return system(command.c_str()) == 0;
  }

  // The example configuration with this bed's folder, port and user.
  bool WriteBrokerConfig() {
    std::string config = ReadWhole(KESTRO_SOURCE "/examples/fleet/mosquitto.conf");
    std::string acl = ReadWhole(KESTRO_SOURCE "/examples/fleet/acl");
    if (config.empty() || acl.empty()) return false;
    auto replace = [](std::string* text, const std::string& from, const std::string& to) {
      // The search goes on behind the inserted text, so a replacement that contains the searched
      // text cannot loop forever.
      for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
    };
    replace(&config, "/etc/mosquitto/kestro/", CertFolder() + "/");
    replace(&config, "/var/lib/mosquitto/", folder + "/broker-data/");
    // Must follow the first replacement, which has already turned the ACL's path into one under
    // certs: with folder /tmp/x, /etc/mosquitto/kestro/acl becomes /tmp/x/certs/acl and here
    // /tmp/x/acl.
    replace(&config, "acl_file " + CertFolder() + "/acl", "acl_file " + folder + "/acl");
    replace(&config, "listener 8883", "listener " + std::to_string(port) + " 127.0.0.1");
    replace(&config, "autosave_interval 30", "autosave_interval 1");
    // Mosquitto started as root changes to another user, who could not read this folder; naming
    // the present user prevents that.
    struct passwd* me = getpwuid(geteuid());
    config += "user " + std::string(me != nullptr ? me->pw_name : "root") + "\n";
    config += "log_dest stderr\nlog_type error\nlog_type warning\n";
    for (const auto& device : groupsOf) {
      if (device.second.empty()) continue;
      acl += "\nuser " + device.first + "\n";
      for (const std::string& group : device.second) acl += "topic read kestro/group/" + group + "/request\n";
    }
    // The result is not looked at because on a restart the folder exists already, with the
    // sessions the broker saved in it.
    mkdir((folder + "/broker-data").c_str(), 0700);
    scratch.Write("acl", acl);
    scratch.Write("mosquitto.conf", config);
    return true;
  }

  bool StartBroker() {
    if (port < 0) port = FreeLoopbackPort();
    if (port < 0 || !WriteBrokerConfig()) return false;
    broker = Spawn({FindTool("mosquitto"), "-c", folder + "/mosquitto.conf"}, folder + "/broker.log");
    return WaitUntil([&] { return PortAccepts(port); }, 10000);
  }
  void StopBroker(int signal = SIGTERM) {
    StopChild(broker, signal, 10000);
    // The destructor must not signal a process number that has been given up.
    broker = -1;
  }

  std::string Url() const { return "mqtts://127.0.0.1:" + std::to_string(port); }

  // An empty argument takes the bed's own value. cert is a path without its ending, to which .crt
  // and .key are added. The default name is the file Fleet reads when it is given no other.
  std::string AdminConfig(const std::string& name = "fleet.conf", const std::string& cert = std::string(),
                          const std::string& ca = std::string(), const std::string& url = std::string()) {
    std::string certBase = cert.empty() ? CertFolder() + "/admin" : cert;
    std::string file = scratch.Write(name, "broker = " + (url.empty() ? Url() : url) + "\nca-file = " +
                                               (ca.empty() ? CertFolder() + "/ca.crt" : ca) + "\ncert = " +
                                               certBase + ".crt\nkey = " + certBase + ".key\n");
    // kestro refuses a configuration that others can read.
    chmod(file.c_str(), 0600);
    return file;
  }

  FleetAgent& StartAgent(const std::string& id, bool waitOnline = true) {
    // A std::map does not move its entries, so the returned reference stays good while more agents
    // are added.
    FleetAgent& agent = agents[id];
    agent.id = id;
    agent.folder = folder + "/" + id;
    mkdir(agent.folder.c_str(), 0700);
    std::string groups;
    for (const std::string& group : groupsOf[id]) groups += group + ",";
    std::string config = agent.folder + "/agent.conf";
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // agent starts.
    std::ofstream(config) << "broker = " << Url() << "\nca-file = " << CertFolder() << "/ca.crt\ncert = "
                          << CertFolder() << "/" << id << ".crt\nkey = " << CertFolder() << "/" << id
                          << ".key\ndevice-id = " << id << "\ngroups = " << groups
                          << "\nanswers-file = " << agent.folder << "/answers\n";
    chmod(config.c_str(), 0600);
    // The log may hold connections of earlier runs: with one there already, the wait below ends at
    // the second.
    size_t connectedBefore = Count(agent.Log(), "connected to");
    agent.pid = Spawn({KESTRO_PROGRAM, "fleet", "device", "--config", config}, agent.folder + "/agent.log",
                      {"KESTRO_STORE=" + agent.Store(), "QXAPI_STORE=" + agent.Store()});
    if (waitOnline) WaitUntil([&] { return Count(agent.Log(), "connected to") > connectedBefore; }, 20000);
    return agent;
  }
  int StopAgent(const std::string& id) {
    int status = StopChild(agents[id].pid, SIGTERM, 10000);
    agents[id].pid = -1;
    return status;
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
  }

  // kestro fleet VERB ARGS... with the admin's configuration.
  ProgramRun Fleet(std::vector<std::string> arguments, const std::string& config = std::string()) {
    arguments.insert(arguments.begin(), "fleet");
    arguments.push_back("--config");
    arguments.push_back(config.empty() ? folder + "/fleet.conf" : config);
    return RunProgram(KESTRO_PROGRAM, arguments, folder);
  }
  // One setting of an agent's store, as kestro get -v prints it.
  std::string Value(const std::string& id, const std::string& path) {
    // Reads the store file directly, so it works with the agent or the broker stopped. The "--"
    // keeps path from being taken for an option.
    ProgramRun run = RunProgram(KESTRO_PROGRAM, {"get", "-v", "--show-secrets", "--store", agents[id].Store(), "--", path}, folder);
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
  }
};

// A plain MQTT 5 client for the tests, driven from the test's thread.
struct TestClient {
  // A copy of its own, since libmosquitto frees its message after the callback.
  struct Message {
    std::string topic, payload, correlation;
    std::map<std::string, std::string> properties;
    bool retained = false;
  };
  mosquitto* client = nullptr;
  // -1 until the broker has answered, then its reason code, 0 for accepted.
  int connack = -1;
  bool connected = false;
  std::vector<Message> messages;
  std::map<int, int> acknowledged;  // publish id -> reason code

  ~TestClient() {
    if (client != nullptr) {
      if (connected) mosquitto_disconnect_v5(client, 0, nullptr);
      // One turn of the loop lets the DISCONNECT go out before the client is destroyed.
      mosquitto_loop(client, 50, 1);
      mosquitto_destroy(client);
    }
  }

  bool Connect(int port, const std::string& ca, const std::string& certBase, const std::string& id,
               bool persistent = false) {
    mosquitto_lib_init();
    // The callbacks get this pointer as self, so the object must stay where it is while the client
    // lives.
    client = mosquitto_new(id.c_str(), !persistent, this);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_tls_set(client, ca.c_str(), nullptr, (certBase + ".crt").c_str(), (certBase + ".key").c_str(), nullptr);
    mosquitto_connect_v5_callback_set(client, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
      static_cast<TestClient*>(self)->connack = rc;
      static_cast<TestClient*>(self)->connected = rc == 0;
    });
    mosquitto_disconnect_v5_callback_set(client, [](mosquitto*, void* self, int, const mosquitto_property*) {
      static_cast<TestClient*>(self)->connected = false;
    });
    // At QoS 1 this runs when the broker's PUBACK arrives, whose reason shows whether the ACL let
    // the publish through.
    mosquitto_publish_v5_callback_set(client, [](mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
      static_cast<TestClient*>(self)->acknowledged[mid] = reason;
    });
    mosquitto_message_v5_callback_set(client, [](mosquitto*, void* self, const mosquitto_message* m,
                                                 const mosquitto_property* props) {
      Message copy;
      copy.topic = m->topic;
      copy.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
      copy.retained = m->retain;
      void* data = nullptr;
      uint16_t length = 0;
      if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false) != nullptr) {
        copy.correlation.assign(static_cast<char*>(data), length);
        // libmosquitto hands out allocated copies of property values, which the caller frees.
        free(data);
      }
      char *name = nullptr, *value = nullptr;
      const mosquitto_property* at = props;
      bool skip = false;
      while ((at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &name, &value, skip)) != nullptr) {
        copy.properties[name] = value;
        free(name);
        free(value);
        // From the second round on the search must step over the pair just read, or it would find
        // the same one forever.
        skip = true;
      }
      static_cast<TestClient*>(self)->messages.push_back(copy);
    });
    mosquitto_property* props = nullptr;
    // In MQTT 5 a session ends with its connection unless an expiry is given; an hour outlasts a
    // broker restart.
    if (persistent) mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
    int rc = mosquitto_connect_bind_v5(client, "127.0.0.1", port, 30, nullptr, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    return Pump([&] { return connack >= 0; }, 10000) && connected;
  }
  bool Reconnect() {
    connack = -1;
    if (mosquitto_reconnect(client) != MOSQ_ERR_SUCCESS) return false;
    return Pump([&] { return connack >= 0; }, 10000) && connected;
  }

  // WaitUntil for a client: instead of sleeping, each round gives the network up to 50 ms. A
  // condition that never holds makes it listen for a fixed time.
  bool Pump(const std::function<bool()>& done, int ms) {
    int64_t deadline = BedNowMs() + ms;
    while (!done()) {
      if (BedNowMs() > deadline) return false;
      mosquitto_loop(client, 50, 1);
    }
    return true;
  }
  void Subscribe(const std::string& topic) {
    mosquitto_subscribe_v5(client, nullptr, topic.c_str(), 1, 0, nullptr);
    // Sends the packet without waiting for the SUBACK. The broker takes one client's packets in
    // order, so a request sent later by this client finds the subscription in place.
    mosquitto_loop(client, 50, 1);
  }
  // A request as kestro fleet sends one; an empty action or id leaves it out.
  int Request(const std::string& topic, const std::string& payload, const std::string& action,
              const std::string& id, const std::string& responseTopic = std::string()) {
    mosquitto_property* props = nullptr;
    if (!action.empty()) mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "action", action.c_str());
    if (!id.empty()) {
      mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "request-id", id.c_str());
      // The id travels a second time as correlation data, which an answer brings back and by which
      // the tests match it. The returned mid is the key into acknowledged.
      mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, id.data(), static_cast<uint16_t>(id.size()));
    }
    if (!responseTopic.empty()) mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    int mid = 0;
    mosquitto_publish_v5(client, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false, props);
    mosquitto_property_free_all(&props);
    return mid;
  }
  std::vector<Message> On(const std::string& topic) const {
    std::vector<Message> found;
    for (const Message& m : messages)
      if (m.topic == topic) found.push_back(m);
    return found;
  }
};
