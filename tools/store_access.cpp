// --store and the store's failures. The service says which file failed and
// why in the desc of its answer, in one of the forms
//   MESSAGE: PATH: TEXT at line L, column C      (a store that does not parse)
//   MESSAGE: PATH: the root element is <x>, ...  (nor does this one)
//   MESSAGE: PATH.journal: record N: ...         (a damaged journal record)
//   MESSAGE: ACTION PATH: REASON                 (reading, making the folder of, ...)
// and the program reads the store file again itself to show the line with a
// caret, as check does for a request.
#include "tools/store_access.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "platform/qxapi.h"
#include "tools/diagnosis.h"
#include "tools/service_client.h"

const OptionRule kStoreOption = {"--store", true};

bool ChooseStore(const Verb& verb, const CommandLine& line, int* status) {
  const std::string* store = line.Value("--store");
  if (store == nullptr) return true;
  if (store->empty()) {
    *status = UsageError(verb, "--store needs the name of the store file");
    return false;
  }
#ifdef _WIN32
  bool set = _putenv_s("KESTRO_STORE", store->c_str()) == 0;
#else
  bool set = setenv("KESTRO_STORE", store->c_str(), 1) == 0;
#endif
  if (!set) {
    Complain(verb, "--store %s: %s", OneLine(store->c_str()).c_str(), strerror(errno));
    *status = ExitFailed;
    return false;
  }
  return true;
}

namespace {

// The reason to give for a path that was not read: the service says "Is a
// directory" for anything that is not a regular file.
std::string KindReason(const std::string& path, const std::string& reason) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))
    return reason;
#ifndef _WIN32
  if (S_ISCHR(status.st_mode)) return "it is a character device, not a regular file";
  if (S_ISBLK(status.st_mode)) return "it is a block device, not a regular file";
  if (S_ISFIFO(status.st_mode)) return "it is a named pipe, not a regular file";
  if (S_ISSOCK(status.st_mode)) return "it is a socket, not a regular file";
#endif
  return "it is not a regular file";
}

// Where the root element's start tag begins: after the declaration,
// processing instructions and comments.
size_t RootOffset(const std::string& text) {
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string::npos) {
    if (text.compare(at, 4, "<!--") == 0) {
      size_t end = text.find("-->", at + 4);
      at = end == std::string::npos ? text.size() : end + 3;
    } else if (text.compare(at, 2, "<?") == 0) {
      size_t end = text.find("?>", at + 2);
      at = end == std::string::npos ? text.size() : end + 2;
    } else {
      return at;
    }
  }
  return 0;
}

// The offset of the first "at line L, column C" in text at or after *from
// in the file's text, with *from moved past it; false when there is none.
bool FindPlace(const std::string& detail, size_t* from, const std::string& text, size_t* offset) {
  size_t at = detail.find(" at line ", *from);
  unsigned long line = 0, column = 0;
  if (at == std::string::npos ||
      sscanf(detail.c_str() + at, " at line %lu, column %lu", &line, &column) != 2 || line == 0 ||
      column == 0)
    return false;
  *from = at + 9;
  size_t start = 0;
  for (unsigned long n = 1; n < line; ++n) {
    start = text.find('\n', start);
    if (start == std::string::npos) return false;
    ++start;
  }
  *offset = start + column - 1;
  return *offset <= text.size();
}

void PrintAt(const std::string& path, const std::string& text, size_t offset, const char* kind,
             const std::string& message) {
  size_t line, column;
  LineAndColumn(text, offset, &line, &column);
  fflush(stdout);
  if (strcmp(kind, "note") == 0) {
    fprintf(stderr, "note: %s:%zu:%zu: %s\n%s", path.c_str(), line, column, message.c_str(),
            CaretLines(text, offset).c_str());
  } else {
    fprintf(stderr, "%s:%zu:%zu: %s: %s\n%s", path.c_str(), line, column, kind, message.c_str(),
            CaretLines(text, offset).c_str());
  }
}

