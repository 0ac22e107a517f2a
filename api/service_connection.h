// ServiceConnection: the one session of this process with the management
// library. It is opened lazily by the first request that needs it and closed
// by Uninit or at module unload.
//
// The lock is what makes it shareable: opening and closing take it
// exclusively, and a request holds it shared from reading the handle until the
// library's call returns, so no request ever hands the library a handle that
// is being closed, and Uninit waits for the requests in flight.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "api/kestro_api.h"
#include "platform/qxapi.h"

// Shared/exclusive lock that lets a waiting exclusive holder in first: once
// Uninit waits, new requests queue behind it, so a steady stream of requests
// cannot keep it out. (std::shared_mutex makes no such promise and on glibc
// lets readers in ahead.) The lower-case names are the ones std::unique_lock
// and std::shared_lock call.
struct SessionLock {
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t sharedHolders = 0;
  uint32_t exclusiveWaiting = 0;
  bool exclusiveHeld = false;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
};

struct ServiceConnection {
  QxHandle sessionHandle;  // 0 while no session is open
  char sessionName[17];
  uint32_t connected;
  // Number in the last generated session name. A new name's number is the
  // tick count, or one more than the last when the count has not passed it,
  // so no name of this process repeats (short of the count wrapping).
  uint32_t lastSessionNumber;
  bool named;
  SessionLock lock;

  ServiceConnection();
  ~ServiceConnection();
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  // Opens the session under name, or under a fresh "QXAPI_%08X" name when
  // name is null. Returns the library's code; 0 when a session is open. The
  // caller holds the lock exclusively.
  ResultCode Connect(const char* name);
  // 0 when a session is open or has just been opened, else Connect's code.
  // The caller holds the lock exclusively.
  ResultCode EnsureConnected();
  // Takes the lock exclusively, so it waits for the requests in flight.
  void Disconnect();
  bool IsConnected() const { return connected != 0; }
  QxHandle GetSessionHandle() const { return sessionHandle; }

  // Runs action(handle) on the open session, opening it first when needed,
  // and returns the action's result. When the session cannot be opened the
  // action does not run, *connectFailed is set and Connect's code returned.
  template <typename Action>
  ResultCode RunOnSession(Action action, bool* connectFailed);
};

// The process-wide connection.
ServiceConnection& TheServiceConnection();

template <typename Action>
ResultCode ServiceConnection::RunOnSession(Action action, bool* connectFailed) {
  *connectFailed = false;
  {
    std::shared_lock<SessionLock> shared(lock);
    if (IsConnected()) return action(sessionHandle);
  }
  // Only the requests that found no session get here; the one that opens it
  // and any that queued behind it run their action under the exclusive lock
  // rather than let an Uninit slip in between open and use.
  std::unique_lock<SessionLock> exclusive(lock);
  ResultCode result = EnsureConnected();
  if (result != 0) {
    *connectFailed = true;
    return result;
  }
  return action(sessionHandle);
}
