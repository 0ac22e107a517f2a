// The kestro program's output for scripts: raw values (-v), NUL-terminated
// records (-z) and JSON (--json), read back the way scripts read them - by
// bash's `read -d ''` and by Python's json module - and compared byte for
// byte with what was stored; and the store chosen with --store and the
// environment, with the message each kind of unusable store gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/tools/program_run.h"

namespace {

// Values that a line of "PATH = VALUE" could not carry as they are.
const char kTabbed[] = "tab\there, back\\slash, \\t as text";
// The value ends in a newline of its own. A reader that splits on lines or strips the last
// newline, as shell command substitution does, would not get it back whole.
const char kLines[] = "first line\nsecond line\n";
const char kNonAscii[] = "Grüße, €, 日本";
const char kWindowsPath[] = "\\Windows\\temp\\new";

// Each test works on a store of its own, filled by the program itself in SetUp and then read back
// by further processes. The store lies in a subfolder that the fixture does not make, so the first
// set has to succeed without it.
class KestroOutput : public testing::Test {
 protected:
  void SetUp() override {
    environment_ = {"QXAPI_STORE=" + folder_.path() + "/state/settings.xml"};
    // The order of these assignments matters: tests that ask for the whole of Vendor expect the
    // five values in this order, down to the files value.1 to value.5 that bash writes.
    ASSERT_EQ(Run({"set", std::string("Vendor/Tabbed=") + kTabbed, std::string("Vendor/Lines=") + kLines,
                   std::string("Vendor/NonAscii=") + kNonAscii, std::string("Vendor/Path=") + kWindowsPath,
                   "Vendor/Empty="})
                  .status,
              0);
  }
  // The extra variables go into a copy, so one call's additions never reach the next call.
  ProgramRun Run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> environment = environment_;
    environment.insert(environment.end(), extra.begin(), extra.end());
    return RunProgram(KESTRO_PROGRAM, arguments, folder_.path(), nullptr, environment);
  }
  // A shell command line run in the test's folder, with KESTRO as the program.
  ProgramRun Shell(const std::string& script) {
    std::vector<std::string> environment = environment_;
    // Passing the program's path as a variable lets a script write "$KESTRO" in quotes, so a path
    // with spaces stays one word and needs no escaping inside the script.
    environment.push_back(std::string("KESTRO=") + KESTRO_PROGRAM);
    return RunProgram("/bin/bash", {"-c", script}, folder_.path(), nullptr, environment);
  }
  bool HavePython() { return Shell("command -v python3 >/dev/null").status == 0; }
  ScratchFolder folder_;
  std::vector<std::string> environment_;
};

TEST_F(KestroOutput, RawValuesAreTheStoredBytes) {
  // Relative names in the arguments resolve here because RunProgram is given this folder. The
  // document sets Vendor/Empty to the empty value it already has, so the config case leaves the
  // stored values as they were.
  folder_.Write("set.xml",
                "<wap-provisioningdoc><characteristic type=\"Vendor\"><parm name=\"Empty\" "
                "value=\"\"/></characteristic></wap-provisioningdoc>");
  // Each value is followed by one newline. After kLines that gives a blank line, since the value
  // brings its own newline; of the two at the end, one closes the path and the other is the whole
  // record of the empty value.
  const std::string all = std::string(kTabbed) + "\n" + kLines + "\n" + kNonAscii + "\n" + kWindowsPath + "\n\n";
  struct OutputCase {
    std::vector<std::string> arguments;
    std::string out;
  };
  // Expected texts with NUL bytes are built with an explicit length, because a std::string made
  // from a plain literal stops at the first NUL. "Vendor/Empty" is 12 characters, so with the
  // newline and the NUL the last case needs 14. With -v and -z together an empty value is a lone
  // NUL, hence two in a row after kLines.
  const OutputCase kCases[] = {
      {{"get", "-v", "Vendor/Tabbed"}, std::string(kTabbed) + "\n"},
      {{"get", "--value", "Vendor"}, all},
      {{"get", "-v", "-z", "Vendor/Lines", "Vendor/Empty"}, std::string(kLines) + std::string("\0\0", 2)},
      {{"get", "-z", "Vendor/Path"}, std::string("Vendor/Path\n") + kWindowsPath + std::string("\0", 1)},
      // The line form escapes every byte that would make it ambiguous.
      {{"get", "Vendor"},
       "Vendor/Tabbed = tab\\there, back\\\\slash, \\\\t as text\n"
       "Vendor/Lines = first line\\nsecond line\\n\n"
       "Vendor/NonAscii = Grüße, €, 日本\n"
       "Vendor/Path = \\\\Windows\\\\temp\\\\new\n"
       "Vendor/Empty = \n"},
      {{"set", "--dry-run", "-v", "Vendor/Tabbed=x\ty"}, "x\ty\n"},
      // What was stored, when a form is asked for.
      {{"set", "--json", "Vendor/Empty="},
       "{\"settings\":[{\"path\":\"Vendor/Empty\",\"value\":\"\"}]}\n"},
      {{"config", "-z", "set.xml"}, std::string("Vendor/Empty\n\0", 14)},
  };
  for (const OutputCase& c : kCases) {
    ProgramRun run = Run(c.arguments);
    EXPECT_EQ(run.out, c.out) << c.arguments[0] << " " << c.arguments[1];
    EXPECT_EQ(run.status, 0) << c.arguments[0] << " " << c.arguments[1];
  }
}

