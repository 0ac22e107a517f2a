// Watch: the state of one open watch and its reading. A reading first takes
// the wake-up's notifications, then, when one of them may mean a commit (or
// an earlier reading failed), asks the store for the changes after the
// watch's sequence and turns each into its document, skipping those the
// watch does not cover. Before it asks, the lock file's ring of recent
// commits (service/commit_ring.h) may show that every commit since the last
// reading touched only groups the watch does not cover: then the store,
// and its lock, are left alone, and a hundred watches of other groups cost
// a writer no readings. Only a wake-up by the journal's writes is answered
// so; anything else the folder shows (the store replaced or edited in
// place) is read as before. A watch that fell behind - the store no longer holds
// a change it needs, or the store's sequence went back, as when an older
// copy of the store was put in place - gets one document with the current
// values of what it covers instead of the changes it missed.
#include "service/watch.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/qxapi.h"
#include "platform/qxwatch.h"
#include "service/commit_bells.h"
#include "service/schema.h"
#include "service/schema_files.h"
#include "service/settings_store.h"
#include "service/store_file.h"
#include "service/store_file_checks.h"
#include "service/watch_changes.h"
#include "xml/cursor.h"
#include "xml/document.h"

namespace kestro {
namespace detail {

namespace {

bool IsSecret(const Schema& schema, const std::vector<std::string>& groups, const char* name) {
  const SchemaGroup* group = &schema.root;
  for (const std::string& type : groups) {
    group = group->FindGroup(type.c_str());
    if (group == nullptr) return false;
  }
  const SchemaSetting* setting = group->FindSetting(name);
  return setting != nullptr && setting->secret;
}

// Every setting below node of an answer, with its path, in document order.
void CollectAnswer(const XmlNode* node, std::vector<std::string>* groups, const Schema& schema,
                   std::vector<WatchedChange>* settings) {
  for (const XmlNode* child = node->firstChild; child != nullptr; child = child->nextSibling) {
    const char* key = nullptr;
    const char* value = nullptr;
    for (const XmlAttribute* attribute = child->firstAttribute; attribute != nullptr; attribute = attribute->next) {
      if (strcmp(attribute->name, "type") == 0 || strcmp(attribute->name, "name") == 0) key = attribute->value;
      if (strcmp(attribute->name, "value") == 0) value = attribute->value;
    }
    if (key == nullptr) continue;
    if (strcmp(child->name, "characteristic") == 0) {
      groups->push_back(key);
      CollectAnswer(child, groups, schema, settings);
      groups->pop_back();
    } else if (strcmp(child->name, "parm") == 0) {
      WatchedChange setting;
      for (const std::string& type : *groups) setting.path += type + "/";
      setting.path += key;
      setting.value = value != nullptr ? value : "";
      setting.secret = IsSecret(schema, *groups, key);
      settings->push_back(std::move(setting));
    }
  }
}

// Serves the Get request text and gives back its answer, the buffer grown
// as the answer needs.
uint32_t ServeGet(const char* text, std::string* answer) {
  answer->assign(4096, '\0');
  for (;;) {
    XmlDocument request;
    request.options = ParseCharacterReferences;
    if (!request.ParseText(text)) return request.lastError == ParseErrorOutOfMemory ? QxResultOutOfMemory
                                                                                    : QxResultMalformedRequest;
    uint32_t length = static_cast<uint32_t>(answer->size());
    AnswerTarget into = {&(*answer)[0], &length, nullptr};
    uint32_t result = TheSettingsStore().Serve(text, &request, RequestGet, false, into);
    if (result == QxResultAnswerTooSmall) {
      answer->assign(length, '\0');
      continue;
    }
    answer->resize(length > 0 ? length - 1 : 0);
    return result;
  }
}

// The current value of the setting at path, for a secret that the history
// records without one: false when it is not there (removed since).
bool CurrentValue(const std::string& path, std::string* value) {
  XmlDocument request;
  request.options = WriteControlReferences;
  request.formatFlags = FormatNoDeclaration;
  if (request.CreateRoot(kProvisioningRoot) == nullptr) throw std::bad_alloc();
  XmlCursor at;
  at.AttachToRoot(&request);
  size_t start = 0;
  for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    if (!at.InsertElement("characteristic", InsertLastChild) ||
        at.SetAttribute("type", path.substr(start, slash - start).c_str()) == nullptr)
      throw std::bad_alloc();
  }
  if (!at.InsertElement("parm-query", InsertLastChild) || at.SetAttribute("name", path.c_str() + start) == nullptr)
    throw std::bad_alloc();
  uint32_t length = 0;
  const char* text = request.WriteText(&length, 0);
  if (text == nullptr) throw std::bad_alloc();
  std::string requestText(text, length);
  std::string answer;
  if (ServeGet(requestText.c_str(), &answer) != 0) return false;
  XmlDocument parsed;
  parsed.options = ParseCharacterReferences;
  if (!parsed.ParseText(answer.c_str())) return false;
  std::vector<WatchedChange> found;
  std::vector<std::string> groups;
  CollectAnswer(parsed.root, &groups, Schema(), &found);
  for (const WatchedChange& setting : found)
    if (setting.path == path) {
      *value = setting.value;
      return true;
    }
  return false;
}

}  // namespace

uint32_t Watch::Open(const char* const* pathTexts, uint32_t pathCount, uint32_t flags) {
  if ((flags & ~QX_WATCH_SECRETS) != 0) return QxResultUnsupportedFlags;
  withSecrets = (flags & QX_WATCH_SECRETS) != 0;
  paths.clear();
  for (uint32_t i = 0; i < pathCount; ++i) {
    WatchPath path;
    if (pathTexts[i] == nullptr) return QxResultInvalidArgument;
    if (!ReadWatchPath(pathTexts[i], &path)) return QxResultWatchBadPath;
    paths.push_back(std::move(path));
  }
  if (paths.empty()) paths.emplace_back();  // everything
  // The store's sequence first (this also makes the store's folder), the
  // wake-up after: a commit in between is found by the first reading.
  // An empty Get opens the store as any request does (its folder made,
  // its files checked), so that there is a folder to watch.
  static const char kNothing[] = "<wap-provisioningdoc/>";
  XmlDocument request;
  if (!request.ParseText(kNothing)) return QxResultOutOfMemory;
  char answer[256];
  uint32_t answerLength = sizeof answer;
  AnswerTarget into = {answer, &answerLength, nullptr};
  uint32_t result = TheSettingsStore().Serve(kNothing, &request, RequestGet, false, into);
  if (result != 0 && result != QxResultAnswerTooSmall) return result;
  std::vector<CommittedChange> none;
  uint64_t oldest = 0;
  result = ReadCommittedChanges(UINT64_MAX, &none, &sequence, &oldest);
  if (result != 0) return result;
  std::string storePath;
  if (!ResolveStorePath(&storePath)) return QxResultStorePathUnavailable;
  if (ResolveStoreTarget(storePath, &storeTarget, nullptr) != 0) return QxResultWatchUnavailable;
  groups = GroupsOfWatch(paths);
  if (signal.Open(StoreCommitFiles(storeTarget), CommitBellsFolder(storeTarget), BellsOfWatch(GroupsOfWatch(paths, GroupHashBells))) != 0)
    return QxResultWatchUnavailable;
  stale = true;
  mustRead = true;
  return 0;
}

// In a child made by fork, the notifications become the child's own; what
// came before is read from the store.
uint32_t Watch::OwnSignal() {
  if (!signal.Forked()) return 0;
  if (signal.Renew() != 0) return QxResultWatchUnavailable;
  stale = true;
  mustRead = true;
  return 0;
}

uint32_t Watch::Descriptor(intptr_t* descriptor) {
  std::lock_guard<std::mutex> guard(mutex);
  if (uint32_t result = OwnSignal()) return result;
  *descriptor = signal.descriptor;
  return 0;
}

uint32_t Watch::Read(const AnswerTarget& target) {
  std::lock_guard<std::mutex> guard(mutex);
  if (uint32_t result = OwnSignal()) return result;
  if (ready.empty()) {
    WatchWake wake = signal.Drain();
    if (wake == WatchWakeChanged) mustRead = true;
    if (wake != WatchWakeNone) stale = true;
    if (!stale) return QxResultWatchIdle;
    if (!mustRead && OnlyOthersCommitted()) {
      stale = false;
      return QxResultWatchIdle;
    }
    uint32_t result = CatchUp();
    if (result != 0) return result;
    if (ready.empty()) return QxResultWatchIdle;
  }
  const std::string& next = ready.front();
  uint32_t result = DeliverAnswer(target, next.data(), static_cast<uint32_t>(next.size()), QxResultOk);
  if (result == QxResultOk) ready.pop_front();
  return result;
}

// The ring vouches that every commit since ringAt touched none of the
// watch's groups: the watch moves on to the ring's position and sequence.
bool Watch::OnlyOthersCommitted() {
  const void* page = ringKnown ? ring.Page() : nullptr;
  if (page == nullptr) return false;
  CommitRingPosition to;
  uint64_t vouched = 0;
  if (ReadCommitRing(page, ringAt, groups, &to, &vouched) == CommitRingRead) return false;
  ringAt = to;
  if (vouched > sequence) sequence = vouched;
  return true;
}

uint32_t Watch::CatchUp() {
  mustRead = true;
  // Commits of other groups since the last reading need not be in this one:
  // a watch that listens to its bells is not woken by them, and the history
  // may have been cut past them by a fold since.
  OnlyOthersCommitted();
  // The ring's position before the reading: every commit up to it is in
  // what the reading finds (one under way holds the lock the reading waits
  // for). A lock file that is no longer the one at its name is opened anew.
  if (ring.Page() == nullptr) ring.Open(storeTarget);
  CommitRingPosition before;
  bool known = ReadCommitRingPosition(ring.Page(), &before);
  // Until the reading has succeeded the ring vouches for nothing newer.
  ringKnown = false;
  std::vector<CommittedChange> changes;
  uint64_t current = 0;
  uint64_t oldest = 0;
  uint32_t result = ReadCommittedChanges(sequence, &changes, &current, &oldest);
  if (result != 0) return result;
  ringAt = before;
  ringKnown = known;
  // Behind: the store no longer holds a change after the watch's sequence,
  // or its sequence went back.
  if (current < sequence || (current > sequence && (oldest == 0 || oldest > sequence + 1))) {
    result = Snapshot(current);
    if (result != 0) return result;
  } else {
    for (CommittedChange& change : changes) {
      if (change.sequence <= sequence) continue;
      // The history keeps no secret's value; a watch that asks for them
      // gets the value the store holds now.
      if (withSecrets)
        for (WatchedChange& setting : change.settings)
          if (setting.secret && !setting.valueKnown && !setting.removed && !setting.group &&
              WatchCovers(paths, setting.path, false))
            setting.valueKnown = CurrentValue(setting.path, &setting.value);
      std::string text;
      if (WriteChangeDocument(change, paths, withSecrets, false, &text)) ready.push_back(std::move(text));
      sequence = change.sequence;
    }
    if (current > sequence) sequence = current;
  }
  stale = false;
  mustRead = false;
  return 0;
}

uint32_t Watch::Snapshot(uint64_t current) {
  // The store's settings as a Get answers them: the journal's Sets included.
  static const char kEverything[] = "<wap-provisioningdoc><characteristic-query/></wap-provisioningdoc>";
  std::string answer;
  uint32_t result = ServeGet(kEverything, &answer);
  if (result != 0 && result != QxResultPartFailed) return result;
  XmlDocument parsed;
  parsed.options = ParseCharacterReferences;
  if (!parsed.ParseText(answer.c_str())) return QxResultOutOfMemory;
  CommittedChange state;
  state.sequence = current;
  std::vector<std::string> groups;
  std::shared_ptr<const Schema> schema = CurrentSchema();
  CollectAnswer(parsed.root, &groups, *schema, &state.settings);
  std::string text;
  WriteChangeDocument(state, paths, withSecrets, true, &text);
  ready.clear();
  ready.push_back(std::move(text));
  sequence = current;
  return 0;
}

}  // namespace detail
}  // namespace kestro
