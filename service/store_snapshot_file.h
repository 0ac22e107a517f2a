// The store snapshot's file (store_snapshot.h) beside the store's target:
// TARGET.snapshot, mode 0600, trusted only as the journal is (a regular
// file of this user that no one else may read or write, no link, one name).
// A Get that finds it made from the store file and journal as they are now
// answers from it; a reading of the store makes it again when it is not.
// Neither ever fails a request: a snapshot that cannot be read or written
// is no snapshot, and the store is read as always.
#pragma once

#include <cstdint>
#include <string>

#include "service/store_file.h"
#include "xml/document.h"

std::string StoreSnapshotPath(const std::string& target);

// True with *answer set when the request text has the direct answer's shape
// (direct_answer.h) and the snapshot beside target, made from the files
// target and journalPath as they are now, holds every setting it names.
// *damaged is set when a record it found does not check out.
bool AnswerFromStoreSnapshot(const std::string& target, const std::string& journalPath, const char* text,
                             std::string* answer, bool* damaged);

// The snapshot beside target was made from the files target and journalPath
// as they are now: the store reads cleanly, with no damage in the journal
// and nothing to catch up with.
bool StoreSnapshotCurrent(const std::string& target, const std::string& journalPath);

// A Get whose every item is a top-level <characteristic-query
// describe="true"> (with type and recursive or not): the schema's
// description, which the walk answers from the schema alone.
bool DescribesSchemaOnly(const XmlDocument& request);

// After store was read (at wall-clock time readAt, before the files were)
// from the store file and journal of these identities: makes the snapshot
// beside target, unless one made from them is there already (and rebuild is
// false), the store file is smaller than kSnapshotMinimumBytes, the system
// gives no change times (Windows), or either file was modified within its
// time-stamp tick of readAt (a second change in that tick would leave the
// identity as it is). Call with the lock held.
void KeepStoreSnapshot(const std::string& target, const XmlDocument& store, const StoreFileIdentity& storeFile,
                       const StoreFileIdentity& journalFile, int64_t readAt, bool rebuild);

// A store this small is read about as fast as a snapshot would be.
constexpr uint64_t kSnapshotMinimumBytes = 16 * 1024;

#ifdef __cplusplus
extern "C" {
#endif
// Test support (qxapi_testing only): the least store size that gets a
// snapshot, in place of kSnapshotMinimumBytes (the default), so that small
// stores can show the snapshot at work.
void QxTestSetSnapshotMinimumBytes(uint64_t bytes);
#ifdef __cplusplus
}
#endif
