// The document verbs of the kestro program (query, format) and what every
// verb shares (help, usage errors, "--", failed output), as a table of
// command lines with the standard output, standard error and exit status
// each must give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/tools/program_run.h"

namespace {

const char kSettings[] =
    "<?xml version=\"1.0\"?>\n"
    "<!-- a comment the writer drops -->\n"
    "<s>\n"
    "\t<g type=\"Net\">\n"
    "\t\t<p name=\"SSID\">Office &amp; lab</p>\n"
    "\t\t<p name=\"Key\">two\nlines</p>\n"
    "\t</g>\n"
    "\t<g type=\"Display\"><p name=\"Brightness\">80</p></g>\n"
    "</s>\n";

struct CommandCase {
  std::vector<std::string> arguments;  // "s.xml" is kSettings in the test's folder
  const char* out;
  const char* err;  // nullptr: only its first line is compared, with errStart
  int status;
  const char* errStart = nullptr;
};

const CommandCase kCommands[] = {
    // query: a path from the root that selects the element alone, then the
    // text or the attribute's value.
    {{"query", "s.xml", "g/p"},
     "g[@type='Net']/p[@name='SSID'] = Office & lab\ng[@type='Net']/p[@name='Key'] = two\\nlines\n"
     "g[@type='Display']/p = 80\n",
     "", 0},
    {{"query", "s.xml", "//p[@name='Brightness']"}, "g[@type='Display']/p = 80\n", "", 0},
    {{"query", "s.xml", "g/@type"},
     "g[@type='Net']/@type = Net\ng[@type='Display']/@type = Display\n", "", 0},
    {{"query", "s.xml", "g[@type='Net']"}, "g[@type='Net']\n", "", 0},
    // Where the path language cannot tell an element apart, its place in the
    // file; a backslash is escaped, so every text has one spelling.
    {{"query", "alike.xml", "q"},
     "alike.xml:2:3 = a\\\\tb\nalike.xml:3:3 = a\\\\tb\nalike.xml:4:3\n", "", 0},
    {{"query", "alike.xml", "//s"}, "alike.xml:1:1\n", "", 0},
    {{"query", "--json", "s.xml", "g/p/@name"},
     "{\"matches\":[{\"path\":\"g[@type='Net']/p[@name='SSID']\",\"location\":\"s.xml:5:3\","
     "\"attribute\":\"name\",\"value\":\"SSID\"},{\"path\":\"g[@type='Net']/p[@name='Key']\","
     "\"location\":\"s.xml:6:3\",\"attribute\":\"name\",\"value\":\"Key\"},{\"path\":"
     "\"g[@type='Display']/p\",\"location\":\"s.xml:9:20\",\"attribute\":\"name\",\"value\":"
     "\"Brightness\"}]}\n",
     "", 0},
    {{"query", "--json", "alike.xml", "q"},
     "{\"matches\":[{\"path\":null,\"location\":\"alike.xml:2:3\",\"text\":\"a\\\\tb\"},"
     "{\"path\":null,\"location\":\"alike.xml:3:3\",\"text\":\"a\\\\tb\"},"
     "{\"path\":null,\"location\":\"alike.xml:4:3\",\"text\":null}]}\n",
     "", 0},
    {{"query", "--count", "--json", "s.xml", "//p"}, "{\"count\":3}\n", "", 0},
    {{"query", "--count", "s.xml", "//p"}, "3\n", "", 0},
    {{"query", "s.xml", "--count", "//q"}, "0\n", "", 1},
    {{"query", "s.xml", "//q"}, "", "", 1},
    {{"query", "-", "p"}, "p = from stdin\n", "", 0},
    {{"query", "s.xml", "a[3]"}, "", nullptr, 2,
     "kestro query: bad path \"a[3]\": error 5 Unsupported xpath exression\n"},
    {{"query", "s.xml", "a/b$c"}, "", nullptr, 2,
     "kestro query: bad path \"a/b$c\": error 1 Invalid Character in xpath\n"},
    {{"query", "s.xml", "a[@x='1"}, "", nullptr, 2,
     "kestro query: bad path \"a[@x='1\": error 3 Malformed xpath expression\n"},
    {{"query", "missing.xml", "a"}, "", "kestro query: missing.xml: No such file or directory\n", 1},
    {{"query", "bad.xml", "a"}, "", "bad.xml:1:4: error: Incomplete XML document (code 1)\n  <a>\n     ^\n", 1},
    {{"query", "s.xml"}, "", nullptr, 2, "kestro query: give one FILE and one PATH\n"},

    // format: the input's layout, or the one asked for.
    {{"format", "s.xml"},
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<s>\n\t<g type=\"Net\">\n"
     "\t\t<p name=\"SSID\">Office &amp; lab</p>\n\t\t<p name=\"Key\">two\nlines</p>\n\t</g>\n"
     "\t<g type=\"Display\">\n\t\t<p name=\"Brightness\">80</p>\n\t</g>\n</s>\n",
     "", 0},
    {{"format", "--indent", "2", "--no-declaration", "s.xml"},
     "<s>\n  <g type=\"Net\">\n    <p name=\"SSID\">Office &amp; lab</p>\n"
     "    <p name=\"Key\">two\nlines</p>\n  </g>\n  <g type=\"Display\">\n"
     "    <p name=\"Brightness\">80</p>\n  </g>\n</s>\n",
     "", 0},
    // A tab inside a text is data: only the indentation is widened.
    {{"format", "--indent=3", "--no-declaration", "tabbed.xml"},
     "<a>\n   <b>x\ty</b>\n</a>\n", "", 0},
    {{"format", "--indent", "0", "--crlf", "--no-declaration", "one-line.xml"},
     "<a>\r\n<b/>\r\n<c/>\r\n</a>\r\n", "", 0},
    {{"format", "--indent", "tab", "one-line.xml"},
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>\n\t<b/>\n\t<c/>\n</a>\n", "", 0},
    {{"format", "one-line.xml"}, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a><b/><c/></a>\n", "",
     0},
    {{"format", "--indent", "wide", "s.xml"}, "", nullptr, 2,
     "kestro format: --indent takes \"tab\" or a number of spaces from 0 to 16, not \"wide\"\n"},
    {{"format", "--indent", "17", "s.xml"}, "", nullptr, 2,
     "kestro format: --indent takes \"tab\" or a number of spaces from 0 to 16, not \"17\"\n"},
    {{"format", "--indent"}, "", nullptr, 2, "kestro format: option \"--indent\" needs a value\n"},
    {{"format", "--crlf=yes", "s.xml"}, "", nullptr, 2,
     "kestro format: option \"--crlf\" takes no value\n"},

    // What every verb shares.
    {{}, "", nullptr, 2, "kestro: no verb given\n"},
    {{"frob"}, "", nullptr, 2, "kestro: unknown verb \"frob\"\n"},
    {{"help", "frob"}, "", nullptr, 2, "kestro: unknown verb \"frob\"\n"},
    {{"--frob"}, "", nullptr, 2, "kestro: unknown option \"--frob\"\n"},
    {{"query", "--frob", "s.xml", "p"}, "", nullptr, 2, "kestro query: unknown option \"--frob\"\n"},
    // The closest name, for a slip of the keyboard or a word cut short.
    {{"qeury", "s.xml", "p"}, "", nullptr, 2, "kestro: unknown verb \"qeury\"; did you mean \"query\"?\n"},
    {{"chek"}, "", nullptr, 2, "kestro: unknown verb \"chek\"; did you mean \"check\"?\n"},
    {{"--versoin"}, "", nullptr, 2, "kestro: unknown option \"--versoin\"; did you mean \"--version\"?\n"},
    {{"query", "--cont", "s.xml", "p"}, "", nullptr, 2,
     "kestro query: unknown option \"--cont\"; did you mean \"--count\"?\n"},
    {{"format", "--no-decl", "s.xml"}, "", nullptr, 2,
     "kestro format: unknown option \"--no-decl\"; did you mean \"--no-declaration\"?\n"},
    {{"check"}, "", nullptr, 2, "kestro check: no file given\n"},
    {{"check", "--", "--count"}, "", "--count: error: cannot read the file: No such file or directory\n",
     1},
};

class KestroCommands : public testing::Test {
 protected:
  void SetUp() override {
    folder_.Write("s.xml", kSettings);
    folder_.Write("bad.xml", "<a>");
    folder_.Write("tabbed.xml", "<a>\n\t<b>x\ty</b>\n</a>");
    folder_.Write("one-line.xml", "<a><b/><c/></a>");
    // Siblings that no predicate tells apart: alike, or told apart only by a
    // value that holds both quotes.
    folder_.Write("alike.xml", "<s>\n  <q>a\\tb</q>\n  <q>a\\tb</q>\n  <q k=\"'&quot;\"><x/></q>\n</s>\n");
  }
  ScratchFolder folder_;
};

TEST_F(KestroCommands, GiveTheirOutputErrorsAndStatus) {
  const std::string input = "<r><p>from stdin</p></r>";
  for (const CommandCase& c : kCommands) {
    std::string line;
    for (const std::string& a : c.arguments) line += a + " ";
    ProgramRun run = RunProgram(KESTRO_PROGRAM, c.arguments, folder_.path(), &input);
    EXPECT_EQ(run.out, c.out) << line;
    if (c.err != nullptr) {
      EXPECT_EQ(run.err, c.err) << line;
    } else {
      EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.errStart) << line;
      EXPECT_TRUE(run.err.find("Try 'kestro") != std::string::npos ||
                  run.err.find("usage: kestro") != std::string::npos)
          << line;
    }
    EXPECT_EQ(run.status, c.status) << line;
  }
}

// A pipe can be read only once: the verbs that load regular files through
// the library read a pipe as text, so a refused text still gets its account
// and the matches of a query their places.
TEST_F(KestroCommands, PipesAreReadOnce) {
  struct PipeCase {
    std::vector<std::string> arguments;
    const char* text;
    const char* out;
    const char* err;
    int status;
  };
  const PipeCase kCases[] = {
      {{"query", "pipe.xml", "q"}, "<s>\n  <q>a</q>\n  <q>a</q>\n</s>\n", "pipe.xml:2:3 = a\npipe.xml:3:3 = a\n", "",
       0},
      {{"check", "pipe.xml"}, "<a>\n<b>", "", "pipe.xml:2:4: error: Incomplete XML document (code 1)\n  <b>\n     ^\n", 1},
      {{"format", "pipe.xml"}, "<a>\n<b></c>", "",
       "pipe.xml:2:8: error: Mismatched end tag (code 6): </c> found where </b> was expected\n"
       "  <b></c>\n         ^\nnote: pipe.xml:2:1: <b> opened here\n  <b></c>\n  ^\n",
       1},
  };
  const std::string fifo = folder_.path() + "/pipe.xml";
  for (const PipeCase& c : kCases) {
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      alarm(20);  // gives up if the program never opens the pipe
      int fd = open(fifo.c_str(), O_WRONLY);
      ssize_t written = fd < 0 ? -1 : write(fd, c.text, strlen(c.text));
      _exit(written == static_cast<ssize_t>(strlen(c.text)) ? 0 : 1);
    }
    // A program that opened the pipe a second time would wait there for a
    // writer that is gone: the timeout ends it.
    std::vector<std::string> timed = {"20", KESTRO_PROGRAM};
    timed.insert(timed.end(), c.arguments.begin(), c.arguments.end());
    ProgramRun run = RunProgram("/usr/bin/timeout", timed, folder_.path());
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.arguments[0];
    EXPECT_EQ(run.out, c.out) << c.arguments[0];
    EXPECT_EQ(run.err, c.err) << c.arguments[0];
    EXPECT_EQ(run.status, c.status) << c.arguments[0];
  }
}

