// The program as a watcher of the store: the calls of platform/qxwatch.h in
// a session of the program's own, and the reading of their documents.
#include "tools/watch_client.h"

#include <errno.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include "xml/document.h"

// Opens a watch in a session of its own, waits on its descriptor, reads its pending documents and
// turns their XML into a flat list of paths. Open comes first and fills the handles that Next,
// Wait and Close share; a caller drains Next until it reports idle, then sleeps in Wait.
// ReadWatchDocument needs no open watch, only the text Next delivered.
uint32_t WatchClient::Open(const std::vector<std::string>& paths, uint32_t flags, const char* sessionName) {
  QX_Init(nullptr, 0);
  uint32_t result = QX_ConnectA(&session, sessionName, 0);
  if (result != 0) {
    session = 0;
    return result;
  }
  std::vector<const char*> texts;
  for (const std::string& path : paths) texts.push_back(path.c_str());
  result = QX_OpenWatch(session, texts.data(), static_cast<uint32_t>(texts.size()), flags, &watch);
  intptr_t handle = -1;
  if (result == 0) result = QX_GetWatchDescriptor(watch, &handle);
  if (result != 0) {
    // Also right for a half-finished Open: Close skips a watch that is still 0 and ends the
    // session.
    Close();
    return result;
  }
  descriptor = handle;
  return 0;
}

int WatchClient::Wait(int timeoutMs) const {
#ifdef _WIN32
  DWORD waited = WaitForSingleObject(reinterpret_cast<HANDLE>(descriptor),
                                     timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  if (waited == WAIT_OBJECT_0) return 1;
  if (waited == WAIT_TIMEOUT) return 0;
  errno = EIO;
  return -1;
#else
  pollfd watched = {static_cast<int>(descriptor), POLLIN, 0};
  int ready = poll(&watched, 1, timeoutMs);
  // poll gives a count, 0 or -1; only the count is folded to 1, so errno still tells EINTR from a
  // real failure.
  return ready > 0 ? 1 : ready;
#endif
}

namespace {
volatile int* stopFlag = nullptr;
void OnStop(int) { *stopFlag = 1; }
}  // namespace

void CatchStopSignals(volatile int* flag) {
  // Set before the handlers are installed, because OnStop writes through the pointer without
  // testing it.
  stopFlag = flag;
#ifdef _WIN32
  signal(SIGINT, OnStop);
  signal(SIGTERM, OnStop);
#else
  struct sigaction action {};
  action.sa_handler = OnStop;  // no SA_RESTART: a wait ends
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
#endif
}

uint32_t WatchClient::Next(std::string* document) {
  // The string doubles as the read buffer, so one shortened by the last document is grown again.
  // After a nonzero result it holds buffer bytes, not a document.
  if (document->size() < 4096) document->resize(4096);
  for (;;) {
    uint32_t length = static_cast<uint32_t>(document->size());
    uint32_t result = QX_ReadWatch(watch, &(*document)[0], &length);
    if (result == QxResultAnswerTooSmall) {
      document->resize(length);
      continue;
    }
    // The length counts the terminating null: 101 becomes 100 characters. The test for 0 keeps the
    // subtraction from wrapping.
    if (result == 0) document->resize(length > 0 ? length - 1 : 0);
    return result;
  }
}

void WatchClient::Close() {
  if (watch != 0) QX_CloseWatch(watch);
  if (session != 0) QX_Disconnect(session);
  // Zeroed handles make a second Close do nothing.
  watch = 0;
  session = 0;
  descriptor = -1;
}

namespace {

const char* Attribute(const XmlNode* node, const char* name) {
  for (const XmlAttribute* attribute = node->firstAttribute; attribute != nullptr; attribute = attribute->next)
    if (strcmp(attribute->name, name) == 0) return attribute->value;
  return nullptr;
}

void Collect(const XmlNode* node, const std::string& prefix, WatchDocument* document) {
  for (const XmlNode* child = node->firstChild; child != nullptr; child = child->nextSibling) {
    const char* type = Attribute(child, "type");
    const char* name = Attribute(child, "name");
    WatchEntry entry;
    if (strcmp(child->name, "characteristic") == 0 && type != nullptr) {
      // Each group lengthens the prefix: parm "Port" inside characteristic "Net" becomes
      // "Net/Port". A group without a type is skipped with all it contains.
      Collect(child, prefix + type + "/", document);
      continue;
    } else if (strcmp(child->name, "nocharacteristic") == 0 && type != nullptr) {
      entry.path = prefix + type + "/";
      entry.removed = true;
    } else if (strcmp(child->name, "noparm") == 0 && name != nullptr) {
      entry.path = prefix + name;
      entry.removed = true;
    } else if (strcmp(child->name, "parm") == 0 && name != nullptr) {
      entry.path = prefix + name;
      const char* value = Attribute(child, "value");
      // Only a missing value attribute marks a secret; value="" is an ordinary empty value.
      entry.secret = value == nullptr;
      if (value != nullptr) entry.value = value;
    } else {
      continue;
    }
    document->entries.push_back(std::move(entry));
  }
}

}  // namespace

bool ReadWatchDocument(const std::string& text, WatchDocument* document) {
  XmlDocument parsed;
  parsed.options = ParseCharacterReferences;
  if (!parsed.ParseText(text.c_str()) || strcmp(parsed.root->name, "wap-provisioningdoc") != 0) return false;
  const char* sequence = Attribute(parsed.root, "sequence");
  if (sequence == nullptr) return false;
  document->sequence = strtoull(sequence, nullptr, 10);
  const char* behind = Attribute(parsed.root, "fell-behind");
  document->fellBehind = behind != nullptr && strcmp(behind, "true") == 0;
  // Drops entries of an earlier use. Every false return comes before the first write, so a refused
  // text leaves *document as it was.
  document->entries.clear();
  Collect(parsed.root, "", document);
  return true;
}
