// `kestro check` as a user runs it: "FILE: ok" on standard output, and for a
// refused file "FILE:LINE:COLUMN: error: ..." with the parser's message and
// code on standard error, then the line with a caret under the column; the
// exit status is 0 only when every file passed.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/program_run.h"

namespace {

ProgramRun Check(const ScratchFolder& folder, const std::vector<std::string>& arguments,
                 const std::string* input = nullptr) {
  std::vector<std::string> line{"check"};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return RunProgram(KESTRO_PROGRAM, line, folder.path(), input);
}

TEST(KestroCheck, OneVerdictPerFile) {
  struct CheckCase {
    const char* name;
    std::string content;
    const char* verdict;  // what follows "PATH" on its line
    const char* caret;    // the two lines after it, for a refused file
  };
  const CheckCase kCases[] = {
      {"request.xml", "<?xml version=\"1.0\"?>\n<Get><Node/></Get>\n", "ok", ""},
      {"second-root.xml", "<a/><b/>", "ok", ""},
      {"empty.xml", "", ":1:1: error: Incomplete XML document (code 1)", "  \n  ^\n"},
      // A mismatched end tag names where the element it should close opened.
      {"mismatch.xml", "<a>\n  <b></c>\n</a>",
       ":2:10: error: Mismatched end tag (code 6): </c> found where </b> was expected",
       "    <b></c>\n           ^\nnote: @:2:3: <b> opened here\n    <b></c>\n    ^\n"},
      // The element to close is the open one, not the latest start tag.
      {"mismatch-closed.xml", "<r><a x='>'><b/><!-- <z> --><c></c></x></r>",
       ":1:40: error: Mismatched end tag (code 6): </x> found where </a> was expected",
       "  <r><a x='>'><b/><!-- <z> --><c></c></x></r>\n                                         ^\n"
       "note: @:1:4: <a> opened here\n  <r><a x='>'><b/><!-- <z> --><c></c></x></r>\n     ^\n"},
      {"crlf.xml", "<a>\r\n<b x=1/>", ":2:6: error: Missing attribute value (code 10)",
       "  <b x=1/>\n       ^\n"},
      {"tab.xml", "<a>\n\t<b x=1/>", ":2:7: error: Missing attribute value (code 10)",
       "  \t<b x=1/>\n  \t     ^\n"},
      {"cdata.xml", "<a><![CDATA[x</a>",
       ":1:5: error: Unterminated CDATA section (code 13): no \"]]>\" after \"<![CDATA[\"",
       "  <a><![CDATA[x</a>\n      ^\n"},
      {"doctype.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE Get SYSTEM \"get.dtd\">\n<Get/>",
       ":2:1: error: Document type declaration (code 8): a request cannot carry a <!DOCTYPE>; "
       "remove it",
       "  <!DOCTYPE Get SYSTEM \"get.dtd\">\n  ^\n"},
      {"zero.xml", std::string("<a/>\n\0<b/>", 10),
       ":2:1: error: zero byte: a request ends at its first zero byte", "   <b/>\n  ^\n"},
      {"utf16.xml", std::string("\xFF\xFE<\0a\0/\0>\0", 10),
       ":1:1: error: the file is UTF-16 text, and a request ends at its first zero byte: convert "
       "it to UTF-8 (iconv -f UTF-16 -t UTF-8)",
       ""},
      {"utf16be.xml", std::string("\0\n\0<\0a\0/\0>", 10),
       ":1:1: error: the file is UTF-16 text, and a request ends at its first zero byte: convert "
       "it to UTF-8 (iconv -f UTF-16 -t UTF-8)",
       ""},
      // A terminal's escape sequences in the file are not replayed.
      {"control.xml", "<a>\x1b[2J<b x=1/>", ":1:13: error: Missing attribute value (code 10)",
       "  <a> [2J<b x=1/>\n              ^\n"},
  };
  for (const CheckCase& c : kCases) {
    ScratchFolder folder;
    std::string path = folder.Write(c.name, c.content);
    ProgramRun run = Check(folder, {path});
    bool ok = std::string(c.verdict) == "ok";
    // "@" in the caret lines stands for the file's name.
    std::string caret = c.caret;
    for (size_t at = caret.find('@'); at != std::string::npos; at = caret.find('@', at + path.size()))
      caret.replace(at, 1, path);
    EXPECT_EQ(run.out, ok ? path + ": ok\n" : "") << c.name;
    EXPECT_EQ(run.err, ok ? "" : path + c.verdict + "\n" + caret) << c.name;
    EXPECT_EQ(run.status, ok ? 0 : 1) << c.name;
  }
}

TEST(KestroCheck, LongLineShowsAWindowAroundTheCaret) {
  ScratchFolder folder;
  std::string text = "<a>" + std::string(200, 'x') + "<b x=1/>" + std::string(200, 'y') + "</a>";
  std::string path = folder.Write("long.xml", text);
  ProgramRun run = Check(folder, {path});
  size_t caretLine = run.err.find('\n') + 1;
  std::string shown = run.err.substr(caretLine, run.err.find('\n', caretLine) - caretLine);
  std::string caret = run.err.substr(run.err.find('\n', caretLine) + 1);
  EXPECT_LT(shown.size(), 100u);
  EXPECT_EQ(shown.substr(0, 5), "  ...");
  EXPECT_EQ(shown.substr(shown.size() - 3), "...");
  // The caret stands under the byte the parser stopped at.
  EXPECT_EQ(shown[caret.find('^')], '1');
}

TEST(KestroCheck, AnyRefusedFileFailsTheRunButAllAreChecked) {
  ScratchFolder folder;
  std::string good = folder.Write("good.xml", "<a/>");
  std::string bad = folder.Write("bad.xml", "<a>");
  std::string missing = folder.path() + "/no-such-file.xml";
  ProgramRun run = Check(folder, {bad, missing, good});
  EXPECT_EQ(run.out, good + ": ok\n");
  EXPECT_EQ(run.err, bad + ":1:4: error: Incomplete XML document (code 1)\n  <a>\n     ^\n" + missing +
                         ": error: cannot read the file: No such file or directory\n");
  EXPECT_EQ(run.status, 1);
}

TEST(KestroCheck, DashReadsStandardInput) {
  ScratchFolder folder;
  std::string good = "<Get/>";
  ProgramRun run = Check(folder, {"-"}, &good);
  EXPECT_EQ(run.out, "(standard input): ok\n");
  EXPECT_EQ(run.status, 0);
  std::string bad = "<Get>\n</Set>";
  run = Check(folder, {"-"}, &bad);
  EXPECT_EQ(run.err,
            "(standard input):2:7: error: Mismatched end tag (code 6): </Set> found where </Get> "
            "was expected\n  </Set>\n        ^\nnote: (standard input):1:1: <Get> opened here\n"
            "  <Get>\n  ^\n");
  EXPECT_EQ(run.status, 1);
  // After "--", "-x.xml" is a file name, not an option.
  folder.Write("-x.xml", "<a/>");
  ProgramRun named = Check(folder, {"--", "-x.xml"});
  EXPECT_EQ(named.out, "-x.xml: ok\n");
  EXPECT_EQ(named.status, 0);
}

}  // namespace
