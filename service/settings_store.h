// SettingsStore: the settings of this process's store file, parsed once and
// kept in memory, and every request that reads or changes them. A request
// re-reads the file only when another writer has changed it (the lock file's
// generation counter, or the file's identity for an edit by hand). A Set
// runs as one read-modify-write under the process's mutex and the exclusive
// lock between processes, and is on disk before it answers success.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "service/answer.h"
#include "service/provisioning.h"
#include "service/store_file.h"
#include "xml/document.h"

struct SettingsStore {
  std::mutex mutex;
  std::string path;       // of the store below; empty before the first request
  XmlDocument document;   // the parsed store, or the factory defaults
  bool loaded = false;    // document matches identity and generation
  StoreFileIdentity identity{};
  uint64_t generation = 0;
  StoreLockFile lock;
  uint32_t setsSinceCompact = 0;
  bool sweptTemporaries = false;  // since the lock file was opened

  // Carries out a parsed request (root already checked) and delivers its
  // answer. dryRun: a Set is checked and answered, nothing stored.
  uint32_t Serve(XmlDocument* request, RequestKind kind, bool dryRun, const AnswerTarget& target);

 private:
  uint32_t Prepare(std::string* detail);
  bool IsFresh();
  uint32_t Load(std::string* detail);
  uint32_t Commit(std::string* detail);
};

// The store of this process.
SettingsStore& TheSettingsStore();

// The factory defaults that a missing store starts from (generated from
// service/factory_defaults.xml).
extern const char kFactoryDefaults[];