TEST_F(KestroCommands, EveryVerbHasHelpWithAnExample) {
  ProgramRun overall = RunProgram(KESTRO_PROGRAM, {"--help"}, folder_.path());
  EXPECT_EQ(overall.status, 0);
  EXPECT_EQ(overall.err, "");
  // Each verb the overview lists answers --help on standard output.
  size_t listed = 0;
  for (const char* verb : {"check", "query", "format", "get", "set", "unset", "config", "reset", "repair"}) {
    if (overall.out.find(std::string("\n  ") + verb + " ") == std::string::npos) continue;
    ++listed;
    ProgramRun help = RunProgram(KESTRO_PROGRAM, {verb, "--help"}, folder_.path());
    EXPECT_EQ(help.status, 0) << verb;
    EXPECT_EQ(help.out.rfind(std::string("usage: kestro ") + verb + " ", 0), 0u) << verb;
    EXPECT_NE(help.out.find(std::string("example:\n  kestro ") + verb + " "), std::string::npos)
        << verb;
    // Every exit status the verb can give.
    EXPECT_NE(help.out.find("Exit status 0 "), std::string::npos) << verb;
    EXPECT_NE(help.out.find(" 1 when "), std::string::npos) << verb;
    EXPECT_NE(help.out.find("2 for a usage error"), std::string::npos) << verb;
    EXPECT_EQ(help.err, "") << verb;
  }
  EXPECT_GE(listed, 3u);
  ProgramRun version = RunProgram(KESTRO_PROGRAM, {"--version"}, folder_.path());
  EXPECT_EQ(version.out.rfind("kestro ", 0), 0u);
  EXPECT_EQ(version.status, 0);
}

