// The history file beside the store, and the reading of the whole history
// (file, then the journal's records) for the rest of the service. A line is
// trusted as an entry when it has the entry's frame and its sequence rises
// above the line before; the full parse is left to the readers, so that a
// fold, which writes the file, reads it cheaply.
#include "service/history.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/qxapi.h"
#include "service/settings_store.h"
#include "service/store_file.h"
#include "service/store_file_checks.h"

namespace kestro {
namespace detail {

namespace {

constexpr size_t kDefaultHistoryEntries = 10000;
constexpr size_t kDefaultHistoryBytes = 4u << 20;

size_t BoundFromEnvironment(const char* name, size_t fallback) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  unsigned long long value = strtoull(text, &end, 10);
  return end != text && *end == '\0' && value > 0 ? static_cast<size_t>(value) : fallback;
}

bool FramedLine(const std::string& line) {
  return line.compare(0, 13, "<change seq=\"") == 0 &&
         ((line.size() >= 9 && line.compare(line.size() - 9, 9, "</change>") == 0) ||
          (line.size() >= 2 && line.compare(line.size() - 2, 2, "/>") == 0));
}

constexpr char kAsidePrefix[] = "<history-aside ";

// The line a history begun again starts with: when, why, and where the old
// one is kept.
std::string AsideLine(const std::string& reason, const std::string& aside) {
  std::string line = "<history-aside";
  AppendXmlAttribute(&line, "time", UtcTimeStamp());
  AppendXmlAttribute(&line, "file", aside);
  AppendXmlAttribute(&line, "reason", reason);
  return line + "/>";
}

// The lines of a history file's bytes (the set-aside notes among them
// into notes); *damage set at the first line that is not an entry or does
// not rise.
void SplitHistory(const std::string& bytes, std::vector<std::string>* lines, std::vector<std::string>* notes,
                  std::string* damage) {
  size_t at = 0;
  uint64_t last = 0;
  size_t number = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    // No line feed: an append cut short, whose entries the journal still
    // holds.
    if (end == std::string::npos) return;
    std::string line = bytes.substr(at, end - at);
    ++number;
    if (line.compare(0, sizeof kAsidePrefix - 1, kAsidePrefix) == 0 && line.size() > 2 &&
        line.compare(line.size() - 2, 2, "/>") == 0) {
      notes->push_back(std::move(line));
      at = end + 1;
      continue;
    }
    uint64_t sequence = FramedLine(line) ? ChangeEntrySequence(line.c_str()) : 0;
    if (sequence == 0 || sequence <= last) {
      *damage = "line " + std::to_string(number) + (sequence == 0 ? " is not a change entry" : " does not follow the one before");
      return;
    }
    last = sequence;
    lines->push_back(std::move(line));
    at = end + 1;
  }
}

// The damaged file out of the way, whole, under a name of its own.
std::string SetAside(const std::string& path) {
  std::string aside = path + ".damaged-" + UtcTimeStamp();
  for (int i = 1; i < 100; ++i) {
    StoreFileIdentity there{};
    if (StatStoreFile(aside, &there) == 0 && !there.exists) break;
    aside = path + ".damaged-" + UtcTimeStamp() + "-" + std::to_string(i);
  }
  return std::rename(path.c_str(), aside.c_str()) == 0 ? aside : std::string();
}

// A note of the file in words.
std::string DescribeAside(const std::string& line) {
  XmlDocument note;
  note.options = ParseCharacterReferences;
  if (!note.ParseText(line.c_str()) || note.root == nullptr) return "the history was set aside once";
  auto attribute = [&](const char* name) {
    for (const XmlAttribute* a = note.root->firstAttribute; a != nullptr; a = a->next)
      if (strcmp(a->name, name) == 0) return std::string(a->value);
    return std::string();
  };
  return "the history was set aside at " + attribute("time") + " (" + attribute("reason") +
         "); its older entries are kept in " + attribute("file");
}

}  // namespace

HistoryBounds CurrentHistoryBounds() {
  return {BoundFromEnvironment("KESTRO_HISTORY_ENTRIES", kDefaultHistoryEntries),
          BoundFromEnvironment("KESTRO_HISTORY_BYTES", kDefaultHistoryBytes)};
}

std::string HistoryPath(const std::string& storeTarget) { return storeTarget + ".history"; }

int ReadHistoryLines(const std::string& storeTarget, std::vector<std::string>* lines, std::string* damage,
                     std::vector<std::string>* notes) {
  lines->clear();
  damage->clear();
  std::vector<std::string> unused;
  if (notes == nullptr) notes = &unused;
  notes->clear();
  std::string path = HistoryPath(storeTarget);
  std::string bytes;
  FileCheck check;
  int error = ReadStoreFile(path, FileRoleJournal, &bytes, nullptr, &check);
  if (error == ENOENT) return 0;
  if (error == kStoreFileUntrusted) {
    *damage = DescribeCheck(check, path);
    return 0;
  }
  if (error != 0) return error;
  SplitHistory(bytes, lines, notes, damage);
  if (!damage->empty()) *damage = path + ": " + *damage;
  return 0;
}

