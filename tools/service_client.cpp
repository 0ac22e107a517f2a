// Requests through libkestroapi.so's narrow functions (and the reset, which
// only libqxapi.so offers), and the words for
// what comes back: the service's result codes (platform/qxapi.h), the
// module's own three (api/kestro_api.h), and the error elements an answer
// carries in place of what failed. A request that waits a second for the
// store's lock says so once on standard error, naming the holder.
#include "tools/service_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

#include "api/kestro_api.h"
#include "platform/qxapi.h"
#include "tools/settings_path.h"
#include "xml/cursor.h"
#include "xml/document.h"

namespace {

// Large enough for a group's answer at once; the whole store may need the
// retry.
constexpr uint32_t kFirstAnswerCapacity = 4096;

// The module's own codes, which the service's table does not hold.
struct ModuleResult {
  uint32_t code;
  const char* name;
  const char* message;
};
const ModuleResult kModuleResults[] = {
    {ResultInvalidArgument, "ResultInvalidArgument",
     "A required pointer is null, or the answer length is 0"},
    {ResultRequestFailed, "ResultRequestFailed",
     "The request is not well-formed XML, or the session could not be opened"},
    {ResultBufferTooSmall, "ResultBufferTooSmall", "The answer does not fit the buffer"},
};

template <typename Call>
uint32_t WithRetry(Call call, std::string* answer) {
  std::vector<char> buffer(kFirstAnswerCapacity, '\0');
  uint32_t length = static_cast<uint32_t>(buffer.size());
  uint32_t result = call(buffer.data(), &length);
  if (result == QxResultAnswerTooSmall && length > buffer.size()) {
    buffer.assign(length, '\0');
    length = static_cast<uint32_t>(buffer.size());
    result = call(buffer.data(), &length);
  }
  // The answer is zero-terminated within the buffer, or absent.
  buffer.back() = '\0';
  answer->assign(buffer.data());
  return result;
}

// Once per run, before the first request: what the service says of the
// store that no request refuses (a store others can read).
void WarnAboutTheStore() {
  static bool warned = false;
  if (warned) return;
  warned = true;
  std::vector<char> text(4096, '\0');
  uint32_t length = static_cast<uint32_t>(text.size());
  if (QX_GetStoreNotice(text.data(), &length) == QxResultOk && text[0] != '\0')
    fprintf(stderr, "kestro: warning: %s\n", text.data());
}

#ifndef _WIN32
// The lock file the service takes: beside the store's target, as
// ResolveStorePath and the link following of service/store_file_posix.cpp
// find it (--store has already become KESTRO_STORE).
std::string LockFilePath() {
  std::string path;
  for (const char* name : {"KESTRO_STORE", "QXAPI_STORE"}) {
    const char* value = getenv(name);
    if (path.empty() && value != nullptr && value[0] != '\0') path = value;
  }
  if (path.empty()) {
    const char* stateHome = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    if (stateHome != nullptr && stateHome[0] == '/')
      path = std::string(stateHome) + "/kestro/settings.xml";
    else if (home != nullptr && home[0] != '\0')
      path = std::string(home) + "/.local/state/kestro/settings.xml";
    else
      return std::string();
  }
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) path = resolved;
  return path + ".lock";
}

// The exclusive holder named at bytes 8-11 of the lock file's page; 0 when
// the file is missing or odd, names no one, names this process, or names
// one that has ended. Never waits: a FIFO planted there opens at once.
uint32_t LockHolder() {
  std::string path = LockFilePath();
  if (path.empty()) return 0;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat status;
  uint32_t pid = 0;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      pread(fd, &pid, sizeof pid, 8) != static_cast<ssize_t>(sizeof pid))
    pid = 0;
  close(fd);
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX) || static_cast<pid_t>(pid) == getpid()) return 0;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return 0;
  return pid;
}

