// Watches of the store in threads and processes of their own while another
// process commits a table of changes: every watcher reads every change
// once, in commit order, with the same documents; a closed watch and bad
// arguments are refused with their codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/qxwatch.h"
#include "tests/service/service_fixture.h"

namespace {

class WatchServiceTest : public ServiceTest {};

// Reads documents of the watch until one holds marker, at most seconds.
std::vector<std::string> CollectUntil(QxWatch watch, const std::string& marker, int seconds) {
  std::vector<std::string> documents;
  intptr_t descriptor = -1;
  if (QX_GetWatchDescriptor(watch, &descriptor) != 0) return documents;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<char> buffer(64);  // small: the too-small answer is met too
  while (std::chrono::steady_clock::now() < deadline) {
    uint32_t length = static_cast<uint32_t>(buffer.size());
    uint32_t result = QX_ReadWatch(watch, buffer.data(), &length);
    if (result == QxResultAnswerTooSmall) {
      buffer.resize(length);
      continue;
    }
    if (result == 0) {
      documents.emplace_back(buffer.data());
      if (documents.back().find(marker) != std::string::npos) return documents;
      continue;
    }
    if (result != QxResultWatchIdle) {
      documents.push_back("error " + std::to_string(result));
      return documents;
    }
    pollfd wait = {static_cast<int>(descriptor), POLLIN, 0};
    poll(&wait, 1, 200);
  }
  return documents;
}

QxWatch OpenWatch(QxHandle* session, const char* name, std::vector<const char*> paths = {}) {
  QxWatch watch = 0;
  EXPECT_EQ(QX_ConnectA(session, name, 0), 0u);
  EXPECT_EQ(QX_OpenWatch(*session, paths.data(), static_cast<uint32_t>(paths.size()), 0, &watch), 0u);
  return watch;
}

std::string Sequence(const std::string& document) {
  size_t at = document.find("sequence=\"");
  return at == std::string::npos ? std::string() : document.substr(at + 10, document.find('"', at + 10) - at - 10);
}

TEST_F(WatchServiceTest, WatchersInThreadsAndProcessesReadEveryChangeOnceInCommitOrder) {
  const std::vector<std::string> changes = {
      Doc("<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"41\"/></characteristic>"),
      Doc("<characteristic type=\"Vendor\"><characteristic type=\"New\"><parm name=\"Item\" value=\"a&amp;b\"/>"
          "</characteristic></characteristic>"),
      Doc("<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"42\"/>"
          "<parm name=\"Orientation\" value=\"Landscape\"/></characteristic>"),
      Doc("<characteristic type=\"Vendor\"><characteristic type=\"New\"><noparm name=\"Item\"/>"
          "</characteristic></characteristic>"),
      Doc("<characteristic type=\"Vendor\"><nocharacteristic type=\"New\"/></characteristic>"),
      Doc("<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"43\"/></characteristic>"),
      Doc("<characteristic type=\"Done\"><parm name=\"Flag\" value=\"yes\"/></characteristic>"),
  };
  ASSERT_EQ(Get(Doc("<characteristic-query type=\"Display\"/>")).result, 0u);
  // A watcher in a process of its own, ready before the changes start.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::string childDocuments;
  std::thread childWatcher([&] {
    childDocuments = InChild([&] {
      QxHandle session = 0;
      QxWatch watch = OpenWatch(&session, "child-watcher");
      if (write(ready[1], "r", 1) != 1) return std::string("no ready");
      std::string all;
      for (const std::string& document : CollectUntil(watch, "Done", 30)) all += document + "\n";
      return all;
    });
  });
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // The writer is forked before the watching threads start, so that no
  // lock of theirs is copied into it held; it waits for the word to begin.
  int forked[2], go[2];
  ASSERT_EQ(pipe(forked), 0);
  ASSERT_EQ(pipe(go), 0);
  std::string written;
  std::thread writer([&] {
    written = InChild([&] {
      char word = 0;
      if (write(forked[1], "f", 1) != 1 || read(go[0], &word, 1) != 1) return std::string("no word");
      for (const std::string& change : changes)
        if (Set(change).result != 0) return "failed: " + change;
      return std::string("ok");
    });
  });
  ASSERT_EQ(read(forked[0], &byte, 1), 1);
  std::vector<std::vector<std::string>> threadDocuments(2);
  std::vector<QxHandle> sessions(2);
  std::vector<QxWatch> watches(2);
  for (int i = 0; i < 2; ++i) watches[i] = OpenWatch(&sessions[i], i == 0 ? "thread-a" : "thread-b");
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { threadDocuments[i] = CollectUntil(watches[i], "Done", 30); });
  ASSERT_EQ(write(go[1], "g", 1), 1);
  writer.join();
  EXPECT_EQ(written, "ok");
  for (std::thread& thread : threads) thread.join();
  childWatcher.join();
  for (int fd : {ready[0], ready[1], forked[0], forked[1], go[0], go[1]}) close(fd);

