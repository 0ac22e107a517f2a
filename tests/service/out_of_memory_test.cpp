// The settings service when memory runs out, in its own strings and tables
// and in the document library inside it: this program replaces the global
// operator new with a countdown that fails the n-th allocation while it is
// armed, and fails every allocation point of each call in turn; then the
// same sweep runs on the allocator's fault switch (platform/memory.h), which
// every block of the document library passes - the parses of the store, the
// journal records and the request, the copies into answers, the writes. Whatever point fails, the call answers QxResultOk or
// QxResultOutOfMemory and never throws; a call that did not succeed leaves
// the store file and the journal byte for byte as they were, the lock
// between processes free and the session table as it was, and the next call
// with memory to spare answers what the store must hold.
//
// Replacing operator new, and the allocator's switch, reach the service
// because this program links its test build (qxapi_testing) with the
// module's sources; AddressSanitizer allows the replacement and still checks
// the blocks, which come from malloc.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>

#include "platform/memory.h"
#include "service/journal.h"
#include "tests/service/service_fixture.h"

// --- The countdown behind every form of operator new ---

namespace {

std::atomic<bool> armed{false};
std::atomic<uint64_t> failAt{0};  // counting from 1
std::atomic<uint64_t> counted{0};

// True when this allocation is the one the armed countdown fails.
bool Refused() {
  if (!armed.load(std::memory_order_relaxed)) return false;
  return ++counted == failAt.load(std::memory_order_relaxed);
}

void* Allocate(size_t size, size_t alignment) {
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return malloc(size);
  void* memory = nullptr;
  return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}

void* AllocateOrThrow(size_t size, size_t alignment) {
  void* memory = Refused() ? nullptr : Allocate(size, alignment);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* AllocateOrNull(size_t size, size_t alignment) noexcept {
  return Refused() ? nullptr : Allocate(size, alignment);
}

// Which countdown a sweep arms.
enum Countdown {
  CountOperatorNew,  // the service's own strings and tables
  CountLibrary,      // the allocator's switch: the document library's blocks
};
Countdown countdown = CountOperatorNew;

void Arm(uint64_t n) {
  if (countdown == CountLibrary) {
    MemoryResetFault();
    if (n != 0) MemoryFailAt(static_cast<uint32_t>(n), false);
    return;
  }
  counted = 0;
  failAt = n;
  armed = true;
}

// Allocations the armed call made.
uint64_t Disarm() {
  if (countdown == CountLibrary) {
    uint64_t calls = MemoryCallCount();
    MemoryResetFault();
    return calls;
  }
  armed = false;
  return counted.load();
}

}  // namespace

void* operator new(size_t size) { return AllocateOrThrow(size, 0); }
void* operator new[](size_t size) { return AllocateOrThrow(size, 0); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size, 0); }
void* operator new(size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<size_t>(alignment));
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, static_cast<size_t>(alignment));
}
void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
void operator delete(void* memory, size_t) noexcept { free(memory); }
void operator delete[](void* memory, size_t) noexcept { free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { free(memory); }
void operator delete(void* memory, size_t, std::align_val_t) noexcept { free(memory); }
void operator delete[](void* memory, size_t, std::align_val_t) noexcept { free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { free(memory); }

namespace {

// --- The store as files and as the service answers it ---

struct Files {
  bool storeExists = false;
  std::string store;
  bool journalExists = false;
  std::string journal;
};

Files ReadFiles(const std::string& store) {
  Files files;
  files.storeExists = FileExists(store);
  if (files.storeExists) files.store = ReadFileText(store);
  files.journalExists = FileExists(store + ".journal");
  if (files.journalExists) files.journal = ReadFileText(store + ".journal");
  return files;
}

void WriteFiles(const std::string& store, const Files& files) {
  if (files.storeExists) WriteFileText(store, files.store);
  if (files.journalExists) WriteFileText(store + ".journal", files.journal);
}

bool SameBytes(const Files& a, const Files& b) {
  return a.storeExists == b.storeExists && a.store == b.store && a.journalExists == b.journalExists &&
         a.journal == b.journal;
}

// A record's request and prior, and its history entry's sequence: the
// entry's time, and the names a process could not look up for want of
// memory, may differ from run to run.
std::vector<std::string> RecordsWithoutAuthors(const std::vector<std::string>& payloads) {
  std::vector<std::string> records;
  for (const std::string& payload : payloads) {
    std::string entry = PayloadEntry(payload);
    size_t seq = entry.find(" seq=\"");
    records.push_back(payload.substr(0, payload.size() - entry.size()) +
                      (seq == std::string::npos ? "" : entry.substr(seq, entry.find('"', seq + 6) - seq)));
  }
  return records;
}

// What the files hold: the store's bytes and the journal's records that
// belong to it (a rewritten journal has an epoch of its own each time).
bool SameSettings(const Files& a, const Files& b) {
  if (a.storeExists != b.storeExists || a.store != b.store) return false;
  uint64_t signature = StoreSignature(a.store.data(), a.store.size());
  return RecordsWithoutAuthors(ReadJournal(a.journal, signature).payloads) ==
         RecordsWithoutAuthors(ReadJournal(b.journal, signature).payloads);
}

// An answer without the warning that the history could not be written: a
// change that succeeded while memory ran out may have lost its entry, and
// says so in the next answer.
std::string WithoutHistoryWarning(std::string answer) {
  size_t at = answer.find("<warning code=\"0xC1710059\"");
  if (at != std::string::npos) answer.erase(at, answer.find("/>", at) + 2 - at);
  return answer;
}

const char kCheck[] =
    "<wap-provisioningdoc><characteristic-query type=\"Sweep\"/>"
    "<characteristic type=\"Display\"><parm-query name=\"Brightness\"/></characteristic>"
    "</wap-provisioningdoc>";

Reply Action(QxHandle session, const char* action, const std::string& request, uint32_t flags = 0) {
  std::vector<char> buffer(1 << 16, '#');
  uint32_t length = static_cast<uint32_t>(buffer.size());
  Reply reply;
  reply.result = QX_DoActionA(session, nullptr, action, request.c_str(), buffer.data(), &length, 0, flags, 0);
  reply.answer = reply.result == QxResultAnswerTooSmall ? "" : std::string(buffer.data());
  return reply;
}

// The lock between processes is free when another open file can take it.
bool LockIsFree(const std::string& store) {
  int fd = open((store + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (free) flock(fd, LOCK_UN);
  close(fd);
  return free;
}

// What another process's Set leaves: a record after the last and the
// generation raised, with the store file untouched.
void AppendForeignRecord(const std::string& store, const std::string& request) {
  std::string journal = ReadFileText(store + ".journal");
  std::string storeText = ReadFileText(store);
  JournalContents contents = ReadJournal(journal, StoreSignature(storeText.data(), storeText.size()));
  ASSERT_TRUE(contents.headerMatches);
  std::string record = JournalRecord(contents.epoch, request.data(), request.size());
  int fd = open((store + ".journal").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, record.data(), record.size(), contents.end), static_cast<ssize_t>(record.size()));
  close(fd);
  int lock = open((store + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  void* mapping = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, lock, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  static_cast<std::atomic<uint64_t>*>(mapping)->fetch_add(1);
  munmap(mapping, 4096);
  close(lock);
}

const std::string kFirstSet =
    "<wap-provisioningdoc><characteristic type=\"Sweep\"><parm name=\"Colour\" value=\"red\"/>"
    "</characteristic></wap-provisioningdoc>";
const std::string kSecondSet =
    "<wap-provisioningdoc><characteristic type=\"Sweep\"><parm name=\"Size\" value=\"7\" "
    "datatype=\"integer\"/></characteristic></wap-provisioningdoc>";
const std::string kForeignSet =
    "<wap-provisioningdoc><characteristic type=\"Sweep\"><parm name=\"Size\" value=\"9\"/>"
    "</characteristic></wap-provisioningdoc>";
const std::string kChange =
    "<wap-provisioningdoc><characteristic type=\"Sweep\"><parm name=\"Colour\" value=\"blue\"/>"
    "<parm name=\"Shape\" value=\"round\"/><noparm name=\"Size\"/></characteristic>"
    "<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"12\"/></characteristic>"
    "</wap-provisioningdoc>";

// The change into a store that does not exist yet: nothing to remove.
const std::string kFirstChange =
    "<wap-provisioningdoc><characteristic type=\"Sweep\"><characteristic type=\"Inner\">"
    "<parm name=\"Shape\" value=\"round\"/></characteristic></characteristic>"
    "<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"12\"/></characteristic>"
    "</wap-provisioningdoc>";

// A Set whose record would not fit the journal's room: the store is written
// whole instead. The large value sits outside the groups kCheck asks for.
const std::string kLargeChange =
    "<wap-provisioningdoc><characteristic type=\"Large\"><parm name=\"Blob\" value=\"" +
    std::string(kJournalSize, 'x') +
    "\"/></characteristic><characteristic type=\"Sweep\"><parm name=\"Colour\" value=\"green\"/>"
    "</characteristic></wap-provisioningdoc>";

// --- The sweep ---

enum Start {
  StartNoFiles,  // no store file yet: the first Set writes it whole
  StartJournal,  // a store file and one journal record
};

// A run's paths and answer buffer, made before the countdown is armed: the
// call under test must be the only one that allocates.
struct Sweep {
  std::string store;
  std::string folder;
  std::string config;
  std::string answerFile;
  std::vector<char> answer = std::vector<char>(4 * kJournalSize);
  QxHandle session = 0;
  bool sessionOpen = false;
};

struct SweepCase {
  const char* name;
  Start start;
  bool connected;  // the session "sweep" is open before the call
  bool warm;       // a Get has read the store before the call
  bool foreign;    // another process added a journal record after that Get
  // Whether a call that answered QxResultOk may have left the files as they were.
  bool okMayLeaveFiles;
  std::function<uint32_t(Sweep*)> call;
};

uint32_t Connect(Sweep* sweep) {
  uint32_t result = QX_ConnectA(&sweep->session, "sweep", 0);
  if (result == QxResultOk) sweep->sessionOpen = true;
  return result;
}

uint32_t DoAction(Sweep* sweep, const char* action, const std::string& request, uint32_t flags = 0) {
  uint32_t length = static_cast<uint32_t>(sweep->answer.size());
  return QX_DoActionA(sweep->session, nullptr, action, request.c_str(), sweep->answer.data(), &length, 0,
                      flags, 0);
}

uint32_t ConfigFromFile(Sweep* sweep) {
  uint32_t length = static_cast<uint32_t>(sweep->answer.size());
  return QX_DoConfigFromFileA(sweep->session, sweep->config.c_str(), sweep->answerFile.c_str(),
                              sweep->answer.data(), &length, 0);
}

const std::string kGetOne =
    "<wap-provisioningdoc><characteristic type=\"Sweep\"><parm-query name=\"Size\"/>"
    "</characteristic></wap-provisioningdoc>";
const std::string kGetAll = "<wap-provisioningdoc><characteristic-query/></wap-provisioningdoc>";
const std::string kCheckText = kCheck;

const SweepCase kSweepCases[] = {
    {"connect", StartJournal, false, false, false, false, Connect},
    {"get of one setting, store read", StartJournal, true, false, false, false,
     [](Sweep* s) { return DoAction(s, "Get", kGetOne); }},
    {"whole-store get", StartJournal, true, true, false, false, [](Sweep* s) { return DoAction(s, "Get", kGetAll); }},
    {"get after another process's record", StartJournal, true, true, true, false,
     [](Sweep* s) { return DoAction(s, "Get", kCheckText); }},
    {"set into the journal", StartJournal, true, true, false, false, [](Sweep* s) { return DoAction(s, "Set", kChange); }},
    {"set writing the store whole", StartNoFiles, true, false, false, false,
     [](Sweep* s) { return DoAction(s, "Set", kFirstChange); }},
    {"set too large for the journal, writing the store whole", StartJournal, true, true, false, false,
     [](Sweep* s) { return DoAction(s, "Set", kLargeChange); }},
    {"dry-run set", StartJournal, true, true, false, false,
     [](Sweep* s) { return DoAction(s, "Set", kChange, QX_FLAG_DRY_RUN); }},
    {"set from a file with an answer file", StartJournal, true, true, false, false, ConfigFromFile},
    {"reset to the defaults", StartJournal, true, true, false, false,
     [](Sweep* s) { return QX_ResetStore(s->session); }},
    {"check of the store against the schema", StartJournal, true, true, false, true,
     [](Sweep* s) {
       // Not the test's own allocation: the sweep counts the service's.
       static char report[1 << 16];
       uint32_t length = sizeof report;
       return QX_CheckStore(s->session, report, &length);
     }},
    {"disconnect of the last session, folding", StartJournal, true, true, false, true,
     [](Sweep* s) {
       s->sessionOpen = false;
       return QX_Disconnect(s->session);
     }},
};

// The store of a start, built once through the service itself.
Files BuildStart(const std::string& folder, Start start) {
  Files files;
  if (start == StartNoFiles) return files;
  std::string store = folder + "/start.xml";
  unsetenv("KESTRO_STORE");  // it would come first
  setenv("QXAPI_STORE", store.c_str(), 1);
  QxHandle session = 0;
  EXPECT_EQ(QX_ConnectA(&session, "start", 0), QxResultOk);
  EXPECT_EQ(Action(session, "Set", kFirstSet).result, QxResultOk);
  EXPECT_EQ(Action(session, "Set", kSecondSet).result, QxResultOk);
  files = ReadFiles(store);
  EXPECT_EQ(QX_Disconnect(session), QxResultOk);
  return files;
}

// Everything but the store's own files and the request's: a temporary file
// left behind would show here.
std::vector<std::string> Strays(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : FolderEntries(folder))
    if (name != "settings.xml" && name != "settings.xml.lock" && name != "settings.xml.journal" &&
        name != "settings.xml.history" && name != "settings.xml.snapshot" && name != "config.xml" &&
        name != "answer.xml")
      found.push_back(name);
  return found;
}

struct Outcome {
  uint32_t result;
  uint64_t allocations;
  Files files;
  Reply check;  // kCheck answered after the call, with memory to spare
};

class OutOfMemoryTest : public ServiceTest {
 protected:
  // One run of a case in a folder of its own, failing allocation n (0: none).
  Outcome Run(const SweepCase& c, const Files& start, uint64_t n, const std::string& name, Files* before) {
    Sweep sweep;
    sweep.folder = folder + "/" + name;
    EXPECT_EQ(mkdir(sweep.folder.c_str(), 0700), 0);
    sweep.store = sweep.folder + "/settings.xml";
    sweep.config = sweep.folder + "/config.xml";
    sweep.answerFile = sweep.folder + "/answer.xml";
    WriteFiles(sweep.store, start);
    WriteFileText(sweep.config, kChange);
    setenv("QXAPI_STORE", sweep.store.c_str(), 1);
    if (c.connected) {
      EXPECT_EQ(Connect(&sweep), QxResultOk);
    }
    if (c.warm) {
      EXPECT_NE(Action(sweep.session, "Get", kCheck).result, QxResultOutOfMemory);
    }
    if (c.foreign) AppendForeignRecord(sweep.store, kForeignSet);
    *before = ReadFiles(sweep.store);

    Outcome outcome;
    Arm(n);
    outcome.result = c.call(&sweep);
    outcome.allocations = Disarm();
    outcome.files = ReadFiles(sweep.store);

    EXPECT_TRUE(LockIsFree(sweep.store));
    EXPECT_EQ(Strays(sweep.folder), std::vector<std::string>());
    // A connect that failed left the session table as it was: the name is free.
    if (!c.connected && outcome.result != QxResultOk) {
      EXPECT_EQ(Connect(&sweep), QxResultOk);
    }
    if (!sweep.sessionOpen) {
      EXPECT_EQ(QX_Disconnect(sweep.session), QxResultSessionNotOpen);
      EXPECT_EQ(Connect(&sweep), QxResultOk);
    }
    outcome.check = Action(sweep.session, "Get", kCheck);
    EXPECT_EQ(QX_Disconnect(sweep.session), QxResultOk);
    std::string command = "rm -rf '" + sweep.folder + "'";
    EXPECT_EQ(system(command.c_str()), 0);
    return outcome;
  }
};

TEST_F(OutOfMemoryTest, EveryAllocationOfACallFailsCleanly) {
  for (Countdown which : {CountOperatorNew, CountLibrary}) {
    countdown = which;
    const char* switchName = which == CountOperatorNew ? "operator new" : "library";
    for (const SweepCase& c : kSweepCases) {
      SCOPED_TRACE(std::string(c.name) + ", " + switchName);
      Files start = BuildStart(folder, c.start);
      Files before;
      Outcome clean = Run(c, start, 0, "clean", &before);
      ASSERT_EQ(clean.result, QxResultOk);
      Reply unchanged;
      {
        // What the store answers when the call has not happened.
        Outcome none = Run({c.name, c.start, c.connected, c.warm, c.foreign, false, [](Sweep*) { return 0u; }},
                           start, 0, "none", &before);
        unchanged = none.check;
      }
      uint64_t n = 1;
      uint64_t shortages = 0;
      for (;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        Outcome failed = Run(c, start, n, "n" + std::to_string(n), &before);
        bool ok = failed.result == QxResultOk;
        if (failed.result == QxResultOutOfMemory) shortages++;
        EXPECT_TRUE(ok || failed.result == QxResultOutOfMemory) << std::hex << failed.result;
        bool unchangedFiles = SameBytes(failed.files, before);
        if (ok) {
          // A Set that answered success is on disk whole.
          if (!(c.okMayLeaveFiles && unchangedFiles)) {
            EXPECT_TRUE(SameSettings(failed.files, clean.files));
          }
          EXPECT_EQ(failed.check.result, clean.check.result);
          EXPECT_EQ(WithoutHistoryWarning(failed.check.answer), clean.check.answer);
        } else {
          EXPECT_TRUE(unchangedFiles);
          EXPECT_EQ(failed.check.result, unchanged.result);
          EXPECT_EQ(failed.check.answer, unchanged.answer);
        }
        if (failed.allocations < n) break;  // the call ran clean: every point has failed once
        ASSERT_LT(n, 100000u) << "the sweep does not end";
      }
      printf("[ sweep    ] %s, %s: %llu allocation points, %llu answered QxResultOutOfMemory\n", c.name,
             switchName, static_cast<unsigned long long>(n - 1), static_cast<unsigned long long>(shortages));
    }
  }
  countdown = CountOperatorNew;
}

}  // namespace
