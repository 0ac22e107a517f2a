// kestro: the command-line program. `kestro check FILE...` parses each file
// as the module checks a Get or Set request and says, for a file it would
// refuse, which error the parser found and where - the module itself only
// answers that the request failed.
//
// A request reaches the module as a zero-terminated text, so a file with a
// zero byte in it is refused here: nothing after that byte would be sent.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "xml/document.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

void PrintUsage() {
  fprintf(stderr,
          "usage: kestro check FILE...\n"
          "  check  parse each FILE as a Get or Set request and print\n"
          "         \"FILE: ok\" or the parser's error and where it stands\n");
}

// The whole file, or false with errno set.
bool ReadFile(const char* path, std::string* content) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return false;
  char chunk[65536];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, file)) != 0) content->append(chunk, count);
  bool failed = ferror(file) != 0;
  int readErrno = errno;
  fclose(file);
  if (failed) errno = readErrno != 0 ? readErrno : EIO;
  return !failed;
}

// 1-based line and byte column of offset; lines end at line feeds.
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

// Prints the verdict on one file; true when the file is a request the
// module would send.
bool CheckFile(const char* path) {
  std::string text;
  if (!ReadFile(path, &text)) {
    printf("%s: error cannot read the file: %s\n", path, strerror(errno));
    return false;
  }
  // The parser measures texts and offsets in 32 bits.
  if (text.size() >= UINT32_MAX - 1) {
    printf("%s: error the file is too large for a request (%zu bytes)\n", path, text.size());
    return false;
  }
  size_t line, column;
  size_t zero = text.find('\0');
  if (zero != std::string::npos) {
    LineAndColumn(text, zero, &line, &column);
    printf("%s: error zero byte at byte %zu (line %zu, column %zu): a request ends at its first "
           "zero byte\n",
           path, zero, line, column);
    return false;
  }
  XmlDocument document;
  if (document.ParseText(text.c_str())) {
    printf("%s: ok\n", path);
    return true;
  }
  LineAndColumn(text, document.textOffset, &line, &column);
  printf("%s: error %u %s at byte %u (line %zu, column %zu)\n", path,
         static_cast<unsigned>(document.lastError), document.GetErrorText(),
         static_cast<unsigned>(document.textOffset), line, column);
  return false;
}

int Check(int fileCount, char** files) {
  if (fileCount == 0) {
    PrintUsage();
    return kExitUsage;
  }
  bool allOk = true;
  for (int i = 0; i < fileCount; ++i) allOk = CheckFile(files[i]) && allOk;
  return allOk ? kExitOk : kExitRefused;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage();
    return kExitUsage;
  }
  if (strcmp(argv[1], "check") == 0) return Check(argc - 2, argv + 2);
  fprintf(stderr, "kestro: unknown command \"%s\"\n", argv[1]);
  PrintUsage();
  return kExitUsage;
}
