// kestro fleet and the device's end against a real Mosquitto: pushes to
// devices and groups with their answers and exit statuses, a device that
// was offline, the broker restarted under a stream of requests, requests
// delivered twice, malformed or naming another's response topic, the ACL of
// examples/fleet, certificates the broker or the client must refuse, and
// secrets that must never cross the broker.
#include <gtest/gtest.h>

#include <poll.h>

#include <set>
#include <thread>

#include "fleet_bed.h"

namespace {

// Runs kestro as a user would and checks it in three places: the exit status and text of the
// command, the answers a TestClient receives, and the settings in each device's store. The
// FleetConfig tests need no Mosquitto, only a scratch folder and at most a socket of their own.
// The Fleet tests build a FleetBed, enrol devices, start the broker and agents, and then act
// through the fleet commands or through a client that sends what those commands would not. Across
// them status 0 means done, 1 a request that failed or went unanswered, 2 refused settings or
// usage, and 3 no usable broker connection.
#define SKIP_WITHOUT_BED(bed) \
  if (!(bed).skip.empty()) GTEST_SKIP() << (bed).skip

// The example document most pushes send; the checks on Shell/KioskMode, LockMessage and
// KioskApplication rest on the values in it.
const char* kKiosk = KESTRO_EXAMPLES "/set-kiosk-mode.xml";

// The texts go in as they are, without XML escaping, so callers must pass none of the characters
// XML reserves.
std::string SetDocument(const std::string& group, const std::string& name, const std::string& value) {
  return "<wap-provisioningdoc><characteristic type=\"" + group + "\"><parm name=\"" + name + "\" value=\"" +
         value + "\"/></characteristic></wap-provisioningdoc>";
}

// Config files the program must refuse before it reaches any broker.
TEST(FleetConfig, RefusesUnsafeOrWrongSettings) {
  ScratchFolder folder;
  struct Case {
    const char* text;
    mode_t mode;
    const char* message;
  } cases[] = {
      {"broker = mqtts://127.0.0.1:1\n", 0644, "lets others read or change it"},
      {"broker = mqtts://127.0.0.1:1\nca-flie = x\n", 0600, ":2:1: unknown key \"ca-flie\""},
      {"broker = mqtt://broker.example.com\ninsecure = yes\n", 0600, "in the clear; use mqtts://"},
      {"broker = mqtt://127.0.0.1:1\n", 0600, "say so with insecure = yes"},
      {"broker = mqtts://127.0.0.1:1\ncert = a.crt\n", 0600, "needs its key"},
      {"broker = https://127.0.0.1\n", 0600, "mqtts://HOST[:PORT]"},
      {"broker = mqtts://127.0.0.1:99999\n", 0600, "not a number from 1 to 65535"},
      {"broker = mqtts://127.0.0.1\ngroups = a/b\n", 0600, "the group \"a/b\""},
      {"broker = mqtts://127.0.0.1\npassword = x\n", 0600, "needs its user name"},
  };
  for (const Case& c : cases) {
    std::string file = folder.Write("fleet.conf", c.text);
    // The same file is written again for each case, so its mode is set every time.
    chmod(file.c_str(), c.mode);
    ProgramRun run = RunProgram(KESTRO_PROGRAM, {"fleet", "ls", "--config", file}, folder.path());
    // Status 2 rather than 3 shows that the refusal came before a connection was tried.
    EXPECT_EQ(run.status, 2) << c.text << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.text << run.err;
  }
}

// A Set that carries a secret never leaves over plain mqtt://, and is
// refused before any connection.
TEST(FleetConfig, ASecretIsNotPushedOverPlainMqtt) {
  ScratchFolder folder;
  std::string document = folder.Write(
      "secret.xml", "<wap-provisioningdoc><characteristic type=\"Network\"><characteristic type=\"WiFi\">"
                    "<parm name=\"Passphrase\" value=\"hunter2\"/></characteristic></characteristic>"
                    "</wap-provisioningdoc>");
  // KESTRO_FLEET_CONFIG names a file that does not exist, so the settings of whoever runs the
  // tests cannot change the outcome.
  std::vector<std::string> environment = {"KESTRO_FLEET_CONFIG=" + folder.path() + "/none",
                                          "KESTRO_STORE=" + folder.path() + "/settings.xml"};
  ProgramRun run = RunProgram(KESTRO_PROGRAM,
                              {"fleet", "push", document, "--device", "d", "--broker", "mqtt://127.0.0.1:1", "--insecure"},
                              folder.path(), nullptr, environment);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("sets a secret, which is not sent over plain mqtt://"), std::string::npos) << run.err;
  // Without the secret the same push goes on to the broker (none listens: 3).
  std::string plain = folder.Write("plain.xml", "<wap-provisioningdoc><characteristic type=\"Display\">"
                                                "<parm name=\"Brightness\" value=\"5\"/></characteristic>"
                                                "</wap-provisioningdoc>");
  run = RunProgram(KESTRO_PROGRAM, {"fleet", "push", plain, "--device", "d", "--broker", "mqtt://127.0.0.1:1", "--insecure"},
                   folder.path(), nullptr, environment);
  EXPECT_EQ(run.status, 3) << run.err;
}

