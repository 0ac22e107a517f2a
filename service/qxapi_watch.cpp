// libqxapi.so's watch entry points (platform/qxwatch.h): the table of this
// process's open watches. A watch is shared between the table and a call in
// progress, so that closing it from one thread while another reads it ends
// the reading first and frees the watch after.
#include "platform/qxwatch.h"

#include <map>
#include <memory>
#include <mutex>

#include "service/answer.h"
#include "service/watch.h"

using kestro::detail::Watch;

namespace {

struct WatchTable {
  std::mutex mutex;
  std::map<QxWatch, std::shared_ptr<Watch>> open;
  QxWatch lastHandle = 0;

  std::shared_ptr<Watch> Find(QxWatch handle) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = open.find(handle);
    return found == open.end() ? nullptr : found->second;
  }
};

WatchTable watches;

}  // namespace

uint32_t QX_OpenWatch(QxHandle sessionHandle, const char* const* paths, uint32_t pathCount, uint32_t flags,
                      QxWatch* watch) {
  if (watch == nullptr || (paths == nullptr && pathCount != 0)) return QxResultInvalidArgument;
  return Answered([&]() -> uint32_t {
    if (!kestro::detail::IsSessionOpen(sessionHandle)) return QxResultSessionNotOpen;
    auto made = std::make_shared<Watch>();
    uint32_t result = made->Open(paths, pathCount, flags);
    if (result != 0) {
      made->Close();
      return result;
    }
    std::lock_guard<std::mutex> guard(watches.mutex);
    // Handles are never 0 and never reused while the counter has not wrapped.
    QxWatch handle = watches.lastHandle;
    do handle++;
    while (handle == 0 || watches.open.count(handle) != 0);
    try {
      watches.open.emplace(handle, made);
    } catch (...) {
      made->Close();
      throw;
    }
    watches.lastHandle = handle;
    *watch = handle;
    return QxResultOk;
  });
}

uint32_t QX_GetWatchDescriptor(QxWatch watch, intptr_t* descriptor) {
  if (descriptor == nullptr) return QxResultInvalidArgument;
  return Answered([&]() -> uint32_t {
    std::shared_ptr<Watch> found = watches.Find(watch);
    if (found == nullptr) return QxResultWatchNotOpen;
    return found->Descriptor(descriptor);
  });
}

uint32_t QX_ReadWatch(QxWatch watch, char* document, uint32_t* documentLength) {
  if (document == nullptr || documentLength == nullptr || *documentLength == 0) return QxResultInvalidArgument;
  return Answered([&]() -> uint32_t {
    std::shared_ptr<Watch> found = watches.Find(watch);
    if (found == nullptr) return QxResultWatchNotOpen;
    AnswerTarget target = {document, documentLength, nullptr};
    return found->Read(target);
  });
}

uint32_t QX_SeekWatch(QxWatch watch, uint64_t sequence) {
  return Answered([&]() -> uint32_t {
    std::shared_ptr<Watch> found = watches.Find(watch);
    if (found == nullptr) return QxResultWatchNotOpen;
    found->Seek(sequence);
    return QxResultOk;
  });
}

uint32_t QX_CloseWatch(QxWatch watch) {
  std::shared_ptr<Watch> found;
  {
    std::lock_guard<std::mutex> guard(watches.mutex);
    auto at = watches.open.find(watch);
    if (at == watches.open.end()) return QxResultWatchNotOpen;
    found = std::move(at->second);
    watches.open.erase(at);
  }
  std::lock_guard<std::mutex> guard(found->mutex);
  found->Close();
  return QxResultOk;
}