// The loop reads from a process substitution and not from a pipe, so it runs in the current shell
// and n still has its count at the echo. IFS= keeps blanks at the ends and -r keeps backslashes.
// The count of 5 also proves that NUL terminates records: as a mere separator it would leave the
// last read without its delimiter, and the loop would stop at 4.
TEST_F(KestroOutput, BashReadsEachRecordWhole) {
  // Each NUL-terminated record read by `read -d ''` into a file of its own.
  ProgramRun run = Shell(
      "n=0; while IFS= read -r -d '' value; do n=$((n+1)); printf '%s' \"$value\" > value.$n; done "
      "< <(\"$KESTRO\" get -v -z Vendor); echo $n\n"
      "IFS= read -r -d '' record < <(\"$KESTRO\" get -z Vendor/Lines); printf '%s' \"$record\" > record");
  // This is the status of the last printf. The exit status of kestro inside a process substitution
  // does not reach the script, so its success is judged by the files' contents.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "5\n");
  EXPECT_EQ(folder_.Read("value.1"), kTabbed);
  EXPECT_EQ(folder_.Read("value.2"), kLines);
  EXPECT_EQ(folder_.Read("value.3"), kNonAscii);
  EXPECT_EQ(folder_.Read("value.4"), kWindowsPath);
  EXPECT_EQ(folder_.Read("value.5"), "");
  EXPECT_EQ(folder_.Read("record"), std::string("Vendor/Lines\n") + kLines);
  // And the documented example.
  EXPECT_EQ(Run({"get", "-v", "Display/Brightness"}).out, "80\n");
}

TEST_F(KestroOutput, JsonIsReadBackByAJsonParser) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  // Python writes encoded bytes to sys.stdout.buffer, so the comparison does not depend on the
  // locale's encoding. The Python text stands in single quotes for bash and therefore uses double
  // quotes only.
  ProgramRun run = Shell(
      "\"$KESTRO\" get --json Vendor Network/WiFi/SSID | python3 -c '\n"
      "import json, sys\n"
      "document = json.load(sys.stdin)\n"
      "for s in document[\"settings\"]:\n"
      "    sys.stdout.buffer.write((s[\"path\"] + \"|\" + s[\"datatype\"] + \"|\" + s[\"value\"]).encode() + b\"\\0\")\n"
      "'");
  ASSERT_EQ(run.status, 0) << run.err;
  // A string of length one, since appending the literal "\0" would add nothing.
  const std::string nul(1, '\0');
  EXPECT_EQ(run.out, std::string("Vendor/Tabbed|string|") + kTabbed + nul + "Vendor/Lines|string|" + kLines + nul +
                         "Vendor/NonAscii|string|" + kNonAscii + nul + "Vendor/Path|string|" + kWindowsPath +
                         nul + "Vendor/Empty|string|" + nul + "Network/WiFi/SSID|string|" + nul);

  // check and query: one document each, with the places a script needs.
  folder_.Write("good.xml", "<a/>");
  folder_.Write("bad.xml", "<a>\n <b></c>\n</a>");
  // The command runs twice because a pipeline reports the status of Python, not of kestro. In the
  // second run standard error joins the pipe, so a stray message there would make the JSON
  // unreadable and fail the test.
  run = Shell(
      "\"$KESTRO\" check --json good.xml bad.xml missing.xml; echo status $?; "
      "\"$KESTRO\" check --json good.xml bad.xml missing.xml 2>&1 | python3 -c '\n"
      "import json, sys\n"
      "for f in json.load(sys.stdin)[\"files\"]:\n"
      "    e = f.get(\"error\", {})\n"
      "    n = e.get(\"note\", {})\n"
      "    print(f[\"file\"], f[\"ok\"], e.get(\"line\"), e.get(\"column\"), e.get(\"byte\"), e.get(\"code\"),\n"
      "          e.get(\"message\"), e.get(\"detail\"), n.get(\"line\"), n.get(\"column\"), n.get(\"message\"))\n"
      "'");
  ASSERT_EQ(run.status, 0) << run.err;
  // The first run's JSON comes ahead of "status " and is cut off here; its content is checked
  // through the second run.
  EXPECT_EQ(run.out.substr(run.out.find("status ")),
            "status 1\n"
            "good.xml True None None None None None None None None None\n"
            "bad.xml False 2 9 12 6 Mismatched end tag </c> found where </b> was expected 2 2 <b> opened here\n"
            "missing.xml False None None None None cannot read the file: No such file or directory None "
            "None None None\n");
  // The first <p> starts in column 4, after <s>. Its start tag takes 12 columns, the text 3 with
  // the tab counted as one, and the end tag 4, which puts the second <p> in column 23.
  folder_.Write("s.xml", "<s><p name=\"a\">x\ty</p><p name=\"b\">\\</p></s>");
  run = Shell(
      "\"$KESTRO\" query --json s.xml p | python3 -c '\n"
      "import json, sys\n"
      "for m in json.load(sys.stdin)[\"matches\"]:\n"
      "    print(repr(m[\"path\"]), m[\"location\"], repr(m[\"text\"]))\n"
      "'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "\"p[@name='a']\" s.xml:1:4 'x\\ty'\n\"p[@name='b']\" s.xml:1:23 '\\\\'\n");
}