uint64_t LastHistorySequence(const std::string& storeTarget) {
  // Its calls are not the store's, for the test seam's counts.
  StoreFileFaultsPaused paused;
  StoreFileReader reader;
  StoreFileIdentity identity{};
  FileCheck check;
  if (reader.Open(HistoryPath(storeTarget), FileRoleJournal, &identity, &check) != 0) return 0;
  std::string tail;
  // The last whole line: after the line feed before it, up to its own
  // (bytes after the last line feed are a torn append). A line longer than
  // what was read is read again from further back.
  for (uint64_t want = 8192; want <= (64u << 20); want *= 8) {
    uint64_t start = identity.size > want ? identity.size - want : 0;
    if (reader.ReadAt(start, static_cast<size_t>(identity.size - start), &tail) != 0) return 0;
    bool whole = start == 0;
    size_t end = tail.rfind('\n');
    if (end == std::string::npos) {
      if (whole) return 0;
      continue;
    }
    size_t before = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
    if (before == std::string::npos && !whole) continue;
    size_t first = before == std::string::npos ? 0 : before + 1;
    std::string line = tail.substr(first, end - first);
    return FramedLine(line) ? ChangeEntrySequence(line.c_str()) : 0;
  }
  return 0;
}

bool WriteHistory(const std::string& storeTarget, const std::vector<std::string>& entries,
                  std::vector<AnswerWarning>* warnings) {
  if (entries.empty()) return true;
  StoreFileFaultsPaused paused;
  std::string path = HistoryPath(storeTarget);
  std::vector<std::string> lines;
  std::vector<std::string> notes;
  std::string damage;
  std::string bytes;
  FileCheck check;
  int error = ReadStoreFile(path, FileRoleJournal, &bytes, nullptr, &check);
  bool exists = error == 0;
  if (error == kStoreFileUntrusted) damage = DescribeCheck(check, path);
  else if (error != 0 && error != ENOENT) {
    warnings->push_back({QxWarningHistoryNotWritten, "reading " + path + ": " + strerror(error)});
    return false;
  }
  if (exists) {
    SplitHistory(bytes, &lines, &notes, &damage);
    if (!damage.empty()) damage = path + ": " + damage;
  }
  bool whole = exists && damage.empty();
  if (!damage.empty()) {
    std::string aside = SetAside(path);
    if (aside.empty()) {
      warnings->push_back({QxWarningHistoryNotWritten, damage + "; it cannot be set aside: " + strerror(errno)});
      return false;
    }
    warnings->push_back({QxWarningHistoryDamaged, damage + "; kept as " + aside});
    // The new file says so at its top, for every later reader.
    lines.clear();
    notes.assign(1, AsideLine(damage, aside));
    exists = false;
  }
  uint64_t last = lines.empty() ? 0 : ChangeEntrySequence(lines.back().c_str());
  std::string added;
  size_t addedCount = 0;
  for (const std::string& entry : entries) {
    uint64_t sequence = ChangeEntrySequence(entry.c_str());
    if (sequence <= last) continue;  // there already: a fold cut short wrote it
    last = sequence;
    added += entry;
    added += '\n';
    ++addedCount;
  }
  if (addedCount == 0) return true;
  HistoryBounds bounds = CurrentHistoryBounds();
  // A torn tail (bytes after the last line feed) is cleared by writing
  // the file whole.
  bool torn = exists && !bytes.empty() && bytes.back() != '\n';
  size_t total = (whole ? bytes.size() : 0) + added.size();
  if (exists && whole && !torn && lines.size() + addedCount <= bounds.entries && total <= bounds.bytes) {
    error = AppendToFile(path, added.data(), added.size());
    if (error == 0) return true;
    warnings->push_back({QxWarningHistoryNotWritten, "writing " + path + ": " + strerror(error)});
    return false;
  }
  // Written whole: the kept lines and the new ones, the oldest dropped
  // until both bounds hold with a quarter of each to spare, so that the
  // appends after it do not write the whole file again each time (the
  // newest stays however large it is).
  size_t start = 0;
  while (start < added.size()) {
    size_t end = added.find('\n', start);
    lines.push_back(added.substr(start, end - start));
    start = end + 1;
  }
  size_t first = 0;
  size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 1;
  size_t keepEntries = bounds.entries - bounds.entries / 4;
  size_t keepBytes = bounds.bytes - bounds.bytes / 4;
  while (first + 1 < lines.size() && (lines.size() - first > keepEntries || size > keepBytes)) {
    size -= lines[first].size() + 1;
    ++first;
  }
  std::string text;
  text.reserve(size);
  for (const std::string& note : notes) text += note + "\n";
  for (size_t i = first; i < lines.size(); ++i) {
    text += lines[i];
    text += '\n';
  }
  StoreFileStep failed = StoreFileWrite;
  error = ReplaceFile(path, text.data(), text.size(), &failed);
  if (error == 0) return true;
  warnings->push_back({QxWarningHistoryNotWritten, "writing " + path + ": " + strerror(error)});
  return false;
}

