// The store's change history as the program reads it: one history query
// (a Get whose root holds <history/>, answered by the settings service with
// the change entries) read back into plain structures, and the times a
// user gives to --since.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LoggedSetting {
  std::string path;  // Group/Sub/Name; a group's path for a group
  bool group = false;
  bool hadOld = false;
  bool hasNew = false;
  bool secret = false;  // values not recorded
  std::string oldValue;
  std::string newValue;
  std::string datatype;
};

struct LoggedChange {
  uint64_t sequence = 0;
  int64_t time = 0;      // seconds since 1970, UTC
  std::string kind;      // set, config-file, reset, import, rollback, undo, replay
  uint64_t uid = 0;
  std::string user;
  uint64_t pid = 0;
  std::string program;
  std::string session;
  std::string requester;  // empty for a local change
  std::string requestId;
  uint64_t reverts = 0;   // undo and rollback: the change taken back
  std::vector<LoggedSetting> settings;
};

struct HistoryView {
  uint64_t current = 0;  // the store's latest sequence
  uint64_t oldest = 0;   // the oldest change still kept
  std::vector<LoggedChange> changes;  // oldest first
  std::vector<std::string> notes;     // what the service says of the history
};

// The changes that touched path (empty: all), oldest first. 0, or the
// request's result with its answer.
uint32_t ReadHistory(const std::string& path, HistoryView* view, std::string* answer);

// "2026-12-25T10:04:11Z" and "2026-12-25 10:04:11 UTC".
std::string TimeText(int64_t seconds, bool forPeople);
// --since: ISO 8601 in UTC (2026-12-25, 2026-12-25T10:04, 2026-12-25T10:04:11Z,
// a space for the T), or a time ago: N followed by s, m, h, d or w. False
// for anything else.
bool ParseSinceTime(const std::string& text, int64_t now, int64_t* seconds);
