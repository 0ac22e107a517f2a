// Many callers at once: sixteen threads make Get and Set requests through the
// narrow and the wide functions against the real settings service, each on
// a setting of its own, while another thread closes the session now and then
// with Uninit. Every request succeeds with an answer that parses, every Get
// finds the thread's own last Set, and at the end the store file holds every
// thread's last value; the run lasts KESTRO_STRESS_SECONDS (default 2). A
// second test mixes sessions of their own, whose last Disconnect folds the
// journal, with configuration files and requests through the module, for a
// fixed number of rounds. scripts/run-tests runs both under ThreadSanitizer.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/service_fixture.h"
#include "xml/document.h"

namespace {

constexpr int kThreads = 16;

std::string KeyName(int thread) { return "Key" + std::to_string(thread); }

std::string SetRequest(int thread, uint32_t value) {
  return "<wap-provisioningdoc><characteristic type=\"Stress\"><parm name=\"" + KeyName(thread) +
         "\" value=\"" + std::to_string(value) + "\" datatype=\"integer\"/></characteristic>"
         "</wap-provisioningdoc>";
}

std::string GetRequest(int thread) {
  return "<wap-provisioningdoc><characteristic type=\"Stress\"><parm-query name=\"" + KeyName(thread) +
         "\"/></characteristic></wap-provisioningdoc>";
}

bool Parses(const std::string& text) {
  XmlDocument doc;
  return doc.ParseText(text.c_str());
}

// The requests are ASCII, which every locale converts one unit to one byte.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string Narrow(const char16_t* text) {
  std::string narrow;
  for (; *text != 0; ++text) narrow += static_cast<char>(*text);
  return narrow;
}

// One request through the narrow or the wide function; the answer's text.
uint32_t Request(bool set, bool wide, const std::string& request, std::string* answer) {
  uint32_t length = 8192;
  if (wide) {
    std::vector<char16_t> buffer(length);
    std::u16string text = Widen(request);
    uint32_t result = (set ? KestroSetW : KestroGetW)(text.c_str(), buffer.data(), &length, 0);
    *answer = Narrow(buffer.data());
    return result;
  }
  std::vector<char> buffer(length);
  uint32_t result = (set ? KestroSetA : KestroGetA)(request.c_str(), buffer.data(), &length, 0);
  *answer = buffer.data();
  return result;
}

struct Worker {
  uint32_t lastSet = 0;
  uint64_t requests = 0;
  std::vector<std::string> faults;  // the first few, for the report
};

// A Set of value through the module, then a Get that must find it; one
// through the narrow function, the other through the wide, by turns.
void SetAndGet(int thread, uint32_t value, Worker* worker) {
  const std::string wanted = "name=\"" + KeyName(thread) + "\" value=\"" + std::to_string(value) + "\"";
  bool wide = (value + thread) % 2 == 0;
  std::string answer;
  uint32_t result = Request(true, wide, SetRequest(thread, value), &answer);
  worker->requests++;
  if (result != 0 || !Parses(answer)) {
    if (worker->faults.size() < 3) worker->faults.push_back("Set: " + std::to_string(result) + " " + answer);
    return;
  }
  worker->lastSet = value;
  result = Request(false, !wide, GetRequest(thread), &answer);
  worker->requests++;
  if (result != 0 || !Parses(answer) || answer.find(wanted) == std::string::npos) {
    if (worker->faults.size() < 3) worker->faults.push_back("Get: " + std::to_string(result) + " " + answer);
  }
}

void Work(int thread, std::chrono::steady_clock::time_point end, Worker* worker) {
  for (uint32_t value = 1; std::chrono::steady_clock::now() < end; ++value) SetAndGet(thread, value, worker);
}

TEST_F(ServiceTest, SixteenThreadsOfGetsAndSetsWithUninitLoseNothing) {
  const char* seconds = getenv("KESTRO_STRESS_SECONDS");
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(seconds != nullptr ? atoi(seconds) * 1000 : 2000);
  std::vector<Worker> workers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(Work, t, end, &workers[t]);
  std::atomic<uint32_t> closes{0};
  std::thread closer([&] {
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      Uninit();
      closes++;
    }
  });
  for (std::thread& t : threads) t.join();
  closer.join();

  uint64_t requests = 0;
  for (int t = 0; t < kThreads; ++t) {
    requests += workers[t].requests;
    for (const std::string& fault : workers[t].faults) ADD_FAILURE() << "thread " << t << ": " << fault;
    EXPECT_GT(workers[t].lastSet, 0u) << "thread " << t;
  }
  // The last Uninit folds the journal: the store file alone holds every value.
  Uninit();
  const std::string stored = ReadFileText(store);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_THAT(stored, ::testing::HasSubstr("name=\"" + KeyName(t) + "\" value=\"" +
                                             std::to_string(workers[t].lastSet) + "\""))
        << "thread " << t;
  }
  std::printf("%llu requests from %d threads, %u Uninit calls\n",
              static_cast<unsigned long long>(requests), kThreads, closes.load());
}

