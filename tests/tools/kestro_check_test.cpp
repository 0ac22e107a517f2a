// `kestro check` as a user runs it: one line per file on standard output, the
// parser's code, message, byte offset and line:column for a refused file, and
// the exit status 0 only when every file passed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct ProgramRun {
  std::string output;  // standard output and standard error
  int status;
};

ProgramRun RunKestro(const std::string& arguments) {
  std::string command = std::string("'") + KESTRO_PROGRAM + "' " + arguments + " 2>&1";
  ProgramRun run{"", -1};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[4096];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, pipe)) != 0) run.output.append(chunk, count);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string WriteFile(const std::string& name, const std::string& content) {
  std::string path = testing::TempDir() + "kestro_check_" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(KestroCheck, OneVerdictPerFile) {
  struct CheckCase {
    const char* name;
    std::string content;
    const char* verdict;  // what follows "PATH: "
  };
  const CheckCase kCases[] = {
      {"request.xml", "<?xml version=\"1.0\"?>\n<Get><Node/></Get>\n", "ok"},
      {"second-root.xml", "<a/><b/>", "ok"},
      {"empty.xml", "", "error 1 Incomplete XML document at byte 0 (line 1, column 1)"},
      {"mismatch.xml", "<a>\n  <b></c>\n</a>",
       "error 6 Mismatched end tag at byte 13 (line 2, column 10)"},
      {"crlf.xml", "<a>\r\n<b x=1/>", "error 10 Missing attribute value at byte 10 (line 2, column 6)"},
      {"cdata.xml", "<a><![CDATA[x</a>", "error 13 Unknown error at byte 4 (line 1, column 5)"},
      {"zero.xml", std::string("<a/>\n\0<b/>", 10),
       "error zero byte at byte 5 (line 2, column 1): a request ends at its first zero byte"},
  };
  for (const CheckCase& c : kCases) {
    std::string path = WriteFile(c.name, c.content);
    ProgramRun run = RunKestro("check '" + path + "'");
    EXPECT_EQ(run.output, path + ": " + c.verdict + "\n") << c.name;
    EXPECT_EQ(run.status, std::string(c.verdict) == "ok" ? 0 : 1) << c.name;
  }
}

TEST(KestroCheck, AnyRefusedFileFailsTheRunButAllAreChecked) {
  std::string good = WriteFile("good.xml", "<a/>");
  std::string bad = WriteFile("bad.xml", "<a>");
  std::string missing = testing::TempDir() + "kestro_check_no_such_file.xml";
  ProgramRun run = RunKestro("check '" + bad + "' '" + missing + "' '" + good + "'");
  EXPECT_EQ(run.output, bad + ": error 1 Incomplete XML document at byte 3 (line 1, column 4)\n" +
                            missing + ": error cannot read the file: No such file or directory\n" +
                            good + ": ok\n");
  EXPECT_EQ(run.status, 1);
}

TEST(KestroCheck, UsageForMissingOrUnknownCommands) {
  for (const char* arguments : {"", "check", "verify x.xml"}) {
    ProgramRun run = RunKestro(arguments);
    EXPECT_EQ(run.status, 2) << arguments;
    EXPECT_NE(run.output.find("usage: kestro check FILE..."), std::string::npos) << arguments;
  }
}

}  // namespace
