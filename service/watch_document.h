// Watch documents: what a watch of the store reads for one committed change
// (platform/qxwatch.h shows the form), and which settings a watch's paths
// cover. Stateless: the watch itself (service/watch.cpp) decides what to
// ask for and when.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestro {
namespace detail {

// One setting (or group) a committed change touched.
struct WatchedChange {
  std::string path;   // "Display/Brightness"; a group's path for a removed group
  std::string value;  // the new value; empty when removed or not known
  bool removed = false;
  bool group = false;   // the path names a group, created or removed
  bool secret = false;  // the schema marks the setting secret
  bool valueKnown = true;  // false: a secret whose value the record does not hold
};

// A committed change of the store: its sequence and what it touched, in the
// order it touched it.
struct CommittedChange {
  uint64_t sequence = 0;
  std::vector<WatchedChange> settings;
};

// A watch's path, read: the names from the top, empty for the whole store.
struct WatchPath {
  std::vector<std::string> names;
};

// Reads "A/B/C", "/A/B", "A/B/", "/" or "" (everything). False for an empty
// name inside ("A//B") or a control character.
bool ReadWatchPath(const char* text, WatchPath* path);

// Whether a change at path (a setting, or a removed group when group) is
// one the watch paths cover: the path is at or below a watched path, or a
// removed group holds a watched path.
bool WatchCovers(const std::vector<WatchPath>& watched, const std::string& path, bool group);

// The document of a change, holding what of it the watch covers: true with
// *text set, or false when the watch covers none of it (text untouched).
// withSecrets: secret values are written where known; otherwise a secret is
// <parm name="..." secret="true"/>. fellBehind: the change holds the current
// value of every setting instead (the document says fell-behind="true"), and
// is written even when it covers nothing. Throws std::bad_alloc when memory
// runs out.
bool WriteChangeDocument(const CommittedChange& change, const std::vector<WatchPath>& watched,
                         bool withSecrets, bool fellBehind, std::string* text);

}  // namespace detail
}  // namespace kestro
