// The fleet on this machine: a Set pushed with "kestro fleet push --group"
// to 50, 100 and 200 agents, each a "kestro fleet device" process with a
// store of its own, through Mosquitto with the TLS configuration and ACL of
// examples/fleet; the time from the start of the push until every answer is
// in (the program's whole run, five pushes, the median and the fastest).
// Then the agent's cost per request: one Set sent to one agent and its
// answer awaited, beside the same Set through KestroSetA in this process on
// a store of its own, interleaved in rounds, the median round of each.
//
//   fleet_bench [--dir DIR] [--tables FILE] [--quick]
//
// Needs mosquitto and openssl; says so and does nothing without them.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/kestro_api.h"
#include "bench/spawn.h"

namespace {

// Seconds on the monotonic clock: only differences between two calls mean anything, and a change
// of the system time does not disturb them.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A file that cannot be opened reads as an empty string, which lets Grow poll a log its agent has
// not created yet.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Looks on the PATH first, then in /usr/sbin, which an ordinary user's PATH may leave out. The
// name goes into the shell command as it stands, so callers pass plain literals.
bool Exists(const char* tool) {
  std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1 || test -x /usr/sbin/" + tool;
  return system(command.c_str()) == 0;
}

// Port 0 in the zeroed address makes the kernel pick a free loopback port, and getsockname reads
// back which one. The result is -1 when either call fails.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  // Closing releases the port so that the broker can listen on it.
  close(fd);
  return port;
}

// Tests only that something listens: it completes a TCP connect and closes, with no TLS handshake.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Runs a program in the background with stdout and stderr appended to the log. The parent returns
// at once with the child's pid, or -1 if fork failed, which Stop ignores. A failed exec shows only
// as exit code 127 in the child.
pid_t Start(const std::vector<std::string>& argv, const std::string& log, const std::vector<std::string>& env) {
  pid_t child = fork();
  if (child != 0) return child;
  FILE* out = freopen(log.c_str(), "a", stdout);
  if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(126);
  // Drops a store inherited from the caller's environment; an agent gets its own through env just
  // below.
  unsetenv("KESTRO_STORE");
  // putenv keeps the pointer instead of copying, which is enough here because the strings live
  // until execvp replaces the process.
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // _exit, unlike exit, leaves the stdio buffers and exit handlers copied from the parent alone.
  _exit(127);
}