// Runs call; a watch beside it, woken when the call returns, tells after a
// second that the program is waiting, once in the run.
template <typename Call>
uint32_t Watched(Call call) {
  static bool told = false;  // read and written by the watch only, one at a time
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  std::thread watch([&] {
    std::unique_lock<std::mutex> hold(mutex);
    if (returned.wait_for(hold, std::chrono::seconds(1), [&] { return done; }) || told) return;
    told = true;
    uint32_t holder = LockHolder();
    if (holder != 0)
      fprintf(stderr, "kestro: waiting for the settings store's lock, held by process %u\n",
              static_cast<unsigned>(holder));
    else
      fprintf(stderr, "kestro: waiting for the settings store's lock\n");
  });
  uint32_t result = call();
  {
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
  }
  returned.notify_one();
  watch.join();
  return result;
}
#else
// No watch on Windows: the call as it is.
template <typename Call>
uint32_t Watched(Call call) {
  return call();
}
#endif

}  // namespace

uint32_t SendRequest(RequestAction action, const std::string& request, uint32_t flags,
                     std::string* answer) {
  WarnAboutTheStore();
  return Watched([&] {
    return WithRetry(
        [&](char* buffer, uint32_t* length) {
          return action == ActionGet ? KestroGetA(request.c_str(), buffer, length, flags)
                                     : KestroSetA(request.c_str(), buffer, length, flags);
        },
        answer);
  });
}

uint32_t SendConfig(const std::string& configIn, const std::string& configOut, uint32_t flags,
                    std::string* answer) {
  WarnAboutTheStore();
  return Watched([&] {
    return WithRetry(
        [&](char* buffer, uint32_t* length) {
          return KestroConfigFromFileA(configIn.c_str(), configOut.c_str(), buffer, length, flags);
        },
        answer);
  });
}

void CloseSession() { Uninit(); }

uint32_t ResetStore() {
  static const char kInit[] = "kestro";
  QX_Init(kInit, sizeof kInit - 1);
  QxHandle session = 0;
  uint32_t result = QX_ConnectA(&session, "kestro-reset", 0);
  if (result != 0) return result;
  result = Watched([&] { return QX_ResetStore(session); });
  QX_Disconnect(session);
  return result;
}

namespace {

// The fleet's own session, opened on its first request and kept: its Sets
// carry an origin, which belongs to a session, and its requests never
// share the module's session with another thread of the program.
uint32_t FleetSession(QxHandle* session) {
  static QxHandle opened = 0;
  if (opened == 0) {
    static const char kInit[] = "kestro";
    QX_Init(kInit, sizeof kInit - 1);
    uint32_t result = QX_ConnectA(&opened, "kestro-fleet", 0);
    if (result != 0) {
      opened = 0;
      return result;
    }
  }
  *session = opened;
  return 0;
}

}  // namespace

uint32_t SendFleetRequest(RequestAction action, const std::string& request, const std::string& requester,
                          const std::string& requestId, std::string* answer) {
  answer->clear();
  // The same check of the request as the module's, before the service sees it.
  {
    XmlDocument document;
    if (!document.ParseText(request.c_str())) return ResultRequestFailed;
  }
  QxHandle session = 0;
  uint32_t result = FleetSession(&session);
  if (result != 0) return result;
  if (action == ActionSet) {
    result = QX_SetRequestOrigin(session, requester.c_str(), requestId.c_str());
    if (result != 0) return result;
  }
  return Watched([&] {
    return WithRetry(
        [&](char* buffer, uint32_t* length) {
          return QX_DoActionA(session, nullptr, action == ActionSet ? "Set" : "Get", request.c_str(), buffer, length,
                              0, 0, 0);
        },
        answer);
  });
}

uint32_t RepairStore(uint32_t choice, std::string* answer) {
  static const char kInit[] = "kestro";
  QX_Init(kInit, sizeof kInit - 1);
  QxHandle session = 0;
  uint32_t result = QX_ConnectA(&session, "kestro-repair", 0);
  if (result != 0) return result;
  result = Watched([&] {
    return WithRetry(
        [&](char* buffer, uint32_t* length) { return QX_RepairStore(session, choice, buffer, length); }, answer);
  });
  QX_Disconnect(session);
  return result;
}

