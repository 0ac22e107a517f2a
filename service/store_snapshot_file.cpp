// The store snapshot's file (store_snapshot_file.h). A Get looks at the
// store file and the journal first (one stat each) and at the snapshot
// only when they are still the files it was made from: as an identity
// changes with every write, and never comes back, two identities found
// unchanged mean the store held at the first look what the snapshot holds.
// The snapshot is read in small pieces at offsets, never mapped: a file
// cut short under a reader gives short reads, not a signal.
//
// The calls on these files are neither counted nor failed by the test seam
// of store_file.h: they are no step of a Set, and a failure here changes
// nothing but the time the next Get takes.
#include "service/store_snapshot_file.h"

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

#include "service/direct_answer.h"
#include "service/store_freshness.h"
#include "service/store_snapshot.h"

namespace {

std::atomic<uint64_t> minimumBytes{kSnapshotMinimumBytes};

bool ReadFromFile(void* context, uint64_t offset, size_t count, char* into) {
  std::string bytes;
  if (static_cast<StoreFileReader*>(context)->ReadAt(offset, count, &bytes) != 0 || bytes.size() != count)
    return false;
  memcpy(into, bytes.data(), count);
  return true;
}

// The snapshot at path, opened and its header read: false when there is
// none this user may trust, or it is not a whole snapshot.
bool OpenSnapshot(const std::string& path, StoreFileReader* reader, StoreSnapshotView* view) {
  StoreFileIdentity identity{};
  FileCheck check;
  if (reader->Open(path, FileRoleJournal, &identity, &check) != 0 || check.facts.othersMayRead) return false;
  return view->Open(SnapshotSource{reader, identity.size, ReadFromFile});
}

bool Racy(const StoreFileIdentity& identity, int64_t readAt) {
  StoreFreshness freshness;
  freshness.Noted(identity, readAt, 0);
  return freshness.racy;
}

}  // namespace

std::string StoreSnapshotPath(const std::string& target) { return target + ".snapshot"; }

namespace {

// The snapshot beside target, when it was made from the store file and the
// journal as they are now.
bool OpenCurrentSnapshot(const std::string& target, const std::string& journalPath, StoreFileReader* reader,
                         StoreSnapshotView* view) {
  StoreFileIdentity store{};
  StoreFileIdentity journal{};
  if (StatStoreFile(target, &store) != 0 || !store.exists) return false;
  if (StatStoreFile(journalPath, &journal) != 0) return false;
  if (!OpenSnapshot(StoreSnapshotPath(target), reader, view)) return false;
  return view->storeFile == store && view->journalFile == journal;
}

}  // namespace

bool StoreSnapshotCurrent(const std::string& target, const std::string& journalPath) {
  StoreFileFaultsPaused paused;
  StoreFileReader reader;
  StoreSnapshotView view;
  return OpenCurrentSnapshot(target, journalPath, &reader, &view);
}

bool DescribesSchemaOnly(const XmlDocument& request) {
  if (request.root == nullptr || request.root->firstAttribute != nullptr || request.root->firstChild == nullptr)
    return false;
  for (const XmlNode* item = request.root->firstChild; item != nullptr; item = item->nextSibling) {
    if (strcmp(item->name, "characteristic-query") != 0 || item->firstChild != nullptr) return false;
    bool describe = false;
    for (const XmlAttribute* a = item->firstAttribute; a != nullptr; a = a->next) {
      if (strcmp(a->name, "describe") == 0) describe = strcmp(a->value, "true") == 0;
      else if (strcmp(a->name, "type") != 0 && strcmp(a->name, "recursive") != 0) return false;
    }
    if (!describe) return false;
  }
  return true;
}

// Memory running out on the way is no snapshot, never a failed request.
bool AnswerFromStoreSnapshot(const std::string& target, const std::string& journalPath, const char* text,
                             std::string* answer, bool* damaged) {
  try {
    StoreFileFaultsPaused paused;
    StoreFileReader reader;
    StoreSnapshotView view;
    if (!OpenCurrentSnapshot(target, journalPath, &reader, &view)) return false;
    SnapshotLookup lookup;
    lookup.view = &view;
    bool answered = AnswerDirectlyFrom(text, lookup.AsLookup(), answer);
    if (lookup.damaged) *damaged = true;
    return answered;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

void KeepStoreSnapshot(const std::string& target, const XmlDocument& store, const StoreFileIdentity& storeFile,
                       const StoreFileIdentity& journalFile, int64_t readAt, bool rebuild) {
  if (!storeFile.exists || storeFile.size < minimumBytes.load()) return;
  // Without a change time an edit in place that puts the modification time
  // back would leave the identity as it was (where the system gives none).
  if (storeFile.changedNs == 0 || (journalFile.exists && journalFile.changedNs == 0)) return;
  if (Racy(storeFile, readAt) || Racy(journalFile, readAt)) return;
  try {
    StoreFileFaultsPaused paused;
    std::string path = StoreSnapshotPath(target);
    if (!rebuild) {
      StoreFileReader reader;
      StoreSnapshotView view;
      if (OpenSnapshot(path, &reader, &view) && view.storeFile == storeFile && view.journalFile == journalFile)
        return;
    }
    std::string bytes;
    if (!BuildStoreSnapshot(store, storeFile, journalFile, &bytes)) return;
    // A temporary of its own beside it, renamed over whatever is at the
    // name (a link or a file of another user included: the name is
    // replaced, not followed). Not flushed: a snapshot a crash leaves torn
    // or empty fails its size or checksums and is made again.
    StoreFileStep failed;
    ReplaceCacheFile(path, bytes.data(), bytes.size(), &failed);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

void QxTestSetSnapshotMinimumBytes(uint64_t bytes) { minimumBytes.store(bytes); }