  std::vector<std::string> fromChild;
  for (size_t at = 0, end; (end = childDocuments.find('\n', at)) != std::string::npos; at = end + 1)
    fromChild.push_back(childDocuments.substr(at, end - at));
  for (const std::vector<std::string>& documents : {threadDocuments[0], threadDocuments[1], fromChild}) {
    ASSERT_EQ(documents.size(), changes.size()) << (documents.empty() ? "" : documents.back());
    for (size_t i = 1; i < documents.size(); ++i)
      EXPECT_EQ(std::stoull(Sequence(documents[i])), std::stoull(Sequence(documents[i - 1])) + 1) << documents[i];
    EXPECT_EQ(documents, threadDocuments[0]);
  }
  const std::vector<std::string>& seen = threadDocuments[0];
  ASSERT_EQ(seen.size(), changes.size());
  EXPECT_NE(seen[1].find("<characteristic type=\"Vendor\"><characteristic type=\"New\"><parm name=\"Item\" "
                         "value=\"a&amp;b\"/>"),
            std::string::npos)
      << seen[1];
  EXPECT_NE(seen[3].find("<noparm name=\"Item\"/>"), std::string::npos) << seen[3];
  EXPECT_NE(seen[4].find("<characteristic type=\"Vendor\"><nocharacteristic type=\"New\"/></characteristic>"),
            std::string::npos)
      << seen[4];
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(QX_CloseWatch(watches[i]), 0u);
    QX_Disconnect(sessions[i]);
  }
}

// The pid of the last process that took the store's lock shared (bytes
// 12-15 of the lock file's page), as a reading of the store writes it.
uint32_t SharedHolder(const std::string& store) {
  uint32_t pid = 0;
  int fd = open((store + ".lock").c_str(), O_RDONLY);
  if (fd >= 0 && pread(fd, &pid, sizeof pid, 12) != static_cast<ssize_t>(sizeof pid)) pid = 0;
  if (fd >= 0) close(fd);
  return pid;
}

TEST_F(WatchServiceTest, AWatchOfOtherGroupsLeavesTheStoreAloneAndMissesNothing) {
  const std::string other = Doc("<characteristic type=\"Writer\"><parm name=\"Value\" value=\"0\"/></characteristic>");
  ASSERT_EQ(Set(other).result, 0u);
  ASSERT_EQ(Set(Doc("<characteristic type=\"Elsewhere\"><parm name=\"Value\" value=\"0\"/></characteristic>")).result,
            0u);
  // Few history entries, so that a watch whose sequence did not move on
  // with the commits it skipped would fall behind once they are folded.
  setenv("KESTRO_HISTORY_ENTRIES", "3", 1);
  QxHandle session = 0;
  QxWatch watch = OpenWatch(&session, "elsewhere", {"Elsewhere"});
  intptr_t descriptor = -1;
  ASSERT_EQ(QX_GetWatchDescriptor(watch, &descriptor), 0u);
  char document[4096];
  uint32_t length = sizeof document;
  ASSERT_EQ(QX_ReadWatch(watch, document, &length), static_cast<uint32_t>(QxResultWatchIdle));
  uint32_t none = 0;
  int lockFile = open((store + ".lock").c_str(), O_WRONLY);
  ASSERT_GE(lockFile, 0);
  ASSERT_EQ(pwrite(lockFile, &none, sizeof none, 12), static_cast<ssize_t>(sizeof none));
  close(lockFile);

  int done[2], go[2];
  ASSERT_EQ(pipe(done), 0);
  ASSERT_EQ(pipe(go), 0);
  std::string written;
  std::thread writer([&] {
    written = InChild([&] {
      for (int i = 1; i <= 40; ++i)
        if (Set(Doc("<characteristic type=\"Writer\"><parm name=\"Value\" value=\"" + std::to_string(i) +
                    "\"/></characteristic>")).result != 0)
          return std::string("a Set failed");
      char word = 0;
      if (write(done[1], "d", 1) != 1 || read(go[0], &word, 1) != 1) return std::string("no word");
      // The journal folded into the store, the history cut to its last
      // entries, and then a change of the watched group. (The session
      // copied from the parent is this process's to close as well.)
      QX_Disconnect(session);
      Uninit();
      if (Set(Doc("<characteristic type=\"Elsewhere\"><parm name=\"Value\" value=\"1\"/></characteristic>")).result != 0)
        return std::string("the last Set failed");
      return std::string("ok");
    });
  });
  int wakes = 0;
  for (bool writing = true; writing;) {
    pollfd waits[2] = {{static_cast<int>(descriptor), POLLIN, 0}, {done[0], POLLIN, 0}};
    ASSERT_GT(poll(waits, 2, 30000), 0);
    if ((waits[0].revents & POLLIN) != 0) {
      ++wakes;
      length = sizeof document;
      EXPECT_EQ(QX_ReadWatch(watch, document, &length), static_cast<uint32_t>(QxResultWatchIdle));
    }
    writing = (waits[1].revents & POLLIN) == 0;
  }
  length = sizeof document;
  EXPECT_EQ(QX_ReadWatch(watch, document, &length), static_cast<uint32_t>(QxResultWatchIdle));
  EXPECT_GT(wakes, 0);
  // Woken by the commits, it never took the store's lock to read.
  EXPECT_NE(SharedHolder(store), static_cast<uint32_t>(getpid()));
  ASSERT_EQ(write(go[1], "g", 1), 1);
  std::vector<std::string> documents = CollectUntil(watch, "value=\"1\"", 30);
  writer.join();
  EXPECT_EQ(written, "ok");
  for (int fd : {done[0], done[1], go[0], go[1]}) close(fd);
  ASSERT_EQ(documents.size(), 1u) << (documents.empty() ? "" : documents.front());
  EXPECT_EQ(documents[0].find("fell-behind"), std::string::npos) << documents[0];
  EXPECT_NE(documents[0].find("<characteristic type=\"Elsewhere\"><parm name=\"Value\" value=\"1\"/>"),
            std::string::npos)
      << documents[0];
  // Two Sets before, forty of the writer's, then this one.
  EXPECT_EQ(Sequence(documents[0]), "43");
  EXPECT_EQ(ReadFileText(store + ".history").find("seq=\"4\""), std::string::npos) << "the history was not cut";
  unsetenv("KESTRO_HISTORY_ENTRIES");
  EXPECT_EQ(QX_CloseWatch(watch), 0u);
  QX_Disconnect(session);
}