// A broker of MQTT 3.1.1 refuses a version 5 CONNECT with its own CONNACK
// (return code 1): the link says why in words, and kestro exits 3.
TEST(FleetConfig, ABrokerOfMqtt311IsRefusedWithAClearMessage) {
  ScratchFolder folder;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The socket listens before the program is started, so the connection cannot come too early. The
  // port was left at 0 for the kernel to choose and is read back below.
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int port = ntohs(address.sin_port);
  // Started after the last ASSERT in this test: an ASSERT that fails returns at once, and
  // destroying a thread that was not joined ends the whole process.
  std::thread broker([listener] {
    pollfd wait = {listener, POLLIN, 0};
    // The bounded poll lets the thread end, and so the join below return, even if the program
    // never connects.
    if (poll(&wait, 1, 10000) != 1) return;
    int client = accept(listener, nullptr, nullptr);
    char connect[512];
    if (read(client, connect, sizeof connect) > 0) {
      // A CONNACK, two bytes to follow, no session present, return code 1.
      const unsigned char refusal[] = {0x20, 0x02, 0x00, 0x01};
      if (write(client, refusal, sizeof refusal) != sizeof refusal) {
      }
    }
    // The connection stays open for a moment so that the client reads the refusal rather than
    // meeting a closed socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close(client);
  });
  ProgramRun run = RunProgram(KESTRO_PROGRAM,
                              {"fleet", "ls", "--broker", "mqtt://127.0.0.1:" + std::to_string(port), "--insecure"},
                              folder.path(), nullptr, {"KESTRO_FLEET_CONFIG=" + folder.path() + "/none"});
  // The thread uses the listener, so it must have ended before the listener is closed.
  broker.join();
  close(listener);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("the broker does not speak MQTT 5"), std::string::npos) << run.err;
}

