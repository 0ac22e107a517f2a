// SQLite, LMDB and the two floors as service_bench uses them. Each Open
// starts from an empty file or folder so that a run never measures what an
// earlier run left behind; the rows go in as one transaction.
#include "bench/settings_peers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Serves keyed reads and writes from SQLite, LMDB and a hash map, plus a bare block write, with
// handles kept in the structs between calls. Open, or Attach for a second SQLite connection, must
// succeed before the other calls, which use the statements, transaction or descriptor it leaves
// behind. Successful reads end in CopyAnswer, which fills the caller's buffer while the source
// memory is still valid. Close releases what depends on a database before the database itself.
void CopyAnswer(const void* value, size_t length, char* answer, size_t room) {
  // Cuts a long value to leave space for the terminator: with room 8, a 10-byte value gives 7
  // bytes and a zero. room must be at least 1, as room - 1 is unsigned.
  size_t n = length < room - 1 ? length : room - 1;
  memcpy(answer, value, n);
  answer[n] = '\0';
}

}  // namespace

// --- SQLite ---

bool SqliteSettings::Open(const std::string& path, const std::vector<Setting>& rows) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  if (sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                   "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL); BEGIN;",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    return false;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO settings VALUES(?1, ?2)", -1, &insert, nullptr) != SQLITE_OK) return false;
  bool ok = true;
  for (const Setting& row : rows) {
    sqlite3_bind_text(insert, 1, row.key.data(), static_cast<int>(row.key.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, row.value.data(), static_cast<int>(row.value.size()), SQLITE_STATIC);
    // After the first failure, such as a repeated key, no further row is stepped and the COMMIT
    // below is skipped. The reset must follow because a stepped statement refuses new bindings.
    ok = ok && sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  return ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = ?1", -1, &select, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db, "UPDATE settings SET value = ?1 WHERE key = ?2", -1, &update, nullptr) == SQLITE_OK;
}

bool SqliteSettings::Attach(const std::string& path) {
  // synchronous belongs to the connection and is not stored in the database file, so it has to be
  // set here as well as in Open.
  return sqlite3_open(path.c_str(), &db) == SQLITE_OK && sqlite3_busy_timeout(db, 10000) == SQLITE_OK &&
         sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr) ==
             SQLITE_OK &&
         sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = ?1", -1, &select, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db, "UPDATE settings SET value = ?1 WHERE key = ?2", -1, &update, nullptr) == SQLITE_OK;
}

bool SqliteSettings::Get(const std::string& key, char* answer, size_t room) {
  // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so key must stay unchanged
  // through the step.
  sqlite3_bind_text(select, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  bool found = sqlite3_step(select) == SQLITE_ROW;
  if (found) {
    CopyAnswer(sqlite3_column_text(select, 0), static_cast<size_t>(sqlite3_column_bytes(select, 0)), answer, room);
  }
  // Comes after the copy because the column's memory is valid only until the reset.
  sqlite3_reset(select);
  return found;
}

bool SqliteSettings::Set(const std::string& key, const std::string& value) {
  sqlite3_bind_text(update, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  sqlite3_bind_text(update, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  // An UPDATE that matches no row still ends in SQLITE_DONE, so the change count is what makes an
  // unknown key fail.
  bool ok = sqlite3_step(update) == SQLITE_DONE && sqlite3_changes(db) == 1;
  sqlite3_reset(update);
  return ok;
}

bool SqliteSettings::SetMany(const std::vector<Setting>& changes) {
  if (sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  bool ok = true;
  // Set runs inside the transaction opened above; one failed change stops the rest and rolls back
  // those already made.
  for (const Setting& change : changes) ok = ok && Set(change.key, change.value);
  return sqlite3_exec(db, ok ? "COMMIT;" : "ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

void SqliteSettings::Close() {
  // Statements go first, since sqlite3_close refuses while any remain; finalizing a null one does
  // nothing.
  sqlite3_finalize(select);
  sqlite3_finalize(update);
  sqlite3_close(db);
  db = nullptr;
  select = update = nullptr;
}

// --- LMDB ---

bool LmdbSettings::Open(const std::string& folder, const std::vector<Setting>& rows) {
  // The result is ignored because the folder may already exist; if it could not be made,
  // mdb_env_open fails below.
  mkdir(folder.c_str(), 0700);
  unlink((folder + "/data.mdb").c_str());
  unlink((folder + "/lock.mdb").c_str());
  if (mdb_env_create(&env) != 0) return false;
  // Room for the largest store many times over; the map is reserved, not written.
  if (mdb_env_set_mapsize(env, size_t{1} << 30) != 0 || mdb_env_open(env, folder.c_str(), 0, 0600) != 0) return false;
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) return false;
  if (mdb_dbi_open(txn, nullptr, 0, &dbi) != 0) {
    mdb_txn_abort(txn);
    return false;
  }
  // Committed, so that the handle stays open for the environment's life.
  if (mdb_txn_commit(txn) != 0 || !SetMany(rows)) return false;
  if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader) != 0) return false;
  // Drops the snapshot but keeps the reader slot, the state mdb_txn_renew in Get expects.
  mdb_txn_reset(reader);
  return true;
}

bool LmdbSettings::Get(const std::string& key, char* answer, size_t room) {
  if (mdb_txn_renew(reader) != 0) return false;
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val value;
  bool found = mdb_get(reader, dbi, &k, &value) == 0;
  // The value points into the map and holds only until the reset, so it is copied first.
  if (found) CopyAnswer(value.mv_data, value.mv_size, answer, room);
  mdb_txn_reset(reader);
  return found;
}

bool LmdbSettings::SetMany(const std::vector<Setting>& changes) {
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) return false;
  for (const Setting& change : changes) {
    MDB_val key{change.key.size(), const_cast<char*>(change.key.data())};
    MDB_val value{change.value.size(), const_cast<char*>(change.value.data())};
    // With no flags, an existing key is overwritten and a new one added, where SqliteSettings::Set
    // fails on a new one. The abort discards the earlier puts too.
    if (mdb_put(txn, dbi, &key, &value, 0) != 0) {
      mdb_txn_abort(txn);
      return false;
    }
  }
  return mdb_txn_commit(txn) == 0;
}

bool LmdbSettings::Set(const std::string& key, const std::string& value) { return SetMany({{key, value}}); }

void LmdbSettings::Close() {
  if (reader != nullptr) mdb_txn_abort(reader);
  if (env != nullptr) mdb_env_close(env);
  reader = nullptr;
  env = nullptr;
}

// --- Floors ---

void MapSettings::Open(const std::vector<Setting>& rows) {
  values.clear();
  values.reserve(rows.size());
  for (const Setting& row : rows) values.emplace(row.key, row.value);
}

bool MapSettings::Get(const std::string& key, char* answer, size_t room) {
  auto found = values.find(key);
  if (found == values.end()) return false;
  CopyAnswer(found->second.data(), found->second.size(), answer, room);
  return true;
}

void MapSettings::Set(const std::string& key, const std::string& value) { values[key] = value; }

bool FlushFloor::Open(const std::string& path) {
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  memset(block, 'x', sizeof block);
  // Grows the truncated file to 4096 bytes, so that later writes overwrite a block that already
  // exists.
  return Write();
}

bool FlushFloor::Write() {
  // Changes the first byte, 'x' to 'y' on the first call, so that successive writes differ.
  ++block[0];
  return pwrite(fd, block, sizeof block, 0) == static_cast<ssize_t>(sizeof block) && fdatasync(fd) == 0;
}

void FlushFloor::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
}
