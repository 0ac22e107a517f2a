// The process-wide session with the management library: naming, opening and
// closing it. A failed open leaves nothing behind, so the next request simply
// tries again.
#include "api/service_connection.h"

#include <cstdio>
#include <cstring>

#include "platform/tick_count.h"

namespace {

// What this module tells the library about itself before each connect; its
// length is passed without the terminator.
constexpr char kInitText[] = "KestroApi";

// Constructed when the module is loaded, before any export can run; its
// destructor closes a session still open when the module is unloaded.
ServiceConnection theConnection;

}  // namespace

void SessionLock::lock() {
  std::unique_lock<std::mutex> guard(mutex);
  exclusiveWaiting++;
  changed.wait(guard, [this] { return !exclusiveHeld && sharedHolders == 0; });
  exclusiveWaiting--;
  exclusiveHeld = true;
}

void SessionLock::unlock() {
  std::lock_guard<std::mutex> guard(mutex);
  exclusiveHeld = false;
  changed.notify_all();
}

void SessionLock::lock_shared() {
  std::unique_lock<std::mutex> guard(mutex);
  changed.wait(guard, [this] { return !exclusiveHeld && exclusiveWaiting == 0; });
  sharedHolders++;
}

void SessionLock::unlock_shared() {
  std::lock_guard<std::mutex> guard(mutex);
  if (--sharedHolders == 0 && exclusiveWaiting != 0) changed.notify_all();
}

ServiceConnection::ServiceConnection()
    : sessionHandle(0), sessionName{}, connected(0), lastSessionNumber(0), named(false) {}

ServiceConnection::~ServiceConnection() { Disconnect(); }

ResultCode ServiceConnection::Connect(const char* name) {
  if (sessionHandle != 0) return 0;
  if (name == nullptr) {
    // The tick count unless it has not moved past the last name's number
    // (sessions opened within one millisecond): then one more than that, so
    // names never repeat while the count runs behind.
    uint32_t number = GetTickCount();
    if (named && static_cast<int32_t>(number - lastSessionNumber) <= 0) number = lastSessionNumber + 1;
    lastSessionNumber = number;
    named = true;
    snprintf(sessionName, sizeof sessionName, "QXAPI_%08X", static_cast<unsigned>(number));
  } else {
    strncpy(sessionName, name, sizeof sessionName - 1);
    sessionName[sizeof sessionName - 1] = '\0';
  }
  QX_Init(kInitText, static_cast<uint32_t>(sizeof kInitText - 1));
  // The library may write the handle and still fail; only a success may
  // leave a handle behind for later requests.
  QxHandle handle = 0;
  ResultCode result = QX_ConnectA(&handle, sessionName, 0);
  if (result != 0) return result;
  sessionHandle = handle;
  connected = 1;
  return 0;
}

ResultCode ServiceConnection::EnsureConnected() {
  if (IsConnected()) return 0;
  return Connect(nullptr);
}

void ServiceConnection::Disconnect() {
  std::unique_lock<SessionLock> exclusive(lock);
  if (sessionHandle == 0) return;
  QX_Disconnect(sessionHandle);
  sessionHandle = 0;
  connected = 0;
}

ServiceConnection& TheServiceConnection() { return theConnection; }