// The id is a keyed hash of the machine id: stable, 32 hex digits, not the
// machine id, different for another machine.
TEST(FleetConfig, DeviceIdIsAnApplicationHashOfTheMachineId) {
  ScratchFolder folder;
  std::string first = folder.Write("first", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  // Differs from the first in its last digit only, so unequal ids show that the whole text goes
  // into the hash.
  std::string second = folder.Write("second", "3d1219c7c4c5404aaa1f6d2a48adfda5\n");
  std::string missing = folder.path() + "/none";
  auto id = [&](const std::string& file) {
    return RunProgram(KESTRO_PROGRAM, {"fleet", "id", "--config", missing}, folder.path(), nullptr,
                      {"KESTRO_MACHINE_ID_FILE=" + file});
  };
  ProgramRun a = id(first), again = id(first), b = id(second);
  EXPECT_EQ(a.status, 2) << "a --config file that is missing is named, not skipped: " << a.err;
  std::string config = folder.Write("agent.conf", "broker = mqtts://127.0.0.1\n");
  chmod(config.c_str(), 0600);
  // The same question with a configuration that exists, so that the machine id file is now what
  // decides the result.
  auto idWith = [&](const std::string& file) {
    return RunProgram(KESTRO_PROGRAM, {"fleet", "id", "--config", config}, folder.path(), nullptr,
                      {"KESTRO_MACHINE_ID_FILE=" + file});
  };
  a = idWith(first);
  again = idWith(first);
  b = idWith(second);
  ASSERT_EQ(a.status, 0) << a.err;
  // 32 hex digits and the line feed.
  ASSERT_EQ(a.out.size(), 33u) << a.out;
  EXPECT_EQ(a.out.find_first_not_of("0123456789abcdef\n"), std::string::npos);
  EXPECT_EQ(a.out, again.out);
  EXPECT_NE(a.out, b.out);
  // The machine id's first eight digits must not show through in the result.
  EXPECT_EQ(a.out.find("3d1219c7"), std::string::npos);
  // A file that holds no machine id is an error; its text is not hashed into an id that looks
  // good.
  EXPECT_EQ(idWith(folder.Write("bad", "not a machine id\n")).status, 1);
}

TEST(Fleet, PushToAGroupAndToADeviceThenGetAndList) {
  FleetBed bed;
  // GTEST_SKIP returns from the function it stands in, so the macro belongs in the test body,
  // before the first step that needs mosquitto or openssl.
  SKIP_WITHOUT_BED(bed);
  // dev-b is in two groups, and dev-c is outside warehouse to show that a group push leaves others
  // alone.
  ASSERT_TRUE(bed.Enrol({{"dev-a", {"warehouse"}}, {"dev-b", {"warehouse", "scanners"}}, {"dev-c", {"office"}}}));
  ASSERT_TRUE(bed.StartBroker()) << ReadWhole(bed.folder + "/broker.log");
  bed.AdminConfig();
  for (const char* id : {"dev-a", "dev-b", "dev-c"}) bed.StartAgent(id);

  ProgramRun list = bed.Fleet({"ls"});
  ASSERT_EQ(list.status, 0) << list.err;
  for (const char* id : {"dev-a", "dev-b", "dev-c"}) EXPECT_NE(list.out.find(id), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("online"), std::string::npos);

  ProgramRun push = bed.Fleet({"push", kKiosk, "--group", "warehouse", "--timeout", "30"});
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  EXPECT_NE(push.out.find("dev-a   ok"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("dev-b   ok"), std::string::npos) << push.out;
  EXPECT_EQ(push.out.find("dev-c"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("2 of 2 devices applied it"), std::string::npos) << push.out;
  EXPECT_EQ(bed.Value("dev-a", "Shell/KioskMode"), "true");
  // The & and < in this value show that XML escapes in the document reach the store as plain
  // characters.
  EXPECT_EQ(bed.Value("dev-b", "Shell/LockMessage"), "Scanning & inventory only <ask IT>");
  // The value of a store the push did not touch.
  EXPECT_EQ(bed.Value("dev-c", "Shell/KioskMode"), "false");

  // On a terminal, a progress bar of the answers against the devices expected.
  if (!FindTool("script").empty()) {
    std::string command = std::string(KESTRO_PROGRAM) + " fleet push " + kKiosk + " --group warehouse --config " +
                          bed.folder + "/fleet.conf";
    // script runs the command on a pseudo-terminal, which a pipe would not give it; -e passes on
    // the command's exit status, and the transcript goes to /dev/null.
    ProgramRun onTerminal = RunProgram(FindTool("script"), {"-qec", command, "/dev/null"}, bed.folder);
    EXPECT_EQ(onTerminal.status, 0) << onTerminal.out;
    EXPECT_NE(onTerminal.out.find("[##############################] 2/2 answered"), std::string::npos) << onTerminal.out;
  }

  ProgramRun one = bed.Fleet({"push", kKiosk, "--device", "dev-c", "--json"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("{\"device\":\"dev-c\",\"answered\":true,\"result\":\"0x00000000\""), std::string::npos)
      << one.out;
  EXPECT_EQ(bed.Value("dev-c", "Shell/KioskMode"), "true");

  ProgramRun get = bed.Fleet({"get", "Shell/KioskApplication", "--group", "warehouse"});
  ASSERT_EQ(get.status, 0) << get.err;
  // Once C++ has read the literal, two backslashes are looked for at each place, as the command
  // prints them.
  EXPECT_NE(get.out.find("dev-a   Shell/KioskApplication = \\\\Program Files\\\\Orvex\\\\Scanner.exe"),
            std::string::npos)
      << get.out;
  EXPECT_NE(get.out.find("dev-b   Shell/KioskApplication"), std::string::npos) << get.out;

  // A clean stop says offline; so does the broker, with the last will, for
  // an agent that was killed.
  EXPECT_EQ(bed.StopAgent("dev-c"), 0);
  // SIGKILL leaves the agent no chance to report anything, so an offline state can only come from
  // the broker.
  StopChild(bed.agents["dev-b"].pid, SIGKILL, 5000);
  bed.agents["dev-b"].pid = -1;
  // list is fetched anew in every round, and the two checks below read the last one. The wait is
  // needed because the broker publishes the will only after it has noticed the lost connection.
  EXPECT_TRUE(WaitUntil([&] {
    list = bed.Fleet({"ls", "--json"});
    return list.out.find("{\"device\":\"dev-b\",\"status\":\"offline\"") != std::string::npos;
  }, 10000)) << list.out;
  EXPECT_NE(list.out.find("{\"device\":\"dev-c\",\"status\":\"offline\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("{\"device\":\"dev-a\",\"status\":\"online\""), std::string::npos) << list.out;
}

TEST(Fleet, PushTellsWhoFailedInPartAndWhoNeverAnswered) {
  FleetBed bed;
  SKIP_WITHOUT_BED(bed);
  ASSERT_TRUE(bed.Enrol({{"dev-a", {}}}));
  ASSERT_TRUE(bed.StartBroker());
  bed.AdminConfig();
  bed.StartAgent("dev-a");
  // ghost was never enrolled and no agent runs under that name, so the command has to give up on
  // it after the 3 seconds. dev-a does answer, but with a failure, so neither counts as applied.
  ProgramRun push = bed.Fleet(
      {"push", KESTRO_EXAMPLES "/set-with-errors.xml", "--device", "dev-a", "--device", "ghost", "--timeout", "3"});
  EXPECT_EQ(push.status, 1) << push.err;
  EXPECT_NE(push.out.find("dev-a   QxResultPartFailed         Display/Brightness, DeviceInfo/HostName, Printer"),
            std::string::npos)
      << push.out;
  EXPECT_NE(push.out.find("ghost   no answer"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("0 of 2 devices applied it"), std::string::npos) << push.out;
  // All or nothing: the good part of the failed Set is not stored either.
  EXPECT_NE(bed.Value("dev-a", "Clock/TimeZone"), "Tokyo Standard Time");

  // Usage errors and an unreachable broker.
  EXPECT_EQ(bed.Fleet({"push", kKiosk}).status, 2);
  // A group and a device in one push exclude each other, just as naming neither is refused.
  EXPECT_EQ(bed.Fleet({"push", kKiosk, "--group", "g", "--device", "d"}).status, 2);
  std::string unclosed = bed.scratch.Write("unclosed.xml", "<wap-provisioningdoc>\n  <characteristic type=\"Shell\">\n");
  ProgramRun broken = bed.Fleet({"push", unclosed, "--device", "dev-a"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("unclosed.xml:3:1: error:"), std::string::npos) << broken.err;
  // The configuration stays the same; only the broker is gone, which turns the status into 3.
  bed.StopBroker();
  ProgramRun down = bed.Fleet({"push", kKiosk, "--device", "dev-a"});
  EXPECT_EQ(down.status, 3) << down.err;
  EXPECT_NE(down.err.find("cannot connect to " + bed.Url()), std::string::npos) << down.err;
}

TEST(Fleet, AnOfflineDeviceAppliesThePushWhenItReconnects) {
  FleetBed bed;
  SKIP_WITHOUT_BED(bed);
  ASSERT_TRUE(bed.Enrol({{"dev-a", {"warehouse"}}}));
  ASSERT_TRUE(bed.StartBroker());
  bed.AdminConfig();
  bed.StartAgent("dev-a");  // its session and subscriptions now live at the broker
  ASSERT_EQ(bed.StopAgent("dev-a"), 0);
  // The command stops waiting after a second and reports no answer, while the request stays queued
  // at the broker in the device's session.
  ProgramRun push = bed.Fleet({"push", kKiosk, "--group", "warehouse", "--timeout", "1"});
  EXPECT_EQ(push.status, 1);
  EXPECT_NE(push.out.find("dev-a   no answer"), std::string::npos) << push.out;
  EXPECT_EQ(bed.Value("dev-a", "Shell/KioskMode"), "false");
  // Started with the same id and store, so the broker hands the queued request to the old session.
  bed.StartAgent("dev-a");
  // The push command has long ended, so the store is watched instead of an answer.
  EXPECT_TRUE(WaitUntil([&] { return bed.Value("dev-a", "Shell/KioskMode") == "true"; }, 20000))
      << bed.agents["dev-a"].Log();
}

// Requests kestro would not send, from a client with the admin's rights.
TEST(Fleet, DuplicateMalformedAndForeignResponseTopicRequests) {
  FleetBed bed;
  SKIP_WITHOUT_BED(bed);
  ASSERT_TRUE(bed.Enrol({{"dev-a", {}}}));
  ASSERT_TRUE(bed.StartBroker());
  bed.StartAgent("dev-a");
  TestClient admin;
  // Uses the admin's certificate. No fleet.conf is written, since this test runs no fleet command.
  ASSERT_TRUE(admin.Connect(bed.port, bed.CertFolder() + "/ca.crt", bed.CertFolder() + "/admin", "test-admin"));
  admin.Subscribe("kestro/device/dev-a/answer");
  const std::string requests = "kestro/device/dev-a/request";
  // Gives every answer with this correlation, not just the first, so that its size tells a
  // repeated answer from a single one.
  auto answersTo = [&](const std::string& id) {
    std::vector<TestClient::Message> found;
    for (const auto& m : admin.On("kestro/device/dev-a/answer"))
      if (m.correlation == id) found.push_back(m);
    return found;
  };

  admin.Request(requests, SetDocument("Display", "Brightness", "41"), "Set", "once");
  ASSERT_TRUE(admin.Pump([&] { return answersTo("once").size() == 1; }, 15000));
  EXPECT_EQ(answersTo("once")[0].properties["result"], "0x00000000");
  EXPECT_EQ(answersTo("once")[0].properties["device"], "dev-a");
  EXPECT_EQ(bed.Value("dev-a", "Display/Brightness"), "41");
  // Changed on the device meanwhile; the same request again is answered
  // from the record, not applied again.
  RunProgram(KESTRO_PROGRAM, {"set", "--store", bed.agents["dev-a"].Store(), "Display/Brightness=55"}, bed.folder);
  admin.Request(requests, SetDocument("Display", "Brightness", "41"), "Set", "once");
  ASSERT_TRUE(admin.Pump([&] { return answersTo("once").size() == 2; }, 15000));
  EXPECT_EQ(answersTo("once")[1].properties["result"], "0x00000000");
  // Equal payloads show that the answer recorded the first time was sent again.
  EXPECT_EQ(answersTo("once")[1].payload, answersTo("once")[0].payload);
  // 41 here would mean that the repeated request had been applied again.
  EXPECT_EQ(bed.Value("dev-a", "Display/Brightness"), "55");

  // One request per row with the result its answer must carry. The well-formed documents carry 42,
  // so the 55 still stored after the loop shows that none of them got in. The two rows that name a
  // response topic differ in whose it is: dev-b's is refused, dev-a's own is accepted and the
  // request then fails on its value.
  struct Case {
    const char* id;
    std::string payload;
    const char* action;
    std::string responseTopic;
    const char* result;
  } cases[] = {
      {"no-action", SetDocument("Display", "Brightness", "42"), "", "", "0xC1710071"},
      {"bad-action", SetDocument("Display", "Brightness", "42"), "Delete", "", "0xC1710071"},
      {"not-xml", "<wap-provisioningdoc><characteristic", "Set", "", "0xC16E0031"},
      {"empty", "", "Set", "", "0xC1710071"},
      {"elsewhere", SetDocument("Display", "Brightness", "42"), "Set", "kestro/device/dev-b/answer", "0xC1710070"},
      {"part", SetDocument("Display", "Brightness", "bright"), "Set", "kestro/device/dev-a/answer", "0xC1710001"},
  };
  for (const Case& c : cases) {
    admin.Request(requests, c.payload, c.action, c.id, c.responseTopic);
    // Each case has an id of its own, so exactly one answer is expected.
    ASSERT_TRUE(admin.Pump([&] { return answersTo(c.id).size() == 1; }, 15000)) << c.id;
    EXPECT_EQ(answersTo(c.id)[0].properties["result"], c.result) << c.id << answersTo(c.id)[0].payload;
    // A failed request is answered with a document too, even one whose own text could not be
    // parsed.
    EXPECT_NE(answersTo(c.id)[0].payload.find("<wap-provisioningdoc"), std::string::npos) << c.id;
  }
  EXPECT_EQ(bed.Value("dev-a", "Display/Brightness"), "55");
  // A request without an id is answered too, without one.
  admin.Request(requests, SetDocument("Display", "Brightness", "43"), "Set", "");
  ASSERT_TRUE(admin.Pump([&] {
    // Without an id there is no correlation to match, so all answers are searched. Reading a
    // missing property with [] gives an empty text, so an absent request-id and an empty one count
    // alike.
    for (auto& m : admin.On("kestro/device/dev-a/answer"))
      if (m.properties["request-id"].empty() && m.properties["result"] == "0xC1710071") return true;
    return false;
  }, 15000));
  // 43 must not be stored: the request was answered with a failure.
  EXPECT_EQ(bed.Value("dev-a", "Display/Brightness"), "55");
}

// An agent stopped after applying a Set and before recording it: on the
// next delivery the store's history, which names the Set's origin, decides.
TEST(Fleet, AnAgentStoppedWhileApplyingAsksTheHistory) {
  FleetBed bed;
  SKIP_WITHOUT_BED(bed);
  ASSERT_TRUE(bed.Enrol({{"dev-a", {}}}));
  ASSERT_TRUE(bed.StartBroker());
  bed.StartAgent("dev-a");
  TestClient admin;
  ASSERT_TRUE(admin.Connect(bed.port, bed.CertFolder() + "/ca.crt", bed.CertFolder() + "/admin", "test-admin"));
  admin.Subscribe("kestro/device/dev-a/answer");
  const std::string requests = "kestro/device/dev-a/request";
  auto answersTo = [&](const std::string& id) {
    std::vector<TestClient::Message> found;
    for (const auto& m : admin.On("kestro/device/dev-a/answer"))
      if (m.correlation == id) found.push_back(m);
    return found;
  };
  admin.Request(requests, SetDocument("Display", "Brightness", "31"), "Set", "applied");
  ASSERT_TRUE(admin.Pump([&] { return answersTo("applied").size() == 1; }, 15000));
  // The agent must be down before its record is rewritten, or it could write to the file as well.
  ASSERT_EQ(bed.StopAgent("dev-a"), 0);
  // What a stop between the Set and its record leaves: the marks alone, one
  // for the Set that went in, one for a Set that never reached the store.
  std::string record = bed.agents["dev-a"].folder + "/answers";
  // Makes sure that the agent really writes marks of this form, so the record made by hand below
  // is like one of its own.
  ASSERT_NE(ReadWhole(record).find("P1 applied\n"), std::string::npos);
  // Truncating drops the recorded answer of the first Set, so the agent cannot simply repeat it.
  std::ofstream(record, std::ios::trunc) << "P1 applied\nP1 never\n";
  // 66 is the tell-tale: if the repeated Set were applied again, the value would go back to 31.
  RunProgram(KESTRO_PROGRAM, {"set", "--store", bed.agents["dev-a"].Store(), "Display/Brightness=66"}, bed.folder);
  bed.StartAgent("dev-a");
  admin.Request(requests, SetDocument("Display", "Brightness", "31"), "Set", "applied");
  ASSERT_TRUE(admin.Pump([&] { return answersTo("applied").size() == 2; }, 15000));
  EXPECT_EQ(answersTo("applied")[1].properties["result"], "0x00000000");
  EXPECT_EQ(bed.Value("dev-a", "Display/Brightness"), "66");
  admin.Request(requests, SetDocument("Display", "Brightness", "32"), "Set", "never");
  ASSERT_TRUE(admin.Pump([&] { return answersTo("never").size() == 1; }, 15000));
  // The mark alone does not count as applied: the history knows nothing of this request, so it is
  // carried out now and its 32 replaces the 66.
  EXPECT_EQ(answersTo("never")[0].properties["result"], "0x00000000");
  EXPECT_EQ(bed.Value("dev-a", "Display/Brightness"), "32");
}

// The example ACL: a device reaches neither another's requests nor its state.
TEST(Fleet, TheExampleAclKeepsDevicesApart) {
  FleetBed bed;
  SKIP_WITHOUT_BED(bed);
  ASSERT_TRUE(bed.Enrol({{"dev-a", {"warehouse"}}, {"dev-b", {"office"}}}));
  ASSERT_TRUE(bed.StartBroker());
  bed.StartAgent("dev-b");
  TestClient intruder;  // dev-a's certificate, dev-a's rights
  ASSERT_TRUE(intruder.Connect(bed.port, bed.CertFolder() + "/ca.crt", bed.CertFolder() + "/dev-a", "dev-a-intruder"));
  // What the broker replies to these subscriptions is not checked; the test goes by whether
  // anything arrives on them.
  intruder.Subscribe("kestro/device/dev-b/state");
  intruder.Subscribe("kestro/device/dev-b/answer");
  intruder.Subscribe("kestro/group/office/request");
  // The values 7 and 8 differ so that a failing check below tells whether the device topic or the
  // group topic let the request through.
  int mid = intruder.Request("kestro/device/dev-b/request", SetDocument("Display", "Brightness", "7"), "Set", "x");
  int group = intruder.Request("kestro/group/office/request", SetDocument("Display", "Brightness", "8"), "Set", "y");
  // A refused publish at QoS 1 is still acknowledged, with the refusal as its reason, so both ids
  // must appear.
  ASSERT_TRUE(intruder.Pump([&] { return intruder.acknowledged.count(mid) && intruder.acknowledged.count(group); }, 10000));
  EXPECT_EQ(intruder.acknowledged[mid], MQTT_RC_NOT_AUTHORIZED);
  EXPECT_EQ(intruder.acknowledged[group], MQTT_RC_NOT_AUTHORIZED);
  // The condition never holds, so this listens for the full 1.5 seconds to give a message that
  // should not come the time to come. The false it returns is expected.
  intruder.Pump([] { return false; }, 1500);
  EXPECT_TRUE(intruder.messages.empty()) << intruder.messages[0].topic;
  EXPECT_NE(bed.Value("dev-b", "Display/Brightness"), "7");
  EXPECT_NE(bed.Value("dev-b", "Display/Brightness"), "8");
  // The admin does see dev-b's retained state.
  TestClient admin;
  ASSERT_TRUE(admin.Connect(bed.port, bed.CertFolder() + "/ca.crt", bed.CertFolder() + "/admin", "test-admin"));
  admin.Subscribe("kestro/device/dev-b/state");
  // Shows that there was a state to be seen, so the silence on the other client is the work of the
  // ACL.
  EXPECT_TRUE(admin.Pump([&] { return !admin.messages.empty(); }, 10000));
}

TEST(Fleet, CertificatesThatDoNotCheckOutAreRefused) {
  FleetBed bed;
  SKIP_WITHOUT_BED(bed);
  ASSERT_TRUE(bed.Enrol({{"dev-a", {}}}));
  // Issued under the name admin as well, so the CA behind it is the only thing that sets it apart
  // from the right one.
  ASSERT_TRUE(bed.ForeignCertificate("admin"));
  ASSERT_TRUE(bed.StartBroker());
  // Each row changes one thing in a configuration that otherwise works: the client's certificate,
  // the CA the client trusts, or the host name. localhost reaches the same broker, but its
  // certificate was made for 127.0.0.1.
  struct Case {
    const char* what;
    std::string config;
  } cases[] = {
      {"a client certificate of a CA the broker does not know",
       bed.AdminConfig("foreign-client.conf", bed.folder + "/foreign/admin")},
      {"a broker certificate of a CA we do not trust",
       bed.AdminConfig("foreign-ca.conf", std::string(), bed.folder + "/foreign/ca.crt")},
      {"a broker certificate for another name",
       bed.AdminConfig("other-name.conf", std::string(), std::string(), "mqtts://localhost:" + std::to_string(bed.port))},
  };
  for (const Case& c : cases) {
    ProgramRun run = bed.Fleet({"ls"}, c.config);
    EXPECT_EQ(run.status, 3) << c.what << ": " << run.out << run.err;
  }
  // The same command with the right certificates succeeds, so the refusals above were not caused
  // by a broker that was down.
  EXPECT_EQ(bed.Fleet({"ls"}, bed.AdminConfig()).status, 0);
}

TEST(Fleet, SecretsNeverCrossTheBrokerFromADevice) {
  FleetBed bed;
  SKIP_WITHOUT_BED(bed);
  ASSERT_TRUE(bed.Enrol({{"dev-a", {"warehouse"}}}));
  ASSERT_TRUE(bed.StartBroker());
  bed.AdminConfig();
  TestClient watcher;
  ASSERT_TRUE(watcher.Connect(bed.port, bed.CertFolder() + "/ca.crt", bed.CertFolder() + "/admin", "watcher"));
  // Subscribed before the agent starts, so its first state is seen too. The wildcard takes in
  // requests, answers and states of all devices, but not the group topics.
  watcher.Subscribe("kestro/device/#");
  bed.StartAgent("dev-a");
  std::string document = bed.scratch.Write(
      "secret.xml", "<wap-provisioningdoc><characteristic type=\"Network\"><characteristic type=\"WiFi\">"
                    "<parm name=\"SSID\" value=\"Depot\"/><parm name=\"Passphrase\" value=\"hunter2-depot\"/>"
                    "</characteristic></characteristic></wap-provisioningdoc>");
  // Pushed to the group on purpose: the request itself, which must contain the passphrase, goes
  // over a group topic and so stays out of what the watcher collects.
  ProgramRun push = bed.Fleet({"push", document, "--group", "warehouse"});
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  // The secret did reach the store, so its absence from the messages below is not for want of a
  // secret.
  EXPECT_EQ(bed.Value("dev-a", "Network/WiFi/Passphrase"), "hunter2-depot");
  ProgramRun get = bed.Fleet({"get", "Network/WiFi/", "--device", "dev-a"});
  EXPECT_EQ(get.status, 0);
  EXPECT_NE(get.out.find("Network/WiFi/Passphrase = (secret)"), std::string::npos) << get.out;
  watcher.Pump([&] { return watcher.On("kestro/device/dev-a/state").size() >= 2; }, 10000);
  // Also guards the call of back() below, which needs a message to be there.
  ASSERT_GE(watcher.On("kestro/device/dev-a/state").size(), 2u);
  // The network name is in the last state, so the state does report these settings and leaves out
  // the passphrase alone. The search minds case, so "Depot" cannot match the end of the
  // passphrase.
  EXPECT_NE(watcher.On("kestro/device/dev-a/state").back().payload.find("Depot"), std::string::npos);
  for (const auto& m : watcher.messages) EXPECT_EQ(m.payload.find("hunter2"), std::string::npos) << m.topic;
  EXPECT_EQ(get.out.find("hunter2"), std::string::npos);
}

// The broker stopped and started again while requests stream to a device:
// every request acknowledged before the stop is answered once it is back,
// and the device's record holds each request once.
TEST(Fleet, TheBrokerRestartedMidStreamLosesNothingAndAppliesNothingTwice) {
  FleetBed bed;
  SKIP_WITHOUT_BED(bed);
  ASSERT_TRUE(bed.Enrol({{"dev-a", {}}}));
  ASSERT_TRUE(bed.StartBroker());
  bed.StartAgent("dev-a");
  const int kRequests = 30;
  std::set<std::string> answered;
  {
    // In a block of its own so that this client is gone before the broker stops. Its session is
    // persistent, and the broker keeps answers that arrive in the meantime for the next client
    // called stream-admin.
    TestClient admin;
    ASSERT_TRUE(admin.Connect(bed.port, bed.CertFolder() + "/ca.crt", bed.CertFolder() + "/admin", "stream-admin", true));
    admin.Subscribe("kestro/device/dev-a/answer");
    std::vector<int> mids;
    // Request i writes i to counter i % 5, so each of the five counters is written six times;
    // Counter0 gets 0, 5, 10, 15, 20 and 25 in that order.
    for (int i = 0; i < kRequests; ++i)
      mids.push_back(admin.Request("kestro/device/dev-a/request",
                                   SetDocument("Vendor", "Counter" + std::to_string(i % 5), std::to_string(i)), "Set",
                                   "r" + std::to_string(i)));
    // From here on the broker has taken charge of all 30 requests, and the test may stop it.
    ASSERT_TRUE(admin.Pump([&] { return admin.acknowledged.size() == mids.size(); }, 15000));
    // A set, because an answer delivered twice must count once.
    for (const auto& m : admin.On("kestro/device/dev-a/answer")) answered.insert(m.correlation);
  }
  bed.StopBroker(SIGTERM);
  // Comes back on the same port and with the data it saved; the agent was left running and has to
  // find its way back by itself.
  ASSERT_TRUE(bed.StartBroker()) << ReadWhole(bed.folder + "/broker.log");
  TestClient admin;
  // The same client id, persistent again, takes up the kept session.
  ASSERT_TRUE(admin.Connect(bed.port, bed.CertFolder() + "/ca.crt", bed.CertFolder() + "/admin", "stream-admin", true));
  admin.Subscribe("kestro/device/dev-a/answer");
  EXPECT_TRUE(admin.Pump([&] {
    for (const auto& m : admin.On("kestro/device/dev-a/answer")) answered.insert(m.correlation);
    return answered.size() == static_cast<size_t>(kRequests);
  }, 60000)) << answered.size() << " answered\n" << bed.agents["dev-a"].Log();
  // i runs from 25 to 29, the last writes to Counter0 to Counter4. A request that was lost, or an
  // older one applied late, would leave a lower number.
  for (int i = kRequests - 5; i < kRequests; ++i)
    EXPECT_EQ(bed.Value("dev-a", "Vendor/Counter" + std::to_string(i % 5)), std::to_string(i));
  std::string record = ReadWhole(bed.agents["dev-a"].folder + "/answers");
  // The space after the number matters: without it "K1 r1" would also be found in the lines of r10
  // to r19.
  for (int i = 0; i < kRequests; ++i)
    EXPECT_EQ(FleetBed::Count(record, "K1 r" + std::to_string(i) + " "), 1u) << i;
}

// A fleet of 50 agents in one group, configured by one push.
TEST(Fleet, FiftyAgentsApplyAGroupPush) {
  FleetBed bed;
  SKIP_WITHOUT_BED(bed);
  const int kAgents = 50;
  std::map<std::string, std::vector<std::string>> devices;
  // The names run from dev-100 to dev-149.
  for (int i = 0; i < kAgents; ++i) devices["dev-" + std::to_string(100 + i)] = {"warehouse"};
  ASSERT_TRUE(bed.Enrol(devices));
  ASSERT_TRUE(bed.StartBroker());
  bed.AdminConfig();
  // Not waiting for each agent lets all 50 start side by side; the loop below then waits for them
  // in turn.
  for (const auto& device : devices) bed.StartAgent(device.first, false);
  // All must be connected before the push. Each agent starts once here with a new log, so finding
  // the text at all is enough.
  for (const auto& device : devices)
    ASSERT_TRUE(WaitUntil([&] { return bed.agents[device.first].Log().find("connected to") != std::string::npos; }, 60000))
        << device.first;
  ProgramRun push = bed.Fleet({"push", kKiosk, "--group", "warehouse", "--timeout", "120"});
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  EXPECT_NE(push.out.find("50 of 50 devices applied it"), std::string::npos) << push.out;
  // The summary is what the devices claimed; this looks into each store.
  for (const auto& device : devices) EXPECT_EQ(bed.Value(device.first, "Shell/KioskMode"), "true") << device.first;
}

}  // namespace