void Stop(pid_t child) {
  // A pid of -1 passed to kill would signal every process this user may signal, so a child that
  // never started is skipped here.
  if (child <= 0) return;
  kill(child, SIGTERM);
  // Allows 200 waits of 25 ms, about 5 seconds, for a clean end before SIGKILL. Both paths reap
  // the child, so no zombie remains.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(child, nullptr, WNOHANG) == child) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Owns the broker and agent processes and the directory they work in. Call Make once, then Grow
// with rising counts; the destructor stops the processes on main's early returns as well.
struct Fleet {
  std::string dir;
  int port = -1;
  pid_t broker = -1;
  std::vector<pid_t> agents;

  // The agents stop while the broker is still up, and the broker goes last.
  ~Fleet() {
    for (pid_t agent : agents) Stop(agent);
    Stop(broker);
  }

  std::string Certs() const { return dir + "/certs"; }

  // Prepares certificates, ACL and broker for count agents without starting any. The count must be
  // the largest fleet to come, because Grow uses certificates and ACL entries made here.
  bool Make(int count) {
    std::string command = "sh '" KESTRO_SOURCE "/examples/fleet/make-certs.sh' '" + Certs() + "' 127.0.0.1 admin probe";
    for (int i = 0; i < count; ++i) command += " agent" + std::to_string(i);
    if (system((command + " >/dev/null 2>&1").c_str()) != 0) return false;
    port = FreePort();
    std::string config = ReadAll(KESTRO_SOURCE "/examples/fleet/mosquitto.conf");
    config = Replace(config, "/etc/mosquitto/kestro/", Certs() + "/");
    config = Replace(config, "/var/lib/mosquitto/", dir + "/broker-data/");
    // Must follow the certificate path replacement above: only then does the acl_file line begin
    // with the Certs() path searched for here. It moves the ACL to the extended copy written
    // below.
    config = Replace(config, "acl_file " + Certs() + "/acl", "acl_file " + dir + "/acl");
    config = Replace(config, "listener 8883", "listener " + std::to_string(port) + " 127.0.0.1");
    // Mosquitto started as root switches to the configured user; naming the current one keeps the
    // files in this directory readable to it.
    struct passwd* me = getpwuid(geteuid());
    config += "user " + std::string(me != nullptr ? me->pw_name : "root") + "\nmax_inflight_messages 100\n";
    std::string acl = ReadAll(KESTRO_SOURCE "/examples/fleet/acl");
    // Each agent needs its own entry to read the request topic of the group "bench", the group
    // named in its configuration and in the push.
    for (int i = 0; i < count; ++i) acl += "\nuser agent" + std::to_string(i) + "\ntopic read kestro/group/bench/request\n";
    mkdir((dir + "/broker-data").c_str(), 0700);
    std::ofstream(dir + "/mosquitto.conf") << config;
    std::ofstream(dir + "/acl") << acl;
    std::string admin = dir + "/fleet.conf";
    std::ofstream(admin) << "broker = mqtts://127.0.0.1:" << port << "\nca-file = " << Certs() << "/ca.crt\ncert = "
                         << Certs() << "/admin.crt\nkey = " << Certs() << "/admin.key\n";
    chmod(admin.c_str(), 0600);
    broker = Start({Exists("mosquitto") && access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto",
                    "-c", dir + "/mosquitto.conf"},
                   dir + "/broker.log", {});
    // Waits up to 200 times 50 ms, about 10 seconds, for the listener; the last Accepts decides
    // the result.
    for (int i = 0; i < 200 && !Accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Accepts(port);
  }

  // Agents up to count, each connected before the next row is measured.
  bool Grow(int count) {
    // Only the missing agents start: sizes 50, 100 and 200 launch 50, 50 and 100. All are launched
    // before the first wait, so they connect in parallel.
    int first = static_cast<int>(agents.size());
    for (int i = first; i < count; ++i) {
      std::string folder = dir + "/agent" + std::to_string(i);
      mkdir(folder.c_str(), 0700);
      std::string config = folder + "/agent.conf";
      std::ofstream(config) << "broker = mqtts://127.0.0.1:" << port << "\nca-file = " << Certs()
                            << "/ca.crt\ncert = " << Certs() << "/agent" << i << ".crt\nkey = " << Certs() << "/agent"
                            << i << ".key\ndevice-id = agent" << i << "\ngroups = bench\nanswers-file = " << folder
                            << "/answers\n";
      chmod(config.c_str(), 0600);
      agents.push_back(Start({KESTRO_PROGRAM, "fleet", "device", "--config", config}, folder + "/log",
                             {"KESTRO_STORE=" + folder + "/settings.xml"}));
    }
    for (int i = first; i < count; ++i) {
      std::string log = dir + "/agent" + std::to_string(i) + "/log";
      bool up = false;
      // Each agent gets up to 1200 polls of 50 ms, about a minute, to write "connected to" in its
      // log. That text is the only sign of readiness, so a change of the agent's message must be
      // followed here.
      for (int t = 0; t < 1200 && !up; ++t) {
        up = ReadAll(log).find("connected to") != std::string::npos;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!up) return false;
    }
    return true;
  }
};

std::string SetDocument(int value) {
  return "<wap-provisioningdoc><characteristic type=\"Display\"><parm name=\"Brightness\" value=\"" +
         std::to_string(value) + "\"/></characteristic></wap-provisioningdoc>";
}

// One Set to agent0 and its answer, through a client of our own.
struct Prober {
  mosquitto* client = nullptr;
  // Set by callbacks, as is answers. They run inside mosquitto_loop on the calling thread, so
  // neither needs a lock.
  bool connected = false;
  int answers = 0;
  ~Prober() {
    if (client != nullptr) {
      mosquitto_disconnect(client);
      mosquitto_destroy(client);
    }
  }
  bool Connect(const Fleet& fleet) {
    mosquitto_lib_init();
    // The callbacks get this pointer back as self, so the Prober must stay at its address once
    // connected.
    client = mosquitto_new("probe", true, this);
    // Must be set before connecting: the user properties and correlation data that RoundTrip sends
    // exist only in MQTT 5.
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Turns off Nagle's algorithm, so small packets leave at once and its delay does not enter the
    // measured time.
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_tls_set(client, (fleet.Certs() + "/ca.crt").c_str(), nullptr, (fleet.Certs() + "/admin.crt").c_str(),
                      (fleet.Certs() + "/admin.key").c_str(), nullptr);
    mosquitto_connect_v5_callback_set(client, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
      static_cast<Prober*>(self)->connected = rc == 0;
    });
    mosquitto_message_v5_callback_set(client, [](mosquitto*, void* self, const mosquitto_message*, const mosquitto_property*) {
      ++static_cast<Prober*>(self)->answers;
    });
    if (mosquitto_connect_bind_v5(client, "127.0.0.1", fleet.port, 30, nullptr, nullptr) != MOSQ_ERR_SUCCESS) return false;
    // The connect call only opens the exchange; the broker's acceptance arrives in the callback
    // while the loop runs, for up to about 10 seconds.
    for (int i = 0; i < 200 && !connected; ++i) mosquitto_loop(client, 50, 1);
    mosquitto_subscribe_v5(client, nullptr, "kestro/device/agent0/answer", 1, 0, nullptr);
    // Gives the subscription time to reach the broker before the first request, whose answer could
    // otherwise be published with no one listening.
    for (int i = 0; i < 5; ++i) mosquitto_loop(client, 20, 1);
    return connected;
  }
  // Sends one Set and drives the client until an answer arrives or 30 seconds pass. Only one
  // request is under way at a time, so the next message on the answer topic counts as its answer;
  // the id is not compared.
  bool RoundTrip(int value, int serial) {
    mosquitto_property* props = nullptr;
    std::string id = "probe-" + std::to_string(serial);
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "action", "Set");
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "request-id", id.c_str());
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, id.data(), static_cast<uint16_t>(id.size()));
    std::string payload = SetDocument(value);
    // Noted before publishing, so that an answer arriving at any later loop call is seen as new.
    int before = answers;
    mosquitto_publish_v5(client, nullptr, "kestro/device/agent0/request", static_cast<int>(payload.size()),
                         payload.data(), 1, false, props);
    // Publishing leaves the property list with the caller, so it is freed here.
    mosquitto_property_free_all(&props);
    double deadline = Now() + 30;
    while (answers == before && Now() < deadline) mosquitto_loop(client, 10, 1);
    return answers > before;
  }
};

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values, an empty list 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "fleet-bench";
  const char* tablesPath = nullptr;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    // An option given last without its value fails this test and ends in the usage message.
    if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = argv[++i];
    else if (strcmp(argv[i], "--tables") == 0 && i + 1 < argc) tablesPath = argv[++i];
    else if (strcmp(argv[i], "--quick") == 0) quick = true;
    else {
      fprintf(stderr, "usage: fleet_bench [--dir DIR] [--tables FILE] [--quick]\n");
      return 2;
    }
  }
  if (!Exists("mosquitto") || !Exists("openssl")) {
    printf("fleet_bench: mosquitto or openssl is not installed; nothing measured\n");
    return 0;
  }
  // Everything already in the directory is deleted. Logs are opened for appending, so an old
  // "connected to" line would make Grow take an agent for ready too early.
  if (system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()) != 0) return 1;
  // Made absolute because the path goes into configuration files and arguments that other programs
  // read.
  if (dir[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) dir = std::string(cwd) + "/" + dir;
  }
  // Must rise: Grow only adds agents, and Make prepares for the last entry.
  std::vector<int> sizes = quick ? std::vector<int>{3} : std::vector<int>{50, 100, 200};
  const int pushes = quick ? 1 : 5;
  Fleet fleet;
  fleet.dir = dir;
  if (!fleet.Make(sizes.back())) {
    fprintf(stderr, "fleet_bench: the broker did not start (%s/broker.log)\n", dir.c_str());
    return 1;
  }
  std::string tables = "## The fleet: a Set pushed to N agents over Mosquitto (TLS)\n\n"
                       "| agents | every answer in, median of " + std::to_string(pushes) +
                       " (s) | fastest (s) | per agent (ms) |\n|---:|---:|---:|---:|\n";
  int value = 10;
  for (int size : sizes) {
    if (!fleet.Grow(size)) {
      fprintf(stderr, "fleet_bench: not every agent connected (%s/agentN/log)\n", dir.c_str());
      return 1;
    }
    std::vector<double> times;
    for (int p = 0; p < pushes; ++p) {
      std::string document = dir + "/push.xml";
      // Consecutive pushes carry different values, between 5 and 94: the first gives 10 % 90 + 5 =
      // 15, the next 16.
      std::ofstream(document, std::ios::trunc) << SetDocument(value++ % 90 + 5);
      std::string output;
      double seconds = SpawnAndWait({KESTRO_PROGRAM, "fleet", "push", document, "--group", "bench", "--timeout", "120",
                                     "--config", dir + "/fleet.conf"},
                                    {}, &output);
      // For 50 agents the output must contain "50 of 50 devices applied it", so a partial push
      // ends the run instead of entering the table as a fast one.
      std::string expected = std::to_string(size) + " of " + std::to_string(size) + " devices applied it";
      if (seconds < 0 || output.find(expected) == std::string::npos) {
        fprintf(stderr, "fleet_bench: a push to %d agents did not come back whole:\n%s", size, output.c_str());
        return 1;
      }
      times.push_back(seconds);
    }
    char row[160];
    // The last column spreads the median over the fleet: 0.4 s for 100 agents is 4 ms each.
    snprintf(row, sizeof row, "| %d | %.3f | %.3f | %.2f |\n", size, Median(times),
             *std::min_element(times.begin(), times.end()), Median(times) * 1000 / size);
    tables += row;
    fprintf(stderr, "%s", row);
  }

  // The cost of one request through the agent, beside the same Set made here.
  Prober prober;
  if (!prober.Connect(fleet)) {
    fprintf(stderr, "fleet_bench: the probe did not connect\n");
    return 1;
  }
  std::string localStore = dir + "/local-settings.xml";
  // Gives the local Sets a store of their own, apart from agent0's; it must precede the first
  // KestroSetA.
  setenv("KESTRO_STORE", localStore.c_str(), 1);
  const int rounds = 5, perRound = quick ? 3 : 40;
  std::vector<double> remote, local;
  int serial = 0;
  // Each round times a batch through the agent, then an equal batch here, so a slow stretch of the
  // machine tends to hit both sides. A full run makes 5 times 40 requests per side.
  for (int r = 0; r < rounds; ++r) {
    double start = Now();
    for (int i = 0; i < perRound; ++i)
      if (!prober.RoundTrip(serial % 90 + 5, serial)) {
        fprintf(stderr, "fleet_bench: agent0 did not answer\n");
        return 1;
      } else {
        ++serial;
      }
    remote.push_back((Now() - start) / perRound);
    start = Now();
    for (int i = 0; i < perRound; ++i) {
      std::string request = SetDocument(i % 90 + 5);
      char answer[4096];
      // Reset for every call, since the function receives it by pointer and may change it.
      uint32_t length = sizeof answer;
      if (KestroSetA(request.c_str(), answer, &length, 0) != 0) {
        fprintf(stderr, "fleet_bench: the local Set failed\n");
        return 1;
      }
    }
    local.push_back((Now() - start) / perRound);
  }
  char rows[512];
  // The last column divides the medians: 5 ms through the agent against 0.5 ms here gives 10.00.
  snprintf(rows, sizeof rows,
           "\n| one Set | median round (ms per request) | fastest round | x local |\n|---|---:|---:|---:|\n"
           "| KestroSetA in this process | %.3f | %.3f | 1.00 |\n"
           "| through the broker and an agent, answer awaited | %.3f | %.3f | %.2f |\n",
           Median(local) * 1000, *std::min_element(local.begin(), local.end()) * 1000, Median(remote) * 1000,
           *std::min_element(remote.begin(), remote.end()) * 1000, Median(remote) / Median(local));
  tables += rows;
  Uninit();
  fputs(tables.c_str(), stdout);
  if (tablesPath != nullptr) std::ofstream(tablesPath, std::ios::binary | std::ios::trunc) << tables;
  return 0;
}