// The JSON writer's escapes and its replacement of what is not UTF-8, against
// Python's own UTF-8 decoder (errors="replace") as the oracle, on generated
// texts rich in broken sequences. Deterministic, so a failure replays.
TEST_F(KestroOutput, JsonTextsMatchPythonsDecoding) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  // The list has no '<', '&', carriage return or NUL. The texts can thus stand unescaped between
  // tags, keep their line ends as written, and be separated by NUL in the raw file. It is unsigned
  // because a signed char could not be initialised with the values above 0x7F.
  const unsigned char kBytes[] = {'a', '"', '\\', '/', '\t', '\n', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                  0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  uint32_t seed = 2024;
  // Unsigned 32-bit arithmetic wraps the same way everywhere, so the sequence is the same on each
  // platform. The result is taken from the upper bits, 0 to 32767, because the low bits of such a
  // generator repeat after short periods.
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  std::string document = "<r>", raw;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // The length is 1 to 12 bytes, so no text is empty.
    for (int n = 1 + next() % 12; n > 0; --n) text += static_cast<char>(kBytes[next() % sizeof kBytes]);
    document += "<t>" + text + "</t>";
    raw += text + '\0';
  }
  folder_.Write("texts.xml", document + "</r>");
  folder_.Write("texts.raw", raw);
  // The raw file ends in a NUL, so split leaves an empty last piece that [:-1] drops. Both lengths
  // are printed because zip stops at the shorter list and would hide missing matches. At most
  // three differences are shown, through ascii() so that broken text stays printable.
  ProgramRun run = Shell(
      "\"$KESTRO\" query --json texts.xml t | python3 -c '\n"
      "import json, sys\n"
      "texts = [m[\"text\"] for m in json.load(sys.stdin)[\"matches\"]]\n"
      "raw = open(\"texts.raw\", \"rb\").read().split(b\"\\0\")[:-1]\n"
      "wanted = [r.decode(\"utf-8\", \"replace\") for r in raw]\n"
      "bad = [(i, ascii(t), ascii(w)) for i, (t, w) in enumerate(zip(texts, wanted)) if t != w]\n"
      "print(len(texts), len(wanted), bad[:3])\n"
      "'");
  ASSERT_EQ(run.err, "");
  EXPECT_EQ(run.out, "300 300 []\n");
}

TEST_F(KestroOutput, DecliningTheResetOnATerminalFailsAndChangesNothing) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  // A terminal of its own: standard input must be one for reset to ask.
  ProgramRun run = Shell(
      "timeout 20 python3 -c '\n"
      "import os, pty, sys\n"
      "pid, fd = pty.fork()\n"
      "if pid == 0:\n"
      "    os.execv(sys.argv[1], [sys.argv[1], \"reset\"])\n"
      "os.write(fd, b\"n\\n\")\n"
      "text = b\"\"\n"
      "while True:\n"
      "    try:\n"
      "        chunk = os.read(fd, 4096)\n"
      "    except OSError:\n"
      "        break\n"
      "    if not chunk:\n"
      "        break\n"
      "    text += chunk\n"
      "status = os.waitpid(pid, 0)[1]\n"
      "sys.stdout.write(text.decode().replace(\"\\r\", \"\") + \"status %d\\n\" % os.waitstatus_to_exitcode(status))\n"
      "' \"$KESTRO\"");
  ASSERT_EQ(run.err, "");
  // The terminal may echo the typed answer into the same text, so the parts are searched for and
  // the whole is not compared.
  EXPECT_NE(run.out.find("Put every setting back to the factory defaults? [y/N] "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("kestro reset: nothing was changed\nstatus 1\n"), std::string::npos) << run.out;
  EXPECT_EQ(Run({"get", "-v", "Vendor/Empty"}).status, 0);
}

