// The change history: every committed change of the store as a change entry
// (service/change_entry.h), newest last. An entry travels inside the journal
// record of its Set, and reaches the history file beside the store
// (settings.xml.history, one entry a line) when the journal is folded: the
// history is flushed before the store that retires the records takes its
// place, so a crash at any point loses no entry of an acknowledged Set (an
// entry written twice by a fold cut short is known by its sequence and kept
// once). A change that rewrites the store whole flushes its entry the same
// way before the rename.
//
// The file is bounded (KESTRO_HISTORY_ENTRIES entries, 10000 unless set, and
// KESTRO_HISTORY_BYTES bytes, 4 MiB unless set; past either, the oldest go
// until three quarters of each are left, and the newest entry always stays) and is checked as the journal is (a regular
// file of this user that no one else may write, one name, no link). One that
// fails the checks or does not read as a history is set aside whole
// (settings.xml.history.damaged-YYYYMMDDTHHMMSSZ), reported as a warning and
// begun again; it never stops a change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/answer.h"
#include "service/change_entry.h"

namespace kestro {
namespace detail {

struct HistoryBounds {
  size_t entries;
  size_t bytes;
};
HistoryBounds CurrentHistoryBounds();

// The history file of the store whose target is storeTarget.
std::string HistoryPath(const std::string& storeTarget);

// The entries of the history file, oldest first, each a line without its
// line feed. A file that is not there is an empty history; a torn last line
// (an append cut short) is left out. *damage says what is wrong with a file
// that fails the checks or does not read as a history (its lines are then
// the ones before the damage). 0, or an errno value.
// A history begun again starts with a note, <history-aside time file
// reason/>, that notes (when not null) receives.
int ReadHistoryLines(const std::string& storeTarget, std::vector<std::string>* lines, std::string* damage,
                     std::vector<std::string>* notes = nullptr);

// The sequence of the history file's last entry, read from its tail (0 for
// a file that is not there, fails the checks or ends in no entry).
uint64_t LastHistorySequence(const std::string& storeTarget);

// Adds the entries whose sequence the file does not hold yet, durably, and
// keeps the file within bounds. A damaged file is set aside first and a
// warning added. False, with a warning added, when the file could not be
// written (the entries are then not in it).
bool WriteHistory(const std::string& storeTarget, const std::vector<std::string>& entries,
                  std::vector<AnswerWarning>* warnings);

// --- Reading the history, for the parts of the service that follow it ---

struct ChangeLog {
  uint64_t current = 0;  // the store's sequence: that of its latest change (0: none yet)
  uint64_t oldest = 0;   // the oldest entry still kept (0 when there is none)
  std::vector<ChangeEntry> entries;  // sequence greater than the one asked for, oldest first
  // What a reader should be told: a history set aside before (when, why,
  // where it is kept), or damage found now and not yet set aside.
  std::vector<std::string> notes;
};

// The entries after sequence `after` (the history file and then the
// records still in the journal, in order), the current sequence and the
// oldest kept. A reader that asked for after < oldest - 1 has missed
// entries that were dropped by the bounds. Takes the store's mutex and
// shared lock, as a Get. 0, or a result code with *detail.
uint32_t ReadChanges(uint64_t after, ChangeLog* log, std::string* detail);

// The history's lines as they stand (oldest first) and the current
// sequence, as ReadChanges reads them.
uint32_t ReadAllChangeLines(std::vector<std::string>* lines, uint64_t* current, std::string* detail,
                            std::vector<std::string>* notes = nullptr);

// The newest entry whose origin is requester with requestId (*found false
// when none is kept): a request delivered twice is applied once.
uint32_t FindChangeByRequest(const std::string& requester, const std::string& requestId, ChangeEntry* entry,
                             bool* found, std::string* detail);

// The origin the next Set of a session records (QX_SetRequestOrigin).
struct ChangeOrigin {
  std::string session;  // the session's name
  std::string requester;
  std::string requestId;
  ChangeKind kind = ChangeSet;
};

}  // namespace detail
}  // namespace kestro