TEST_F(KestroCommands, AFailedWriteOfTheOutputFailsTheRun) {
  // Larger than the stream's buffer, so that writes fail before the end.
  std::string big = "<a>";
  for (int i = 0; i < 20000; ++i) big += "<b>some text</b>";
  folder_.Write("big.xml", big + "</a>");
  // A full disk: every verb that writes results.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"format", "s.xml"}, {"format", "big.xml"},
        {"query", "s.xml", "//p"}, {"check", "s.xml"}, {"--help"}}) {
    ProgramRun run = RunProgram(KESTRO_PROGRAM, arguments, folder_.path(), nullptr, {}, "/dev/full");
    EXPECT_EQ(run.status, 1) << arguments[0];
    EXPECT_EQ(run.err, "kestro: cannot write the output: No space left on device\n")
        << arguments[0];
  }
}

TEST_F(KestroCommands, AClosedPipeFailsTheRun) {
  std::string big = "<a>";
  for (int i = 0; i < 20000; ++i) big += "<b>some text</b>";
  big += "</a>";
  folder_.Write("big.xml", big);
  // The reader reads nothing and goes away. With SIGPIPE at its default the
  // program dies of it; with SIGPIPE ignored it reports the failed write.
  folder_.Write("pipe.sh",
                std::string("cd \"$(dirname \"$0\")\"\neval \"$1\"\n'") + KESTRO_PROGRAM +
                    "' format big.xml 2>err.txt | true\necho ${PIPESTATUS[0]} > status.txt\n");
  std::string script = "bash '" + folder_.path() + "/pipe.sh' ";
  ASSERT_EQ(system((script + ":").c_str()), 0);
  EXPECT_EQ(folder_.Read("status.txt"), std::to_string(128 + SIGPIPE) + "\n");
  ASSERT_EQ(system((script + "\"trap '' PIPE\"").c_str()), 0);
  EXPECT_EQ(folder_.Read("status.txt"), "1\n");
  EXPECT_EQ(folder_.Read("err.txt"), "kestro: cannot write the output: Broken pipe\n");
}

}  // namespace

