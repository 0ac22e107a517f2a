// Documents in files: LoadFile gives the tree ParseText gives and says why
// not, with line and column for a text that does not parse; SaveFile writes
// what WriteText writes. Then every file call of a load and of both kinds of
// save fails in turn (the platform's file fault switch), and every
// allocation of a load (the memory fault switch): each failure is reported
// as what failed, an atomic save leaves the old file as it was and no new
// file beside it, and nothing leaks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/tree_checks.h"
#include "platform/file_system.h"
#include "platform/memory.h"
#include "tests/xml/tree_probe.h"
#include "xml/document.h"
#include "xml/file.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

struct FileFaultGuard {
  ~FileFaultGuard() { FileResetFault(); }
};

// A folder of the test's own, removed with everything in it.
struct Folder {
  fs::path path;
  Folder() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    path = fs::temp_directory_path() /
           ("kestro-file-" + std::string(test->name()) + "-" + std::to_string(FileProcessNumber()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string Put(const std::string& name, const std::string& bytes) const {
    std::string file = (path / name).string();
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
    return names;
  }
};

std::string Contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

const char kSettings[] =
    "<?xml version=\"1.0\"?>\n<settings>\n  <group type=\"Net\">\n    <parm name=\"SSID\" value=\"Office\"/>\n"
    "  </group>\n  <parm name=\"Timeout\">300</parm>\n</settings>\n";

TEST(File, LoadGivesWhatParseTextGives) {
  Folder folder;
  std::string file = folder.Put("settings.xml", kSettings);
  XmlDocument loaded, parsed;
  FileResult result = loaded.LoadFile(file.c_str());
  ASSERT_TRUE(result) << result.Message(loaded);
  EXPECT_EQ(result.systemError, 0);
  EXPECT_EQ(result.path, file.c_str());
  ASSERT_TRUE(parsed.ParseText(kSettings));
  EXPECT_TRUE(fuzz::SameTree(loaded.root, parsed.root));
  EXPECT_EQ(Shape(loaded.root), Shape(parsed.root));
  EXPECT_EQ(loaded.formatFlags, parsed.formatFlags);
  // A second load replaces the first tree.
  std::string other = folder.Put("other.xml", "<o/>");
  ASSERT_TRUE(loaded.LoadFile(other.c_str()));
  EXPECT_EQ(Shape(loaded.root), "o");
}

struct LoadCase {
  const char* bytes;  // null: no such file
  size_t length;      // 0: up to the first zero byte
  FileStatus status;
  uint32_t lastError;
  uint32_t line, column;
};

const LoadCase kLoads[] = {
    {nullptr, 0, FileOpenFailed, 0, 0, 0},
    {"", 0, FileNotParsed, ParseErrorIncomplete, 1, 1},
    {"<a>\n  <b>\n  </c>\n</a>", 0, FileNotParsed, ParseErrorMismatchedEndTag, 3, 7},
    {"<a>\r\n<b x=1/></a>", 0, FileNotParsed, ParseErrorMissingAttributeValue, 2, 6},
    {"<a/>\n\n<", 0, FileOk, 0, 0, 0},  // what follows the root is ignored, as ParseText ignores it
    {"<a>\n<b/>\0</a>", 13, FileZeroByte, 0, 2, 5},
    {"\xFF\xFE<\0a\0/\0>\0", 10, FileZeroByte, 0, 1, 4},  // UTF-16
};

TEST(File, LoadSaysWhyNot) {
  Folder folder;
  for (const LoadCase& c : kLoads) {
    std::string label = c.bytes != nullptr ? c.bytes : "(missing)";
    std::string file = (folder.path / "missing.xml").string();
    if (c.bytes != nullptr) {
      file = folder.Put("case.xml", std::string(c.bytes, c.length != 0 ? c.length : std::strlen(c.bytes)));
    }
    XmlDocument doc;
    doc.lastError = ParseErrorTooDeep;  // left alone by a failure of the file itself
    FileResult result = doc.LoadFile(file.c_str());
    EXPECT_EQ(result.status, c.status) << label;
    EXPECT_EQ(result.line, c.line) << label;
    EXPECT_EQ(result.column, c.column) << label;
    if (c.status == FileOk) continue;
    EXPECT_EQ(doc.root, nullptr) << label;
    if (c.status == FileNotParsed) {
      EXPECT_EQ(doc.lastError, c.lastError) << label;
      EXPECT_STREQ(result.Message(doc), doc.GetErrorText()) << label;
    } else {
      EXPECT_EQ(doc.lastError, ParseErrorTooDeep) << label;
      EXPECT_STREQ(result.Message(doc), GetFileStatusText(c.status)) << label;
    }
  }
  XmlDocument doc;
  EXPECT_EQ(doc.LoadFile((folder.path / "missing.xml").string().c_str()).systemError, ENOENT);
  EXPECT_EQ(doc.LoadFile(nullptr).status, FileOpenFailed);
}

#ifndef _WIN32
// A pipe has no size to go by: the block grows as the text comes.
TEST(File, LoadReadsAPipeWhole) {
  Folder folder;
  std::string fifo = (folder.path / "pipe").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string text = "<r>";
  for (int i = 0; i < 20000; ++i) text += "<parm name=\"n" + std::to_string(i) + "\"/>";
  text += "</r>";
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
  XmlDocument doc;
  FileResult result = doc.LoadFile(fifo.c_str());
  writer.join();
  ASSERT_TRUE(result) << result.Message(doc);
  XmlDocument parsed;
  ASSERT_TRUE(parsed.ParseText(text.c_str()));
  EXPECT_TRUE(fuzz::SameTree(doc.root, parsed.root));
}

TEST(File, LoadOfAFolderIsAReadFailure) {
  Folder folder;
  XmlDocument doc;
  FileResult result = doc.LoadFile(folder.path.string().c_str());
  EXPECT_EQ(result.status, FileReadFailed);
  EXPECT_EQ(result.systemError, EISDIR);
}
#endif

TEST(File, SaveWritesWhatWriteTextWrites) {
  Folder folder;
  for (SaveMode mode : {SaveInPlace, SaveAtomic}) {
    for (const char* text : {kSettings, "<a>\r\n\t<b/>\r\n</a>", "<a><b>t</b></a>"}) {
      XmlDocument doc;
      ASSERT_TRUE(doc.ParseText(text));
      std::string file = (folder.path / "out.xml").string();
      FileResult result = doc.SaveFile(file.c_str(), mode);
      ASSERT_TRUE(result) << result.Message(doc) << " " << std::strerror(result.systemError);
      uint32_t length = 0;
      std::string written = doc.WriteText(&length, 0);
      written += (doc.formatFlags & FormatCrLf) != 0 ? "\r\n" : "\n";
      EXPECT_EQ(Contents(file), written) << text;
      XmlDocument back;
      ASSERT_TRUE(back.LoadFile(file.c_str()));
      EXPECT_TRUE(fuzz::SameTree(doc.root, back.root)) << text;
      EXPECT_EQ(folder.Names(), std::vector<std::string>{"out.xml"}) << "nothing left beside it";
    }
  }
  XmlDocument empty;
  EXPECT_EQ(empty.SaveFile((folder.path / "none.xml").string().c_str(), SaveAtomic).status, FileNoRoot);
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<a/>"));
  FileResult nowhere = doc.SaveFile((folder.path / "no" / "such.xml").string().c_str(), SaveAtomic);
  EXPECT_EQ(nowhere.status, FileCreateFailed);
  EXPECT_EQ(nowhere.systemError, ENOENT);
}

#ifndef _WIN32
TEST(File, AtomicSaveKeepsThePermissions) {
  Folder folder;
  std::string file = folder.Put("settings.xml", kSettings);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  XmlDocument doc;
  ASSERT_TRUE(doc.LoadFile(file.c_str()));
  ASSERT_TRUE(doc.SaveFile(file.c_str(), SaveAtomic));
  struct stat status;
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}
#endif

// Every file call of a load fails in turn: a failure of the file, reported
// with the injected errno, an empty document, no block left.
TEST(File, EveryCallOfALoadFailsInTurn) {
  Folder folder;
  std::string file = folder.Put("settings.xml", kSettings);
  FileFaultGuard guard;
  FileResetFault();
  uint32_t calls = 0;
  {
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(file.c_str()));
    calls = FileCallCount();
  }
  EXPECT_GE(calls, 4u);  // open, measure, read to the end, close
  const int64_t live = MemoryLiveBlocks();
  for (uint32_t k = 1; k <= calls; ++k) {
    {
      XmlDocument doc;
      FileFailAt(k, EIO);
      FileResult result = doc.LoadFile(file.c_str());
      FileResetFault();
      EXPECT_TRUE(result.status == FileOpenFailed || result.status == FileReadFailed) << "call " << k;
      EXPECT_EQ(result.systemError, EIO) << "call " << k;
      EXPECT_EQ(doc.root, nullptr) << "call " << k;
      EXPECT_TRUE(doc.ParseText(kSettings)) << "call " << k;
    }
    EXPECT_EQ(MemoryLiveBlocks(), live) << "call " << k;
  }
}

TEST(File, EveryAllocationOfALoadFailsInTurn) {
  Folder folder;
  std::string file = folder.Put("settings.xml", kSettings);
  FaultGuard guard;
  const int64_t live = MemoryLiveBlocks();
  uint32_t points = 0;
  for (uint32_t k = 1;; ++k) {
    ASSERT_LT(k, 100u);
    {
      XmlDocument doc;
      MemoryResetFault();
      MemoryFailAt(k, false);
      FileResult result = doc.LoadFile(file.c_str());
      bool reached = MemoryCallCount() >= k;
      bool optional = MemoryFailedOptional() > 0;
      MemoryResetFault();
      if (!reached || optional) {
        // Untouched, or only the record chain's first block was refused.
        EXPECT_TRUE(result) << "allocation " << k;
        if (!reached) break;
        continue;
      }
      EXPECT_EQ(result.status, FileOutOfMemory) << "allocation " << k;
      EXPECT_EQ(doc.root, nullptr) << "allocation " << k;
      points++;
    }
    EXPECT_EQ(MemoryLiveBlocks(), live) << "allocation " << k;
  }
  EXPECT_GE(points, 2u);  // the text's block, and the parse's records
}

// What each call of a save may answer when it is the one that fails.
bool AnswersAFailure(FileStatus status) {
  return status == FileCreateFailed || status == FileWriteFailed || status == FileFlushFailed ||
         status == FileRenameFailed || status == FileFolderFlushFailed;
}

TEST(File, EveryCallOfASaveFailsInTurn) {
  Folder folder;
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<settings>\n <parm name=\"Timeout\" value=\"600\"/>\n</settings>"));
  uint32_t length = 0;
  const std::string fresh = std::string(doc.WriteText(&length, 0)) + "\n";
  FileFaultGuard guard;
  for (SaveMode mode : {SaveAtomic, SaveInPlace}) {
    std::string file = folder.Put("settings.xml", kSettings);
    FileResetFault();
    ASSERT_TRUE(doc.SaveFile(file.c_str(), mode));
    uint32_t calls = FileCallCount();
    EXPECT_GE(calls, mode == SaveAtomic ? 8u : 4u);
    for (uint32_t k = 1; k <= calls; ++k) {
      const std::string where = std::string(mode == SaveAtomic ? "atomic" : "in place") + ", call " +
                                std::to_string(k);
      folder.Put("settings.xml", kSettings);
      FileFailAt(k, ENOSPC);
      FileResult result = doc.SaveFile(file.c_str(), mode);
      FileResetFault();
      EXPECT_TRUE(AnswersAFailure(result.status)) << where << ": " << result.status;
      EXPECT_EQ(result.systemError, ENOSPC) << where;
      EXPECT_EQ(folder.Names(), std::vector<std::string>{"settings.xml"}) << where;
      if (mode == SaveInPlace) continue;
      // The old file stands, unless the new one was already in its place.
      const std::string expected = result.status == FileFolderFlushFailed ? fresh : kSettings;
      EXPECT_EQ(Contents(file), expected) << where;
    }
  }
}

}  // namespace
