// The kestro program's shared pieces: command-line reading, input, checked
// output and the line-and-caret display of a position in an input.
#include "tools/cli.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>

void PrintVerbUsage(const Verb& verb, FILE* stream) {
  fprintf(stream, "usage: kestro %s %s\n", verb.name, verb.synopsis);
}

// Written with printf rather than OutputFormat, so a failed write here reaches FinishOutput only
// through the stream's error flag. The description brings its own line break, which leaves a blank
// line before "example:".
void PrintVerbHelp(const Verb& verb) {
  PrintVerbUsage(verb, stdout);
  printf("\n%s\nexample:\n  kestro %s\n", verb.description, verb.example);
}

// Takes a va_list so that Complain and UsageError can share it; each of them starts and ends its
// own list around the call.
static void VComplain(const Verb& verb, const char* format, va_list arguments) {
  fflush(stdout);  // keeps the order of results and messages on one terminal
  fprintf(stderr, "kestro %s: ", verb.name);
  vfprintf(stderr, format, arguments);
  fputc('\n', stderr);
}

void Complain(const Verb& verb, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  VComplain(verb, format, arguments);
  va_end(arguments);
}

int UsageError(const Verb& verb, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  VComplain(verb, format, arguments);
  va_end(arguments);
  // Usage goes to standard error here, while --help sends the same line to standard output as a
  // result.
  PrintVerbUsage(verb, stderr);
  fprintf(stderr, "Try 'kestro %s --help' for more.\n", verb.name);
  return ExitUsage;
}

// Names are compared as ReadCommandLine stored them, so ask for the rule's main name: an option
// typed by its alias is found under that name too.
bool CommandLine::Has(const char* name) const {
  for (const auto& option : options)
    if (option.first == name) return true;
  return false;
}

// Later matches overwrite earlier ones: after "--store=a --store=b" this yields "b". The result is
// null when the option is absent and points to an empty string for an option without a value. It
// points into options, so adding to that vector can invalidate it.
const std::string* CommandLine::Value(const char* name) const {
  const std::string* value = nullptr;
  for (const auto& option : options)
    if (option.first == name) value = &option.second;
  return value;
}

// Appends to line, so pass a fresh one. *status is written only when the result is false. Parsing
// stops at the first usage error, and operands and options may be mixed until "--".
bool ReadCommandLine(const Verb& verb, int argc, char** argv, const OptionRule* rules,
                     size_t ruleCount, CommandLine* line, int* status) {
  bool optionsEnded = false;
  for (int i = 0; i < argc; ++i) {
    const char* argument = argv[i];
    if (optionsEnded || argument[0] != '-' || argument[1] == '\0') {
      line->operands.push_back(argument);
      continue;
    }
    if (strcmp(argument, "--") == 0) {
      optionsEnded = true;
      // Reached once at most: after this a second "--" is taken as an operand by the test above.
      line->operandsBeforeDashes = line->operands.size();
      continue;
    }
    if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0) {
      // Only noted here, so a wrong option later on the line is still reported as a usage error
      // instead of the help.
      line->help = true;
      continue;
    }
    const char* equals = strchr(argument, '=');
    // Splits at the first '=', so a value may itself contain '=': "--name=a=b" gives the name
    // "--name" and the value "a=b".
    std::string name = equals != nullptr ? std::string(argument, equals) : std::string(argument);
    const OptionRule* rule = nullptr;
    for (size_t s = 0; s < ruleCount; ++s)
      if (name == rules[s].name || (rules[s].alias != nullptr && name == rules[s].alias))
        rule = &rules[s];
    if (rule == nullptr) {
      std::vector<const char*> known{"--help"};
      for (size_t s = 0; s < ruleCount; ++s) known.push_back(rules[s].name);
      // A name of one or two characters, such as "-x", carries too little to guess from.
      const char* closest = name.size() > 2 ? ClosestName(name, known) : nullptr;
      if (closest != nullptr) {
        *status = UsageError(verb, "unknown option \"%s\"; did you mean \"%s\"?", name.c_str(), closest);
      } else {
        *status = UsageError(verb, "unknown option \"%s\"", name.c_str());
      }
      return false;
    }
    // Stores the main name even when the alias was typed, which is what lets Has and Value look up
    // one spelling.
    name = rule->name;
    std::string value;
    if (rule->takesValue) {
      if (equals != nullptr) {
        value = equals + 1;
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, so a value may begin with a dash, and
        // a "--help" in this place is the value.
        value = argv[++i];
      } else {
        *status = UsageError(verb, "option \"%s\" needs a value", name.c_str());
        return false;
      }
    } else if (equals != nullptr) {
      *status = UsageError(verb, "option \"%s\" takes no value", name.c_str());
      return false;
    }
    line->options.emplace_back(name, value);
  }
  if (line->help) {
    PrintVerbHelp(verb);
    *status = ExitOk;
    return false;
  }
  return true;
}

