// SettingsStore: the cached store and the read-modify-write of a Set. The
// order of a Set is what keeps its promises: take the exclusive lock, bring
// the cache up to date, edit it, measure the answer, write the new file,
// raise the generation, and only then answer. Any failure on the way
// forgets the cache, so the next request reads the file that is really on
// disk, and a store that does not parse is never written.
#include "service/settings_store.h"

#include <cerrno>
#include <cstring>

#include "platform/qxapi.h"

namespace {

// Strings replaced by Sets stay in the document's string blocks until they
// are compacted; this many Sets between compactions keeps that bounded.
constexpr uint32_t kSetsPerCompaction = 256;

std::string SystemError(const char* what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + strerror(error);
}

// Line and column (from 1) of a byte offset in a text.
void LineAndColumn(const std::string& text, uint32_t offset, uint32_t* line, uint32_t* column) {
  *line = 1;
  *column = 1;
  for (uint32_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++*line;
      *column = 1;
    } else {
      ++*column;
    }
  }
}

SettingsStore theStore;

}  // namespace

SettingsStore& TheSettingsStore() { return theStore; }

// Finds the store's path and opens the lock file beside it; a new path
// (QXAPI_STORE changed) starts from nothing.
uint32_t SettingsStore::Prepare(std::string* detail) {
  std::string wanted;
  if (!ResolveStorePath(&wanted)) return QxResultStorePathUnavailable;
  if (wanted != path) {
    lock.Close();
    loaded = false;
    path = wanted;
  }
  if (lock.IsOpen()) return 0;
  if (int error = MakeParentFolders(path)) {
    *detail = SystemError("making the folder of", path, error);
    return QxResultStoreFolderFailed;
  }
  if (int error = lock.Open(path)) {
    *detail = SystemError("opening the lock file of", path, error);
    return QxResultStoreLockFailed;
  }
  sweptTemporaries = false;
  return 0;
}

// Called with the lock held (shared or exclusive).
uint32_t SettingsStore::Load(std::string* detail) {
  loaded = false;
  uint64_t seen = lock.Generation();
  std::string text;
  StoreFileIdentity read{};
  int error = ReadWholeFile(path, &text, &read);
  if (error == ENOENT) {
    read = StoreFileIdentity{};
    text = kFactoryDefaults;
  } else if (error != 0) {
    *detail = SystemError("reading", path, error);
    return QxResultStoreReadFailed;
  }
  if (!document.ParseText(text.c_str())) {
    if (document.lastError == ParseErrorOutOfMemory) return QxResultOutOfMemory;
    uint32_t line, column;
    LineAndColumn(text, document.textOffset, &line, &column);
    *detail = path + ": " + document.GetErrorText() + " at line " + std::to_string(line) +
              ", column " + std::to_string(column);
    return QxResultStoreMalformed;
  }
  if (strcmp(document.root->name, kProvisioningRoot) != 0) {
    *detail = path + ": the root element is <" + document.root->name + ">, not <" +
              kProvisioningRoot + ">";
    document.Reset();
    return QxResultStoreMalformed;
  }
  identity = read;
  generation = seen;
  loaded = true;
  setsSinceCompact = 0;
  return 0;
}

// The cache matches the file: no writer has raised the generation since it
// was read, and the file is the one that was read (an edit by hand makes a
// new file or changes size or modification time).
bool SettingsStore::IsFresh() {
  if (!loaded || lock.Generation() != generation) return false;
  StoreFileIdentity now{};
  return StatStoreFile(path, &now) == 0 && now == identity;
}

uint32_t SettingsStore::Commit(std::string* detail) {
  uint32_t length = 0;
  uint16_t flags = document.formatFlags;
  document.formatFlags &= static_cast<uint16_t>(~FormatNoDeclaration);
  const char* text = document.WriteText(&length, 0);
  document.formatFlags = flags;
  if (text == nullptr) return QxResultOutOfMemory;
  // Raised before the new file takes its place: a reader that sees the old
  // number has read the old file, and a writer that dies after the rename
  // still leaves the number changed.
  lock.RaiseGeneration();
  StoreFileStep failed = StoreFileWrite;
  int error = ReplaceFile(path, text, length, &failed);
  if (error != 0) {
    *detail = SystemError("writing", path, error);
    switch (failed) {
      case StoreFileFlush: return QxResultStoreFlushFailed;
      case StoreFileRename: return QxResultStoreRenameFailed;
      default: return QxResultStoreWriteFailed;
    }
  }
  if (StatStoreFile(path, &identity) != 0) return QxResultStoreReadFailed;
  generation = lock.Generation();
  if (++setsSinceCompact >= kSetsPerCompaction) {
    // A compaction that fails leaves the document as it was.
    document.CompactStrings();
    setsSinceCompact = 0;
  }
  return 0;
}

uint32_t SettingsStore::Serve(XmlDocument* request, RequestKind kind, bool dryRun,
                              const AnswerTarget& target) {
  std::lock_guard<std::mutex> guard(mutex);
  std::string detail;
  uint32_t result = Prepare(&detail);
  if (result != 0) return DeliverFailure(target, result, detail);

  // A Get of a fresh cache takes no lock: the generation it read is the one
  // a writer raises before its file takes the old one's place.
  bool changing = kind == RequestSet;
  if (changing || !IsFresh()) {
    int error = changing ? lock.LockExclusive() : lock.LockShared();
    if (error != 0) {
      return DeliverFailure(target, QxResultStoreLockFailed,
                            SystemError("locking", path + ".lock", error));
    }
    // A writer that died mid-write left its temporary file; the first Set
    // of this process clears such files away.
    if (changing && !sweptTemporaries) {
      RemoveStaleTemporaries(path);
      sweptTemporaries = true;
    }
    result = IsFresh() ? 0 : Load(&detail);
    if (result != 0 || !changing) lock.Unlock();
    if (result != 0) return DeliverFailure(target, result, detail);
  }

  ProvisioningOutcome outcome = ApplyRequest(request, &document, kind);
  uint32_t length = 0;
  const char* answer = WriteAnswer(request, &length);
  if (outcome.outOfMemory || answer == nullptr) result = QxResultOutOfMemory;
  else if (outcome.failures != 0) result = QxResultPartFailed;

  if (changing) {
    bool commit = result == 0 && !dryRun && outcome.storeChanged && AnswerFits(target, length);
    if (commit) {
      result = Commit(&detail);
    }
    // Whatever was edited and not written must not be served again.
    if (outcome.storeChanged && (!commit || result != 0)) loaded = false;
    lock.Unlock();
  }
  if (result == QxResultOutOfMemory && answer == nullptr) return result;
  if (result != 0 && result != QxResultPartFailed) return DeliverFailure(target, result, detail);
  return DeliverAnswer(target, answer, length, result);
}
