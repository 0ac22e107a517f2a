// The peers of the settings service in service_bench: SQLite and LMDB holding
// the same settings under the key "Group/Setting", and the floors every row
// is held against: an in-memory map for a read, one 4 KB pwrite and
// fdatasync on the same file system for a durable write. Each is opened on a
// folder of the run and filled with the same rows as the service's store.
#pragma once

#include <lmdb.h>
#include <sqlite3.h>

#include <string>
#include <unordered_map>
#include <vector>

struct Setting {
  std::string key;    // "Group00012/Setting034"
  std::string value;
};

// SQLite 3: one table keyed by text, WAL with synchronous=FULL, so that a
// committed change is on the disk as the service's is.
struct SqliteSettings {
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* update = nullptr;

  bool Open(const std::string& path, const std::vector<Setting>& rows);
  // A connection of its own to a database Open made (another process's),
  // waiting up to ten seconds for another connection's write lock.
  bool Attach(const std::string& path);
  // The value copied into answer, as a caller's buffer gets it.
  bool Get(const std::string& key, char* answer, size_t room);
  bool Set(const std::string& key, const std::string& value);
  // Every change in one transaction, one commit.
  bool SetMany(const std::vector<Setting>& changes);
  void Close();
};

// LMDB: one unnamed database; reads through one read-only transaction reset
// and renewed for each Get, the way LMDB asks readers to; writes commit with
// the environment's default synchronous flush.
struct LmdbSettings {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  MDB_txn* reader = nullptr;

  bool Open(const std::string& folder, const std::vector<Setting>& rows);
  bool Get(const std::string& key, char* answer, size_t room);
  bool Set(const std::string& key, const std::string& value);
  bool SetMany(const std::vector<Setting>& changes);
  void Close();
};

// The read floor: a hash map lookup and the copy of the value.
struct MapSettings {
  std::unordered_map<std::string, std::string> values;

  void Open(const std::vector<Setting>& rows);
  bool Get(const std::string& key, char* answer, size_t room);
  void Set(const std::string& key, const std::string& value);
};

// The durable write floor: one 4 KB block written in place and flushed.
struct FlushFloor {
  int fd = -1;
  char block[4096] = {};

  bool Open(const std::string& path);
  bool Write();
  void Close();
};