uint32_t ReadAllChangeLines(std::vector<std::string>* lines, uint64_t* current, std::string* detail,
                            std::vector<std::string>* notes) {
  std::vector<std::string> unused;
  return TheSettingsStore().ReadChangeLines(lines, current, detail, notes != nullptr ? notes : &unused);
}

uint32_t ReadChanges(uint64_t after, ChangeLog* log, std::string* detail) {
  std::vector<std::string> lines;
  uint64_t current = 0;
  std::vector<std::string> notes;
  uint32_t result = TheSettingsStore().ReadChangeLines(&lines, &current, detail, &notes, &after);
  if (result != 0) return result;
  ChangeLog read;
  read.current = current;
  read.notes = std::move(notes);
  for (const std::string& line : lines) {
    uint64_t sequence = ChangeEntrySequence(line.c_str());
    if (read.oldest == 0) read.oldest = sequence;
    if (sequence <= after) continue;
    ChangeEntry entry;
    if (ReadChangeEntry(line.c_str(), &entry)) read.entries.push_back(std::move(entry));
  }
  *log = std::move(read);
  return 0;
}

uint32_t FindChangeByRequest(const std::string& requester, const std::string& requestId, ChangeEntry* entry,
                             bool* found, std::string* detail) {
  *found = false;
  std::vector<std::string> lines;
  uint64_t current = 0;
  std::vector<std::string> notes;
  uint32_t result = TheSettingsStore().ReadChangeLines(&lines, &current, detail, &notes);
  if (result != 0) return result;
  // Cheap first: the id, as the line writes it, must be in the line before
  // the line is parsed.
  std::string written;
  AppendXmlAttribute(&written, "request-id", requestId);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->find(written) == std::string::npos) continue;
    ChangeEntry read;
    if (ReadChangeEntry(line->c_str(), &read) && read.requester == requester && read.requestId == requestId) {
      *entry = std::move(read);
      *found = true;
      return 0;
    }
  }
  return 0;
}

}  // namespace detail
}  // namespace kestro

// The lines of the whole history under the shared lock, as a Get reads: the
// file's, then the entries of the records the journal still holds (an
// entry already in the file, left there by a fold cut short, once).
uint32_t SettingsStore::ReadChangeLines(std::vector<std::string>* lines, uint64_t* current, std::string* detail,
                                       std::vector<std::string>* notes, const uint64_t* after) {
  std::lock_guard<std::mutex> guard(mutex);
  uint32_t result = Prepare(detail);
  if (result != 0) return result;
  result = FollowStoreLink(detail);
  if (result != 0) return result;
  HeldLock held = {nullptr};
  for (bool exclusive = false;;) {
    FileCheck check;
    int error = exclusive ? lock.LockExclusive(&check) : lock.LockShared(&check);
    if (error != 0) return LockFailure(error, check, detail);
    held.lock = &lock;
    result = Refresh(detail, exclusive);
    if (result != kNeedsExclusiveLock || exclusive) break;
    held.Release();
    exclusive = true;
  }
  // Served under the lock: what was read is flushed first if need be.
  if (result == 0) result = FinishRead(detail);
  if (result != 0) return result;
  lines->clear();
  notes->clear();
  // A watch that keeps up asks after a sequence the journal still holds
  // (or after the latest): the history file, up to its bounds in size, has
  // nothing it needs, and every watcher reads once per change.
  uint64_t firstInJournal =
      journalEntries.empty() ? 0 : kestro::detail::ChangeEntrySequence(journalEntries.front().c_str());
  if (after != nullptr &&
      (*after >= historySequence || (firstInJournal != 0 && firstInJournal <= *after + 1))) {
    uint64_t last = 0;
    for (const std::string& entry : journalEntries) {
      uint64_t sequence = kestro::detail::ChangeEntrySequence(entry.c_str());
      if (sequence <= last) continue;
      last = sequence;
      lines->push_back(entry);
    }
    *current = historySequence > last ? historySequence : last;
    return 0;
  }
  std::string damage;
  std::vector<std::string> asides;
  int error = kestro::detail::ReadHistoryLines(targetPath, lines, &damage, &asides);
  for (const std::string& aside : asides) notes->push_back(kestro::detail::DescribeAside(aside));
  if (!damage.empty())
    notes->push_back(damage + "; the entries from there on are left out until the next change sets the file aside");
  if (error != 0) {
    *detail = "reading " + kestro::detail::HistoryPath(targetPath) + ": " + strerror(error);
    return QxResultStoreReadFailed;
  }
  uint64_t last = lines->empty() ? 0 : kestro::detail::ChangeEntrySequence(lines->back().c_str());
  for (const std::string& entry : journalEntries) {
    uint64_t sequence = kestro::detail::ChangeEntrySequence(entry.c_str());
    if (sequence <= last) continue;
    last = sequence;
    lines->push_back(entry);
  }
  *current = historySequence > last ? historySequence : last;
  return 0;
}
