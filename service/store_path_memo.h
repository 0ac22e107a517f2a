// The store's path, resolved from the environment (ResolveStorePath) again
// only when the environment has changed since the last time. Resolving it
// scans the whole environment twice or more (getenv) at every request; the
// environment's table of entries, compared pointer for pointer with a copy
// of it, shows any setenv, putenv, unsetenv or new table, and the entries of
// the variables the path comes from are compared byte for byte as well (a
// string given to putenv stays the caller's, who may change it in place). So
// a changed KESTRO_STORE or QXAPI_STORE takes effect at the next request, as
// it always has. Not seen: a putenv string the caller rewrites in place so
// that it names another variable.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct StorePathMemo {
  // As ResolveStorePath: true with *path set, false when no path can be found.
  bool Resolve(std::string* path);

  bool valid = false;
  bool found = false;           // what ResolveStorePath said
  std::string resolved;         // and the path it gave
  char** table = nullptr;       // the environment's table then
  std::vector<char*> entries;   // its entries then, the closing null included
  // The index and text ("NAME=value") of each entry the path may come from.
  std::vector<std::pair<size_t, std::string>> read;
};
