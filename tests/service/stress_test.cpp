// Many callers at once: sixteen threads make Get and Set requests through the
// narrow and the wide functions against the real settings service, each on
// a setting of its own, while another thread closes the session now and then
// with Uninit. Every request succeeds with an answer that parses, every Get
// finds the thread's own last Set, and at the end the store file holds every
// thread's last value. Built under ThreadSanitizer by scripts/run-tests; the
// run lasts KESTRO_STRESS_SECONDS (default 2).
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

void Work(int thread, std::chrono::steady_clock::time_point end, Worker* worker) {
  const std::string wanted = "name=\"" + KeyName(thread) + "\" value=\"";
  for (uint32_t value = 1; std::chrono::steady_clock::now() < end; ++value) {
    bool wide = (value + thread) % 2 == 0;
    std::string answer;
    uint32_t result = Request(true, wide, SetRequest(thread, value), &answer);
    worker->requests++;
    if (result != 0 || !Parses(answer)) {
      if (worker->faults.size() < 3) worker->faults.push_back("Set: " + std::to_string(result) + " " + answer);
      continue;
    }
    worker->lastSet = value;
    result = Request(false, !wide, GetRequest(thread), &answer);
    worker->requests++;
    if (result != 0 || !Parses(answer) || answer.find(wanted + std::to_string(value) + "\"") == std::string::npos) {
      if (worker->faults.size() < 3) worker->faults.push_back("Get: " + std::to_string(result) + " " + answer);
    }
  }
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

}  // namespace