// A child made by fork has a watch of its own: what it reads is not taken
// from its parent, and the descriptor number it had still serves it.
TEST_F(WatchServiceTest, AForkedChildWatchesOnItsOwn) {
  ASSERT_EQ(Set(Doc("<characteristic type=\"Fork\"><parm name=\"Value\" value=\"0\"/></characteristic>")).result,
            0u);
  QxHandle session = 0;
  QxWatch watch = OpenWatch(&session, "parent", {"Fork"});
  intptr_t descriptor = -1;
  ASSERT_EQ(QX_GetWatchDescriptor(watch, &descriptor), 0u);
  char document[4096];
  uint32_t length = sizeof document;
  ASSERT_EQ(QX_ReadWatch(watch, document, &length), static_cast<uint32_t>(QxResultWatchIdle));
  std::string child = InChild([&] {
    intptr_t own = -1;
    if (QX_GetWatchDescriptor(watch, &own) != 0) return std::string("no descriptor");
    if (own != descriptor) return "another descriptor: " + std::to_string(own);
    if (Set(Doc("<characteristic type=\"Fork\"><parm name=\"Value\" value=\"1\"/></characteristic>")).result != 0)
      return std::string("the Set failed");
    std::vector<std::string> documents = CollectUntil(watch, "value=\"1\"", 20);
    return documents.size() == 1 ? documents[0] : "documents: " + std::to_string(documents.size());
  });
  EXPECT_NE(child.find("<parm name=\"Value\" value=\"1\"/>"), std::string::npos) << child;
  // The parent's notifications are all there: its descriptor is readable.
  pollfd wait = {static_cast<int>(descriptor), POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 5000), 1);
  std::vector<std::string> documents = CollectUntil(watch, "value=\"1\"", 20);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(Sequence(documents[0]), Sequence(child));
  EXPECT_EQ(QX_CloseWatch(watch), 0u);
  QX_Disconnect(session);
}

TEST_F(WatchServiceTest, RefusesWhatIsNotAWatchOrAPath) {
  QxHandle session = 0;
  ASSERT_EQ(QX_ConnectA(&session, "refusals", 0), 0u);
  QxWatch watch = 0;
  const char* bad[] = {"Display//Brightness"};
  EXPECT_EQ(QX_OpenWatch(session, bad, 1, 0, &watch), static_cast<uint32_t>(QxResultWatchBadPath));
  EXPECT_EQ(QX_OpenWatch(session, nullptr, 0, 0x80, &watch), static_cast<uint32_t>(QxResultUnsupportedFlags));
  EXPECT_EQ(QX_OpenWatch(session + 1000, nullptr, 0, 0, &watch), static_cast<uint32_t>(QxResultSessionNotOpen));
  EXPECT_EQ(QX_OpenWatch(session, nullptr, 1, 0, &watch), static_cast<uint32_t>(QxResultInvalidArgument));
  ASSERT_EQ(QX_OpenWatch(session, nullptr, 0, 0, &watch), 0u);
  char document[256];
  uint32_t length = sizeof document;
  EXPECT_EQ(QX_ReadWatch(watch, document, &length), static_cast<uint32_t>(QxResultWatchIdle));
  EXPECT_EQ(QX_CloseWatch(watch), 0u);
  length = sizeof document;
  EXPECT_EQ(QX_ReadWatch(watch, document, &length), static_cast<uint32_t>(QxResultWatchNotOpen));
  intptr_t descriptor = 0;
  EXPECT_EQ(QX_GetWatchDescriptor(watch, &descriptor), static_cast<uint32_t>(QxResultWatchNotOpen));
  EXPECT_EQ(QX_CloseWatch(watch), static_cast<uint32_t>(QxResultWatchNotOpen));
  QX_Disconnect(session);
}

}  // namespace