TEST_F(KestroOutput, StoreOptionComesBeforeTheEnvironment) {
  const std::vector<std::string> kestroStore = {"KESTRO_STORE=" + folder_.path() + "/kestro.xml"};
  struct StoreCase {
    std::vector<std::string> arguments;
    std::vector<std::string> extra;
    const char* out;
  };
  // The rows run in order and build on each other. The values tell the stores apart: 1 in one.xml,
  // 2 in kestro.xml, and 80 in the fixture's store, where Brightness was not set. QXAPI_STORE is
  // set in every row, so reading 2 shows that KESTRO_STORE goes before it, and reading 1 with both
  // set shows that --store goes before both. The last row shows that resetting one.xml left
  // kestro.xml alone.
  const StoreCase kCases[] = {
      {{"set", "--store", "one.xml", "Display/Brightness=1"}, {}, ""},
      {{"set", "Display/Brightness=2"}, kestroStore, ""},
      {{"get", "-v", "--store=one.xml", "Display/Brightness"}, {}, "1\n"},
      {{"get", "-v", "Display/Brightness"}, kestroStore, "2\n"},
      {{"get", "-v", "--store", "one.xml", "Display/Brightness"}, kestroStore, "1\n"},
      // QXAPI_STORE, the test's own store, is untouched by all of it.
      {{"get", "-v", "Display/Brightness"}, {}, "80\n"},
      {{"unset", "--store", "one.xml", "Clock/TimeServer"}, {}, ""},
      {{"config", "--store", "one.xml", "set.xml"}, {}, "<wap-provisioningdoc><characteristic type=\"Display\"><parm name=\"Brightness\" value=\"3\"/></characteristic></wap-provisioningdoc>\n"},
      {{"get", "-v", "--store", "one.xml", "Display/Brightness"}, {}, "3\n"},
      {{"reset", "--store", "one.xml"}, {}, "the settings are the factory defaults again\n"},
      {{"get", "-v", "--store", "one.xml", "Display/Brightness"}, {}, "80\n"},
      {{"get", "-v", "Display/Brightness"}, kestroStore, "2\n"},
  };
  folder_.Write("set.xml",
                "<wap-provisioningdoc><characteristic type=\"Display\"><parm name=\"Brightness\" "
                "value=\"3\"/></characteristic></wap-provisioningdoc>");
  for (const StoreCase& c : kCases) {
    ProgramRun run = Run(c.arguments, c.extra);
    EXPECT_EQ(run.out, c.out) << c.arguments[0] << " " << c.arguments[1];
    EXPECT_EQ(run.err, "") << c.arguments[0] << " " << c.arguments[1];
    EXPECT_EQ(run.status, 0) << c.arguments[0] << " " << c.arguments[1];
  }
}

TEST_F(KestroOutput, EachKindOfUnusableStoreSaysWhy) {
  ASSERT_EQ(mkdir((folder_.path() + "/folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((folder_.path() + "/pipe").c_str(), 0600), 0);
  // The text stops where the file's name begins; each row adds the name and what was found there.
  // It names Display only, though the command also asks for Clock, so a second report would fail
  // the comparison.
  const std::string notRegular =
      "kestro get: Display: QxResultStoreFileNotRegular 0xC1710016: A file of the settings store is "
      "not a regular file (a folder, a pipe, a device or a link where none may be); it is not used: ";
  // Expected only where the store's folder cannot be created, as below /dev/null, which is no
  // directory.
  const std::string hint = "kestro get: another store can be named with --store FILE or KESTRO_STORE\n";
  struct StoreCase {
    std::string store;
    std::string err;
  };
  // Told once, naming the file and what it is; a pipe is refused at once,
  // not waited on.
  const StoreCase kCases[] = {
      {"/dev/null", notRegular + "/dev/null is a device or socket, not a regular file; remove it\n"},
      {"folder", notRegular + folder_.path() + "/folder is a folder, not a regular file; remove it\n"},
      {"pipe", notRegular + folder_.path() + "/pipe is a pipe, not a regular file; remove it\n"},
      {"/dev/null/settings.xml",
       "/dev/null/settings.xml: error: The folder of the settings store cannot be created: Not a "
       "directory\n" + hint},
  };
  for (const StoreCase& c : kCases) {
    ProgramRun run = Run({"get", "--store", c.store, "Display", "Clock"});
    EXPECT_EQ(run.out, "") << c.store;
    EXPECT_EQ(run.err, c.err) << c.store;
    EXPECT_EQ(run.status, 3) << c.store;
  }
}

}  // namespace