std::string InputName(const char* operand) {
  return strcmp(operand, "-") == 0 ? std::string("(standard input)") : std::string(operand);
}

// Appends to *text without clearing it; when a read fails midway, the bytes read so far stay
// there.
bool ReadInput(const char* operand, std::string* text, std::string* reason) {
  bool standardInput = strcmp(operand, "-") == 0;
  FILE* file = standardInput ? stdin : fopen(operand, "rb");
  if (file == nullptr) {
    *reason = strerror(errno);
    return false;
  }
  char chunk[65536];
  size_t count;
  // Cleared so that an error left by an earlier call is not reported as the reason for a failed
  // read.
  errno = 0;
  while ((count = fread(chunk, 1, sizeof chunk, file)) != 0) text->append(chunk, count);
  // The error flag and errno are both saved before the cleanup below, since clearerr resets the
  // flag and fclose may change errno.
  bool failed = ferror(file) != 0;
  int readErrno = errno != 0 ? errno : EIO;
  if (standardInput) {
    // Standard input stays open, and its end-of-file and error flags are reset so that they don't
    // carry over to a later read of "-".
    clearerr(stdin);
  } else {
    fclose(file);
  }
  if (failed) *reason = strerror(readErrno);
  return !failed;
}

// A path that stat cannot examine, such as a missing one, also gives false.
bool IsRegularFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool ReadInputOrComplain(const Verb& verb, const char* operand, std::string* text) {
  std::string reason;
  if (ReadInput(operand, text, &reason)) return true;
  Complain(verb, "%s: %s", InputName(operand).c_str(), reason.c_str());
  return false;
}

// Why the first write of standard output failed; 0 while none has.
static int gOutputErrno = 0;

// Keeps the errno of the first failure only, since later ones may just follow from it. The stream
// is buffered, so a failure may surface in a later write or not until FinishOutput closes the
// stream.
void Output(const char* bytes, size_t count) {
  errno = 0;
  if (fwrite(bytes, 1, count, stdout) != count && gOutputErrno == 0)
    gOutputErrno = errno != 0 ? errno : EIO;
}

void Output(const std::string& text) { Output(text.data(), text.size()); }

void OutputFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  errno = 0;
  if (vfprintf(stdout, format, arguments) < 0 && gOutputErrno == 0)
    gOutputErrno = errno != 0 ? errno : EIO;
  va_end(arguments);
}

// Must come after all other output, because it closes stdout. ExitUsage and ExitUnreachable pass
// through a failed write unchanged, being more specific than ExitFailed.
int FinishOutput(int status) {
  // fclose reports what fflush alone may not: the final write of a file on a
  // full disk or on a descriptor whose reader has gone. Output written with
  // printf (the help texts) is caught by the stream's error flag.
  bool failed = gOutputErrno != 0 || ferror(stdout) != 0;
  int writeErrno = gOutputErrno;
  errno = 0;
  if (fclose(stdout) != 0) {
    failed = true;
    if (writeErrno == 0) writeErrno = errno;
  }
  if (!failed) return status;
  fprintf(stderr, "kestro: cannot write the output: %s\n",
          writeErrno != 0 ? strerror(writeErrno) : "write error");
  return status == ExitOk || status == ExitFailed ? ExitFailed : status;
}

void LineAndColumn(const std::string& text, size_t offset, size_t* line, size_t* column) {
  *line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++*line;
      lineStart = i + 1;
    }
  }
  *column = offset - lineStart + 1;
}