std::string DescribeResult(uint32_t result, const std::string& desc) {
  const char* name = QX_GetResultName(result);
  const char* message = QX_GetResultMessage(result);
  for (const ModuleResult& own : kModuleResults) {
    if (own.code == result) {
      name = own.name;
      message = own.message;
    }
  }
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(result));
  return std::string(name != nullptr ? name : "unknown result") + " " + hex + ": " +
         (desc.empty() ? std::string(message) : OneLine(desc.c_str()));
}

bool WholeError(const std::string& answer, std::string* desc) {
  XmlDocument document;
  if (answer.empty() || !document.ParseText(answer.c_str())) return false;
  for (const XmlNode* child = document.root->firstChild; child != nullptr; child = child->nextSibling) {
    if (strcmp(child->name, "error") != 0) continue;
    for (const XmlAttribute* a = child->firstAttribute; a != nullptr; a = a->next)
      if (strcmp(a->name, "desc") == 0) *desc = a->value;
    return true;
  }
  return false;
}

int ExitStatusFor(uint32_t result) {
  switch (result) {
    case QxResultOk:
      return ExitOk;
    case QxResultSessionNotOpen:
    case QxResultSessionNameInUse:
    case QxResultStorePathUnavailable:
    case QxResultStoreFolderFailed:
    case QxResultStoreMalformed:
    case QxResultStoreReadFailed:
    case QxResultStoreLockFailed:
    case QxResultStoreFileNotRegular:
    case QxResultStoreFileForeign:
    case QxResultStoreFileWritableByOthers:
    case QxResultStoreFileLinked:
    case QxResultStoreFolderShared:
    case QxResultStoreBusy:
      return ExitUnreachable;
    default:
      return ExitFailed;
  }
}

bool IsPartFailure(uint32_t result) { return result == QxResultPartFailed; }

int ReportAnswerErrors(const Verb& verb, const std::string& answer) {
  XmlDocument document;
  document.options = ParseCharacterReferences;
  if (answer.empty() || !document.ParseText(answer.c_str())) return 0;
  int count = 0;
  XmlCursor walker(&document);
  if (!walker.BeginWalk()) return 0;
  for (WalkStep step = WalkEnter; step != WalkDone; step = walker.WalkNext()) {
    if (step != WalkEnter) continue;
    const char* name = walker.GetName();
    // <error>, the whole request's failure, is told with the result code.
    if (strcmp(name, "parm-error") != 0 && strcmp(name, "characteristic-error") != 0) continue;
    ++count;
    const char* code = walker.GetAttributeValue("code");
    const char* desc = walker.GetAttributeValue("desc");
    std::string text = OneLine(desc != nullptr ? desc : "");
    uint32_t value = code != nullptr ? static_cast<uint32_t>(strtoul(code, nullptr, 16)) : 0;
    const char* codeName = QX_GetResultName(value);
    Complain(verb, "%s: %s %s: %s", SettingsPlace(walker.GetNode()).c_str(),
             codeName != nullptr ? codeName : "error", code != nullptr ? code : "?", text.c_str());
  }
  return count;
}

int ReportAnswerWarnings(const Verb& verb, const std::string& answer, std::vector<std::string>* seen) {
  XmlDocument document;
  document.options = ParseCharacterReferences;
  if (answer.empty() || !document.ParseText(answer.c_str()) || document.root == nullptr) return 0;
  int count = 0;
  // Warnings stand first among the root's children.
  for (const XmlNode* child = document.root->firstChild; child != nullptr; child = child->nextSibling) {
    if (strcmp(child->name, "warning") != 0) continue;
    const char* desc = nullptr;
    for (const XmlAttribute* a = child->firstAttribute; a != nullptr; a = a->next)
      if (strcmp(a->name, "desc") == 0) desc = a->value;
    std::string text = OneLine(desc != nullptr ? desc : "");
    if (seen != nullptr) {
      bool printed = false;
      for (const std::string& one : *seen) printed = printed || one == text;
      if (printed) continue;
      seen->push_back(text);
    }
    Complain(verb, "warning: %s", text.c_str());
    ++count;
  }
  return count;
}
