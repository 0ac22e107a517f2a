// What every verb of the kestro program shares: the exit statuses, the
// reading of its command line, of a file or standard input, and the messages
// that point into an input at a line and column.
//
// Results go to standard output, messages to standard error. Standard
// output is checked once, when the program ends (FinishOutput): a full disk
// or a reader that went away makes the run fail, whatever the verb reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum ExitStatus : int {
  ExitOk = 0,
  ExitFailed = 1,       // the work ran and something in it failed
  ExitUsage = 2,        // the command line was wrong
  ExitUnreachable = 3,  // the service or its store could not be reached
};

// One verb of the program, with the texts of its --help.
struct Verb {
  const char* name;
  const char* synopsis;     // the argument part of "usage: kestro VERB ..."
  const char* description;  // what it does, its options; ends with a line break
  const char* example;      // one command line, without "kestro "
  int (*run)(const Verb& verb, int argc, char** argv);
};

extern const Verb kVerbs[];
extern const size_t kVerbCount;

void PrintVerbUsage(const Verb& verb, FILE* stream);
void PrintVerbHelp(const Verb& verb);
// "kestro VERB: " and the message on standard error, then the verb's usage;
// returns ExitUsage.
int UsageError(const Verb& verb, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "kestro VERB: " and the message on standard error.
void Complain(const Verb& verb, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The options a verb accepts. A value is given as "--name VALUE" or
// "--name=VALUE"; "--" ends the options, and "-" alone is an operand.
struct OptionRule {
  const char* name;  // with its dashes: "--count"; the name CommandLine keeps
  bool takesValue;
  const char* alias = nullptr;  // a short spelling of the same option: "-v"
};

struct CommandLine {
  std::vector<std::pair<std::string, std::string>> options;  // in the order given
  std::vector<const char*> operands;
  // How many operands stood before "--"; all of them when there was none.
  size_t operandsBeforeDashes = SIZE_MAX;
  bool help = false;  // --help was given

  bool Has(const char* name) const;
  const std::string* Value(const char* name) const;  // the last one given
};

// Reads argv (after the verb) into line. On a usage error prints it and the
// verb's usage and returns false with *status set; --help prints the help
// and returns false with *status ExitOk.
bool ReadCommandLine(const Verb& verb, int argc, char** argv, const OptionRule* rules,
                     size_t ruleCount, CommandLine* line, int* status);

// The name that messages use for an operand: the path, or "(standard input)"
// for "-".
std::string InputName(const char* operand);
// The whole file, or standard input for "-". On failure returns false with
// the reason (strerror's text) in *reason.
bool ReadInput(const char* operand, std::string* text, std::string* reason);
// Whether path names a regular file (after links).
bool IsRegularFile(const std::string& path);
// ReadInput that prints "kestro VERB: NAME: REASON" on failure.
bool ReadInputOrComplain(const Verb& verb, const char* operand, std::string* text);

// Writes to standard output; failures are found by FinishOutput.
void Output(const char* bytes, size_t count);
void Output(const std::string& text);
void OutputFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushes and closes standard output; on a failed write prints why and turns
// an ExitOk or ExitFailed status into ExitFailed.
int FinishOutput(int status);

// 1-based line and byte column of offset; lines end at line feeds.
void LineAndColumn(const std::string& text, size_t offset, size_t* line, size_t* column);
// The line of text that holds offset, and under it a caret below the byte at
// offset, each indented by two spaces, as compilers show them; control bytes
// are shown as blanks and a long line is cut to a window around the caret.
std::string CaretLines(const std::string& text, size_t offset);
// A byte string for one line of a message: line breaks, other control bytes
// and DEL as C escapes (\n, \r, \t, \xHH), every other byte as it stands.
std::string OneLine(const char* text);
// Data on a line of output, with one spelling for every byte string: OneLine's
// escapes and a backslash as \\.
std::string EscapeText(const std::string& text);

// The candidate closest to word in spelling (at most two edits away, or a
// word that begins with it), or null when none is close.
const char* ClosestName(const std::string& word, const std::vector<const char*>& candidates);
