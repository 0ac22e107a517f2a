// The store path memo (store_path_memo.h). The environment is the C
// library's table of "NAME=value" pointers; every change made through the
// library replaces a pointer in it, moves them, or makes a new table. The
// comparison stops at the current table's closing null, so a table that has
// shrunk is never read past its end. A path found without the environment
// (the user's home from the password database) is looked up every time, as
// before.
#include "service/store_path_memo.h"

#include <cstdlib>
#include <cstring>

#include "service/store_file.h"

#ifdef _WIN32
#define KESTRO_ENVIRONMENT _environ
#else
extern "C" char** environ;
#define KESTRO_ENVIRONMENT environ
#endif

namespace {

// The variables ResolveStorePath reads, with their '='.
#ifdef _WIN32
const char* const kPathVariables[] = {"KESTRO_STORE=", "QXAPI_STORE=", "LOCALAPPDATA="};
#else
const char* const kPathVariables[] = {"KESTRO_STORE=", "QXAPI_STORE=", "XDG_STATE_HOME=", "HOME="};
#endif

bool NamesAPathVariable(const char* entry) {
  for (const char* name : kPathVariables)
    if (strncmp(entry, name, strlen(name)) == 0) return true;
  return false;
}

bool Unchanged(const StorePathMemo& memo, char** now) {
  if (now != memo.table) return false;
  for (size_t i = 0;; ++i) {
    if (now[i] != memo.entries[i]) return false;
    if (now[i] == nullptr) break;
  }
  for (const auto& entry : memo.read)
    if (strcmp(now[entry.first], entry.second.c_str()) != 0) return false;
  return true;
}

}  // namespace

bool StorePathMemo::Resolve(std::string* path) {
  char** now = KESTRO_ENVIRONMENT;
  if (valid && Unchanged(*this, now)) {
    *path = resolved;
    return found;
  }
  valid = false;
  found = ResolveStorePath(&resolved);
  *path = resolved;
  if (now == nullptr) return found;
  table = now;
  entries.clear();
  read.clear();
  bool fromEnvironment = false;
  for (size_t i = 0;; ++i) {
    entries.push_back(now[i]);
    if (now[i] == nullptr) break;
    if (!NamesAPathVariable(now[i])) continue;
    read.emplace_back(i, now[i]);
    // Only an empty HOME (or a relative XDG_STATE_HOME alone) sends the
    // lookup to the password database.
    const char* value = strchr(now[i], '=') + 1;
    bool relative = strncmp(now[i], "XDG_STATE_HOME=", 15) == 0 && value[0] != '/';
    if (value[0] != '\0' && !relative) fromEnvironment = true;
  }
  valid = found && fromEnvironment;
  return found;
}