// Sessions of their own, opened and closed around every request, so that the
// last Disconnect folds the journal now and then while the module's session
// comes and goes and configuration files are applied through it.
void OwnSession(int thread, int rounds, Worker* worker) {
  const std::string name = "Own" + std::to_string(thread);
  const std::string wanted = "name=\"" + KeyName(thread) + "\" value=\"";
  for (uint32_t value = 1; value <= uint32_t(rounds); ++value) {
    QxHandle session = 0;
    uint32_t result = QX_ConnectA(&session, name.c_str(), 0);
    if (result != QxResultOk) {
      if (worker->faults.size() < 3) worker->faults.push_back("Connect: " + std::to_string(result));
      continue;
    }
    std::vector<char> answer(8192);
    uint32_t length = uint32_t(answer.size());
    result = QX_DoActionA(session, nullptr, "Set", SetRequest(thread, value).c_str(), answer.data(), &length,
                          0, 0, 0);
    if (result == QxResultOk) worker->lastSet = value;
    length = uint32_t(answer.size());
    uint32_t got = QX_DoActionA(session, nullptr, "Get", GetRequest(thread).c_str(), answer.data(), &length,
                                0, 0, 0);
    QX_Disconnect(session);
    worker->requests += 2;
    if (result != QxResultOk || got != QxResultOk ||
        std::string(answer.data()).find(wanted + std::to_string(value) + "\"") == std::string::npos) {
      if (worker->faults.size() < 3)
        worker->faults.push_back("own session: " + std::to_string(result) + " " + answer.data());
    }
  }
}

void ConfigFiles(int thread, int rounds, const std::string& folder, Worker* worker) {
  const std::string config = folder + "/config" + std::to_string(thread) + ".xml";
  const std::string answerFile = folder + "/answer" + std::to_string(thread) + ".xml";
  for (uint32_t value = 1; value <= uint32_t(rounds); ++value) {
    {
      FILE* file = std::fopen(config.c_str(), "w");
      if (file == nullptr) return;
      std::fputs(SetRequest(thread, value).c_str(), file);
      std::fclose(file);
    }
    std::vector<char> answer(8192);
    uint32_t length = uint32_t(answer.size());
    uint32_t result = KestroConfigFromFileA(config.c_str(), answerFile.c_str(), answer.data(), &length, 0);
    worker->requests++;
    if (result == QxResultOk && Parses(answer.data())) {
      worker->lastSet = value;
    } else if (worker->faults.size() < 3) {
      worker->faults.push_back("ConfigFromFile: " + std::to_string(result) + " " + answer.data());
    }
    if (value % 8 == 0) Uninit();
  }
}

TEST_F(ServiceTest, OwnSessionsFoldWhileTheModulesSessionComesAndGoes) {
  constexpr int kEach = 4;
  constexpr int kRounds = 100;
  std::vector<Worker> workers(3 * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kEach; ++t) {
    threads.emplace_back(OwnSession, t, kRounds, &workers[t]);
    threads.emplace_back(ConfigFiles, kEach + t, kRounds, folder, &workers[kEach + t]);
    threads.emplace_back([&workers, t] {
      int thread = 2 * kEach + t;
      for (uint32_t value = 1; value <= uint32_t(kRounds); ++value) SetAndGet(thread, value, &workers[thread]);
    });
  }
  for (std::thread& t : threads) t.join();

  for (size_t t = 0; t < workers.size(); ++t)
    for (const std::string& fault : workers[t].faults) ADD_FAILURE() << "thread " << t << ": " << fault;
  Uninit();
  const std::string stored = ReadFileText(store);
  for (int t = 0; t < 3 * kEach; ++t) {
    EXPECT_EQ(workers[t].lastSet, uint32_t(kRounds)) << "thread " << t;
    EXPECT_THAT(stored, ::testing::HasSubstr("name=\"" + KeyName(t) + "\" value=\"" +
                                             std::to_string(kRounds) + "\""))
        << "thread " << t;
  }
}

}  // namespace
