// Journal repair: what the user decides about a damaged journal, carried out
// under the exclusive lock. The damaged file is first kept aside, whole,
// under a name with the time (settings.xml.journal.damaged-20261225T130501Z);
// then the journal is written in place (never replaced: another process may
// hold it open) as all zeros, the records before the damage when they are
// kept, and last a header, so a crash half way leaves a journal without a
// header, which is damage again and can be repaired again. A store that does
// not parse is not touched: an edit by hand made it, and one mends it.
#include <cstring>
#include <new>

#include "platform/qxapi.h"
#include "service/journal.h"
#include "service/journal_commit.h"
#include "service/settings_store.h"
#include "xml/cursor.h"

namespace {

// <wap-provisioningdoc><repair action=... [kept=N] [copy=PATH]/>, after the
// warnings; null when memory ran out.
const char* RepairAnswer(XmlDocument* answer, const char* action, const std::string& kept,
                         const std::string& copy, const std::vector<AnswerWarning>& warnings,
                         uint32_t* length) {
  XmlCursor cursor;
  if (answer->CreateRoot("wap-provisioningdoc") == nullptr || !cursor.AttachToRoot(answer) ||
      !cursor.InsertElement("repair", InsertLastChild) || cursor.SetAttribute("action", action) == nullptr ||
      (!kept.empty() && cursor.SetAttribute("kept", kept.c_str()) == nullptr) ||
      (!copy.empty() && cursor.SetAttribute("copy", copy.c_str()) == nullptr) || !AddWarnings(answer, warnings))
    return nullptr;
  return WriteAnswer(answer, length);
}

}  // namespace

uint32_t SettingsStore::Repair(uint32_t choice, const AnswerTarget& target) {
  std::lock_guard<std::mutex> guard(mutex);
  if (choice != QX_REPAIR_CHECK && choice != QX_REPAIR_KEEP_GOOD_RECORDS && choice != QX_REPAIR_DISCARD_JOURNAL)
    return DeliverFailure(target, QxResultInvalidArgument, "unknown repair choice " + std::to_string(choice));
  std::string detail;
  uint32_t result = Prepare(&detail);
  if (result != 0) return DeliverFailure(target, result, detail);
  FileCheck check;
  if (int error = lock.LockExclusive(&check)) {
    result = LockFailure(error, check, &detail);
    return DeliverFailure(target, result, detail);
  }
  HeldLock held = {&lock};
  // What is on disk now, whatever this process read before.
  result = Load(&detail, true);
  if (result != 0) return DeliverFailure(target, result, detail);
  // A record still on its way to its flush is flushed before it is kept
  // in the cache (service/journal_commit.h).
  if (EnsureJournalDurable(&lock, journalPath) != 0) cache.Forget();
  std::vector<AnswerWarning> warnings;
  warnings.swap(pendingWarnings);
  XmlDocument answer;
  uint32_t length = 0;
  const char* text = nullptr;
  if (journal.damage.empty() || choice == QX_REPAIR_CHECK) {
    bool damaged = !journal.damage.empty();
    if (damaged) warnings.insert(warnings.begin(), {QxWarningJournalDamaged, journal.damage});
    text = RepairAnswer(&answer, damaged ? "none, damage found" : "none, nothing damaged", "", "", warnings, &length);
    if (text == nullptr) return QxResultOutOfMemory;
    return DeliverAnswer(target, text, length, damaged ? static_cast<uint32_t>(QxResultJournalDamaged) : 0);
  }

  std::string bytes;
  if (int error = ReadStoreFile(journalPath, FileRoleJournal, &bytes, nullptr, &check)) {
    if (error == kStoreFileUntrusted) return DeliverFailure(target, CheckResult(check), DescribeCheck(check, journalPath));
    return DeliverFailure(target, QxResultStoreReadFailed, "reading " + journalPath + ": " + strerror(error));
  }
  JournalContents damaged = ReadJournal(bytes, journal.signature);
  bool keep = choice == QX_REPAIR_KEEP_GOOD_RECORDS && damaged.headerValid && !damaged.payloads.empty();
  // Everything the new journal holds is made before anything is written.
  std::string header = keep ? JournalHeader(damaged.signature, damaged.epoch)
                            : JournalHeader(journal.signature, NewJournalEpoch());
  std::vector<std::string> records;
  if (keep)
    for (const std::string& payload : damaged.payloads)
      records.push_back(JournalRecord(damaged.epoch, payload.data(), payload.size()));
  std::string copy = journalPath + ".damaged-" + UtcTimeStamp();
  for (int serial = 2;; ++serial) {
    StoreFileIdentity there{};
    if (StatStoreFile(copy, &there) != 0 || !there.exists) break;
    copy = journalPath + ".damaged-" + UtcTimeStamp() + "-" + std::to_string(serial);
  }
  StoreFileStep failed = StoreFileWrite;
  if (int error = ReplaceFile(copy, bytes.data(), bytes.size(), &failed)) {
    return DeliverFailure(target, QxResultStoreWriteFailed, "keeping " + journalPath + " as " + copy + ": " +
                                                               strerror(error));
  }

  lock.RaiseGeneration();
  cache.Forget();
  int error = journal.file.IsOpen() ? 0 : journal.file.Open(journalPath, kJournalSize, nullptr);
  static const char kZeros[65536] = {};
  for (uint32_t at = 0; error == 0 && at < kJournalSize; at += sizeof kZeros)
    error = journal.file.WriteAt(at, kZeros, sizeof kZeros);
  if (error == 0) error = journal.file.Flush();
  uint32_t at = kJournalHeaderSize;
  for (const std::string& record : records) {
    if (error == 0) error = journal.file.WriteAt(at, record.data(), record.size());
    at += static_cast<uint32_t>(record.size());
  }
  if (error == 0) error = journal.file.WriteAt(0, header.data(), header.size());
  if (error == 0) error = journal.file.Flush();
  if (error == 0) NoteStoreDurable(&lock);
  if (error != 0) {
    return DeliverFailure(target, QxResultStoreWriteFailed, "writing " + journalPath + ": " + strerror(error) +
                                                               "; the damaged journal is kept as " + copy);
  }
  // The repair is done: from here on nothing may report it as failed. The
  // repaired journal is read as any other (kept records replayed, or caught
  // up with onto a store edited by hand); without memory for that, the next
  // request reads it, and a short answer says what was done.
  try {
    result = Load(&detail, true);
    if (result == 0) cache.generation = lock.Generation();
    warnings.insert(warnings.end(), pendingWarnings.begin(), pendingWarnings.end());
    pendingWarnings.clear();
    text = RepairAnswer(&answer, choice == QX_REPAIR_KEEP_GOOD_RECORDS ? "kept" : "discarded",
                        std::to_string(keep ? records.size() : 0), copy, warnings, &length);
  } catch (const std::bad_alloc&) {
    cache.Forget();
    text = nullptr;
  }
  if (result != 0) return DeliverFailure(target, result, detail);
  if (text == nullptr) {
    static const char kDone[] = "<wap-provisioningdoc><repair action=\"done\"/></wap-provisioningdoc>";
    return DeliverAnswer(target, kDone, sizeof kDone - 1, 0);
  }
  return DeliverAnswer(target, text, length, 0);
}