// The store file does not parse, or holds what a store may not: the
// parser's account of it, read afresh, or the service's, placed in the file.
void ReportMalformed(const Verb& verb, const std::string& path, const std::string& rest) {
  std::string text, reason;
  XmlDocument document;
  Diagnosis diagnosis;
  if (!ReadInput(path.c_str(), &text, &reason)) {
    PrintFileError(path, QX_GetResultMessage(QxResultStoreMalformed) + std::string(": ") + rest);
  } else if (!Diagnose(text, &document, &diagnosis)) {
    PrintDiagnosis(path, text, diagnosis);
    Complain(verb,
             "the settings store does not parse and is left as it is: mend it (kestro check %s "
             "shows the fault) or put back the factory defaults (kestro reset)",
             OneLine(path.c_str()).c_str());
    return;
  } else {
    // It parses: the fault is the service's to name (a group twice, the
    // wrong root element), at the place it names or at the root's start tag.
    size_t from = 0, offset = 0, first = 0;
    if (!FindPlace(rest, &from, text, &offset)) offset = RootOffset(text);
    PrintAt(path, text, offset, "error", OneLine(rest.c_str()));
    if (rest.find("repeats the one at line") != std::string::npos && FindPlace(rest, &from, text, &first))
      PrintAt(path, text, first, "note", "the one it repeats");
  }
  Complain(verb,
           "the settings store is left as it is: mend it, or put back the factory defaults "
           "(kestro reset)");
}

}  // namespace

bool ReportStoreFailure(const Verb& verb, uint32_t result, const std::string& desc) {
  bool writing = result == QxResultStoreWriteFailed || result == QxResultStoreFlushFailed ||
                 result == QxResultStoreRenameFailed;
  if (result != QxResultStoreMalformed && result != QxResultStoreReadFailed &&
      result != QxResultStoreFolderFailed && result != QxResultStoreLockFailed && !writing)
    return false;
  const char* message = QX_GetResultMessage(result);
  std::string prefix = std::string(message) + ": ";
  if (desc.compare(0, prefix.size(), prefix) != 0) return false;
  std::string detail = desc.substr(prefix.size());

  if (result == QxResultStoreMalformed) {
    // PATH: REST, where PATH is the first prefix that names a file.
    for (size_t colon = detail.find(": "); colon != std::string::npos; colon = detail.find(": ", colon + 1)) {
      std::string path = detail.substr(0, colon);
      if (!IsRegularFile(path)) continue;
      std::string rest = detail.substr(colon + 2);
      if (rest.compare(0, 7, "record ") == 0) {
        PrintFileError(path, std::string(message) + ": the journal beside it is damaged: " + OneLine(rest.c_str()));
        Complain(verb,
                 "the journal %s is damaged: see what kestro repair says of it, or put back the "
                 "factory defaults (kestro reset)",
                 OneLine(path.c_str()).c_str());
      } else {
        ReportMalformed(verb, path, rest);
      }
      return true;
    }
    return false;
  }
  // ACTION PATH: REASON; strerror's texts hold no ": ".
  static const char* const kActions[] = {"reading ", "writing ", "making the folder of ",
                                         "opening the lock file of ", "locking "};
  for (const char* action : kActions) {
    size_t length = strlen(action);
    size_t colon = detail.rfind(": ");
    if (detail.compare(0, length, action) != 0 || colon == std::string::npos || colon < length) continue;
    std::string path = detail.substr(length, colon - length);
    std::string reason = KindReason(path, detail.substr(colon + 2));
    PrintFileError(path, std::string(message) + ": " + reason);
    // A store that cannot be written has a reason of its own (a full disk);
    // one that cannot be reached at all may be the wrong file.
    if (!writing) Complain(verb, "another store can be named with --store FILE or KESTRO_STORE");
    return true;
  }
  return false;
}

// The failure of a whole request, in one account: the store's own failure
// by its file, or the code in words with the answer's description, then
// each failing element of the answer; and the exit status it gives.
int ReportRequestFailure(const Verb& verb, const std::string& where, uint32_t result, const std::string& answer,
                         bool elementsSuffice) {
  std::string desc;
  bool whole = WholeError(answer, &desc);
  if (whole && ReportStoreFailure(verb, result, desc)) return ExitStatusFor(result);
  // For a request built from paths, the failing elements by their paths
  // say it all.
  if (elementsSuffice && IsPartFailure(result) && ReportAnswerErrors(verb, answer) > 0)
    return ExitStatusFor(result);
  std::string text = DescribeResult(result, whole ? desc : std::string());
  if (where.empty()) {
    Complain(verb, "%s", text.c_str());
  } else {
    Complain(verb, "%s: %s", OneLine(where.c_str()).c_str(), text.c_str());
  }
  ReportAnswerErrors(verb, answer);
  return ExitStatusFor(result);
}