namespace {

// Mutated documents: every verb that reads a file answers with a verdict and
// a status of its own, never a crash (a sanitizer build makes any overrun
// in the diagnosis or the caret lines a crash). Deterministic, so a failure
// replays.
TEST(KestroHostileInput, EveryMutationGetsAVerdict) {
  ScratchFolder folder;
  const std::string base =
      "<?xml version=\"1.0\"?>\n<s>\n\t<g type=\"Net\"><![CDATA[x<y]]>\n"
      "\t\t<p name=\"a\">t&amp;u</p><!-- c -->\n\t</g>\n</s>\n";
  const char kBytes[] = "<>/=\"'&![]?-\n\t\r \x80\xff\x01";
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int i = 0; i < 150; ++i) {
    std::string text = base;
    for (int edits = 1 + next() % 4; edits > 0; --edits) {
      size_t at = next() % (text.size() + 1);
      switch (next() % 3) {
        case 0: text.insert(at, 1, kBytes[next() % (sizeof kBytes - 1)]); break;
        case 1: if (at < text.size()) text.erase(at, 1 + next() % 8); break;
        default: text = text.substr(0, at); break;
      }
    }
    folder.Write("m.xml", text);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"check", "m.xml"}, {"format", "--indent", "2", "m.xml"},
          {"query", "m.xml", "//p[@name='a']"}}) {
      ProgramRun run = RunProgram(KESTRO_PROGRAM, arguments, folder.path());
      EXPECT_TRUE(run.status == 0 || run.status == 1) << arguments[0] << " status " << run.status
                                                      << " on: " << text;
      // A refused file is always explained, with a caret unless it is UTF-16
      // or too large.
      if (run.status == 1 && arguments[0] == "check") {
        EXPECT_EQ(run.err.rfind("m.xml:", 0), 0u) << text;
        EXPECT_NE(run.err.find(": error: "), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