std::string CaretLines(const std::string& text, size_t offset) {
  // A window this wide around the caret keeps a minified file's one line
  // readable.
  constexpr size_t kWindow = 72;
  if (offset > text.size()) offset = text.size();
  size_t lineStart = 0;
  if (offset > 0) {
    // The search starts one byte before offset, so an offset on a line feed shows the line which
    // that line feed ends, not the next one.
    size_t lineFeed = text.rfind('\n', offset - 1);
    if (lineFeed != std::string::npos) lineStart = lineFeed + 1;
  }
  size_t lineEnd = text.find('\n', offset);
  if (lineEnd == std::string::npos) lineEnd = text.size();
  if (lineEnd > lineStart && text[lineEnd - 1] == '\r') --lineEnd;
  // Happens when offset is on the line feed of a CR LF pair: the CR was just dropped from the
  // line, so the caret moves back to just after the last visible byte.
  if (offset > lineEnd) offset = lineEnd;

  size_t from = lineStart;
  size_t to = lineEnd;
  bool cutBefore = false, cutAfter = false;
  // The extra 8 bytes here and below avoid cutting a line that barely exceeds the window. For a
  // 200-byte line with offset 100, from becomes 64 and to becomes 136, so both ends are cut.
  if (offset - from > kWindow / 2 + 8) {
    from = offset - kWindow / 2;
    cutBefore = true;
  }
  if (to - from > kWindow + 8) {
    to = from + kWindow;
    if (to < offset + 1) to = offset + 1;
    cutAfter = to < lineEnd;
  }
  // Keep a UTF-8 character whole at the window's edges.
  while (cutBefore && from < offset && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
    ++from;
  while (cutAfter && to < lineEnd && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) ++to;

  std::string shown = "  ";
  std::string caret = "  ";
  if (cutBefore) {
    shown += "...";
    caret += "   ";
  }
  for (size_t i = from; i < to; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool continuation = (c & 0xC0) == 0x80;
    if (c == '\t') {
      shown += '\t';
    } else if (c < 0x20 || c == 0x7F) {
      shown += ' ';
    } else {
      shown += static_cast<char>(c);
    }
    // One caret column per character: a tab stays a tab so that both lines
    // expand it alike, and a UTF-8 character's continuation bytes take none.
    if (i < offset && !continuation) caret += c == '\t' ? '\t' : ' ';
  }
  if (cutAfter) shown += "...";
  caret += '^';
  return shown + "\n" + caret + "\n";
}

// One byte as OneLine shows it.
static void AppendOneLine(std::string* line, unsigned char c) {
  if (c == '\n') {
    *line += "\\n";
  } else if (c == '\r') {
    *line += "\\r";
  } else if (c == '\t') {
    *line += "\\t";
  } else if (c < 0x20 || c == 0x7F) {
    // Room for the backslash, the x, two hex digits and the terminator: 0x1B becomes \x1B.
    char escape[5];
    snprintf(escape, sizeof escape, "\\x%02X", c);
    *line += escape;
  } else {
    *line += static_cast<char>(c);
  }
}

// Doubling the backslash keeps a typed backslash and n apart from a real line feed, which OneLine
// would show alike. Working from a std::string, it also carries zero bytes through, as \x00.
std::string EscapeText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else {
      AppendOneLine(&escaped, static_cast<unsigned char>(c));
    }
  }
  return escaped;
}

namespace {

// Edits between a and b: insertions, deletions, substitutions and swaps of
// neighbours (optimal string alignment).
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i bytes of a and the first j of b. The first row and
  // column are distances from an empty string, so they equal the length.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t best = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The last two bytes are swapped neighbours: "--josn" is one edit from "--json" rather than
      // two.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        best = std::min(best, d[i - 2][j - 2] + 1);
      d[i][j] = best;
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

// Tries spelling distance first and a common beginning only if nothing was near enough. On equal
// distances the earlier candidate wins.
const char* ClosestName(const std::string& word, const std::vector<const char*>& candidates) {
  // A typed word of some length says little when it is far longer than
  // the name it would be compared with: compare at most what a name can hold.
  if (word.size() > 64) return nullptr;
  const char* best = nullptr;
  // One more than the largest distance accepted, since the test below is strict.
  size_t bestDistance = 3;
  for (const char* candidate : candidates) {
    std::string name(candidate);
    size_t distance = EditDistance(word, name);
    // With as many edits as the name has bytes, nothing of the name need be left in the word; this
    // keeps very short names from matching anything.
    if (distance >= name.size()) continue;
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  if (best != nullptr) return best;
  const char* prefixed = nullptr;
  for (const char* candidate : candidates) {
    // Catches abbreviations too short for the distance test: "--st" is three edits from "--store"
    // but begins it.
    if (strncmp(candidate, word.c_str(), word.size()) != 0) continue;
    if (prefixed != nullptr) return nullptr;  // two begin with it: no one guess
    prefixed = candidate;
  }
  return prefixed;
}

// Reads up to the terminating zero byte, so text must not be null.
std::string OneLine(const char* text) {
  std::string line;
  for (const char* p = text; *p != '\0'; ++p) AppendOneLine(&line, static_cast<unsigned char>(*p));
  return line;
}
