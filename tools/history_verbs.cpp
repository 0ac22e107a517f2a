// The history verbs: log, which prints the store's changes newest first,
// and undo and rollback, which take one change back. Taking back is one new
// Set, all or nothing, that puts each setting the change touched back to
// the value it had before, removes what it created and, where it created a
// group that now holds nothing else, the group; the Set names itself
// (change="undo" or "rollback", reverts="SEQ") so that the history tells it
// from any other, and a second undo walks one change further back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/qxapi.h"
#include "tools/cli.h"
#include "tools/confirm.h"
#include "tools/history_client.h"
#include "tools/json_output.h"
#include "tools/service_client.h"
#include "tools/settings_document.h"
#include "tools/settings_path.h"
#include "tools/store_access.h"

namespace {

// The loop also runs with at equal to the size, so the last key is kept: "A/B/C" gives three keys,
// "A/" gives "A" and an empty key, and an empty path gives one empty key.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> keys;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    keys.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return keys;
}

// "root (pid 812, kestro, session QXAPI_0A1B2C3D)".
std::string AuthorText(const LoggedChange& change) {
  // The user name can be missing from an entry; the numeric uid then stands in for it.
  std::string who = change.user.empty() ? "uid " + std::to_string(change.uid) : change.user;
  who += " (pid " + std::to_string(change.pid);
  if (!change.program.empty()) who += ", " + EscapeText(change.program);
  if (!change.session.empty()) who += ", session " + EscapeText(change.session);
  return who + ")";
}

// Absence is tested before secrecy, so a secret that was just created reads "(none) -> (secret)".
std::string SideText(const LoggedSetting& setting, bool present, const std::string& value) {
  if (!present) return "(none)";
  if (setting.secret) return "(secret)";
  return EscapeText(value);
}

std::string SettingText(const LoggedSetting& setting) {
  if (setting.group) return EscapeText(setting.path) + "/: " + (setting.hasNew ? "created" : "removed");
  return EscapeText(setting.path) + ": " + SideText(setting, setting.hadOld, setting.oldValue) + " -> " +
         SideText(setting, setting.hasNew, setting.newValue);
}

void PrintChange(const LoggedChange& change) {
  std::string head = "#" + std::to_string(change.sequence) + " " + TimeText(change.time, true) + "  " +
                     AuthorText(change);
  // A plain set is the usual case and goes unmarked; another kind is named, as in "undo of #12".
  if (change.kind != "set") {
    head += "  " + change.kind;
    if (change.reverts != 0) head += " of #" + std::to_string(change.reverts);
  }
  Output(head + "\n");
  if (!change.requester.empty())
    Output("  from " + EscapeText(change.requester) + ", request " + EscapeText(change.requestId) + "\n");
  if (change.settings.empty()) Output("  (no setting changed)\n");
  for (const LoggedSetting& setting : change.settings) Output("  " + SettingText(setting) + "\n");
}

void WriteJsonChange(JsonWriter* json, const LoggedChange& change) {
  json->BeginObject();
  json->Key("seq");
  json->Number(static_cast<int64_t>(change.sequence));
  json->Key("time");
  json->String(TimeText(change.time, false));
  json->Key("kind");
  json->String(change.kind);
  json->Key("uid");
  json->Number(static_cast<int64_t>(change.uid));
  json->Key("user");
  json->String(change.user);
  json->Key("pid");
  json->Number(static_cast<int64_t>(change.pid));
  json->Key("program");
  json->String(change.program);
  json->Key("session");
  json->String(change.session);
  // These keys are left out rather than written empty, so a reader of the JSON must expect a local
  // change without requester and requestId, and likewise an entry without reverts.
  if (!change.requester.empty()) {
    json->Key("requester");
    json->String(change.requester);
    json->Key("requestId");
    json->String(change.requestId);
  }
  if (change.reverts != 0) {
    json->Key("reverts");
    json->Number(static_cast<int64_t>(change.reverts));
  }
  json->Key("settings");
  json->BeginArray();
  for (const LoggedSetting& setting : change.settings) {
    json->BeginObject();
    json->Key("path");
    json->String(setting.path);
    // A group has no values: its object ends after path and group, without old, new or datatype.
    if (setting.group) {
      json->Key("group");
      json->String(setting.hasNew ? "created" : "removed");
    } else {
      if (setting.secret) {
        json->Key("secret");
        json->Bool(true);
      }
      // Both keys are written for every parameter. Null stands for no value as well as for a
      // secret one, so a reader has to look at "secret" before taking null to mean that the
      // setting did not exist.
      json->Key("old");
      if (setting.hadOld && !setting.secret) json->String(setting.oldValue);
      else json->Null();
      json->Key("new");
      if (setting.hasNew && !setting.secret) json->String(setting.newValue);
      else json->Null();
      if (!setting.secret) {
        json->Key("created");
        json->Bool(!setting.hadOld);
        json->Key("removed");
        json->Bool(!setting.hasNew);
      }
      json->Key("datatype");
      json->String(setting.datatype);
    }
    json->EndObject();
  }
  json->EndArray();
  json->EndObject();
}

// Reads the history, telling the service's notes once; false after a
// failure was reported, with *status set.
bool FetchHistory(const Verb& verb, const std::string& path, HistoryView* view, int* status) {
  std::string answer;
  uint32_t result = ReadHistory(path, view, &answer);
  // Warnings are told before the result is looked at, so they appear for a failed request too.
  ReportAnswerWarnings(verb, answer);
  if (result != 0) {
    *status = ReportRequestFailure(verb, "", result, answer);
    return false;
  }
  for (const std::string& note : view->notes) Complain(verb, "warning: %s", OneLine(note.c_str()).c_str());
  return true;
}

// The Set that takes change back, and what it says to the user.
int Revert(const Verb& verb, const CommandLine& line, const LoggedChange& change, const char* kind) {
  // Works in three steps: compare the change with what the store holds now, gather the items of
  // one Set, then ask if needed and send it. The present values decide, not the later history
  // entries, so a setting that was changed and has since returned to the same value is no
  // conflict.
  SchemaFacts facts;
  uint32_t result = 0;
  std::string answer;
  if (!ReadSchemaFacts(&facts, &result, &answer)) return ReportRequestFailure(verb, "", result, answer);
  std::vector<StoredSetting> stored;
  result = ReadStoredSettings(facts, {}, &stored, &answer);
  if (result != 0) return ReportRequestFailure(verb, "", result, answer);
  // The map points into stored, which therefore must not grow or be reordered from here on.
  // KeysText has to give the same spelling as the paths in the history, or the lookup below would
  // take a setting for absent.
  std::map<std::string, const StoredSetting*> now;
  for (const StoredSetting& setting : stored) now.emplace(KeysText(setting.keys), &setting);

  std::vector<SetItem> items;
  std::vector<std::string> conflicts, secrets, done;
  for (const LoggedSetting& setting : change.settings) {
    // Groups wait for the loop further down, which needs the finished list of removals.
    if (setting.group) continue;
    if (setting.secret) {
      secrets.push_back(setting.path);
      continue;
    }
    auto found = now.find(setting.path);
    const StoredSetting* current = found != now.end() ? found->second : nullptr;
    // True when the setting still is as the change left it: holding the new value, or absent if
    // the change removed it. After a change from 5 to 7, a present 7 passes, while 9 or no setting
    // at all is a conflict. A conflict is only noted here; the item is still built, for the user
    // to decide on.
    bool asLeft = setting.hasNew ? current != nullptr && current->value == setting.newValue : current == nullptr;
    std::string currentText = current != nullptr ? EscapeText(current->value) : "(none)";
    std::string backText = setting.hadOld ? EscapeText(setting.oldValue) : "(none)";
    if (!asLeft) {
      conflicts.push_back(EscapeText(setting.path) + " was changed again since #" + std::to_string(change.sequence) +
                          ": it holds " + currentText + " (#" + std::to_string(change.sequence) + " left " +
                          (setting.hasNew ? EscapeText(setting.newValue) : std::string("(none)")) + ")");
    }
    if (setting.hadOld) {
      // The same default serves the comparison and the Set, so an entry without a datatype is not
      // sent again when the store already holds the value as a string.
      std::string datatype = setting.datatype.empty() ? "string" : setting.datatype;
      // Already back to the old state, so no item is needed. The datatype counts as well: the same
      // text under another type is still sent.
      if (current != nullptr && current->value == setting.oldValue && current->datatype == datatype) continue;
      items.push_back(SetItem{SetItemParm, StoredSetting{SplitPath(setting.path), setting.oldValue, datatype}});
    } else if (current != nullptr) {
      // The setting did not exist before the change, so taking the change back means removing it;
      // if it is gone already, the last branch skips it.
      items.push_back(SetItem{SetItemNoParm, StoredSetting{SplitPath(setting.path), "", ""}});
    } else {
      continue;
    }
    done.push_back(EscapeText(setting.path) + ": " + currentText + " -> " + backText);
  }
  // A group the change made goes too, when it would hold nothing else.
  std::vector<std::vector<std::string>> removedGroups;
  for (const LoggedSetting& setting : change.settings) {
    // Only groups the change itself created are candidates. One that existed before is never
    // removed here, even if its last setting goes.
    if (!setting.group || setting.hadOld || !setting.hasNew) continue;
    std::vector<std::string> group = SplitPath(setting.path);
    bool inside = false;
    for (const auto& removed : removedGroups) inside = inside || KeysWithin(group, removed);
    // A group within one that is already being removed goes along with it and needs no item of its
    // own.
    if (inside) continue;
    size_t holds = 0, leaving = 0;
    for (const StoredSetting& current : stored) holds += KeysWithin(current.keys, group) ? 1 : 0;
    for (const SetItem& item : items)
      leaving += item.kind == SetItemNoParm && KeysWithin(item.setting.keys, group) ? 1 : 0;
    // The group goes only if each setting stored in it is being removed by this same Set. With 3
    // settings held and 2 leaving, the third came from elsewhere, so the group stays and the 2 are
    // removed singly.
    if (holds == 0 || holds != leaving) continue;
    // One removal of the group replaces the single removals inside it. Their lines stay in done,
    // so the user still sees each setting that goes.
    std::vector<SetItem> kept;
    for (SetItem& item : items)
      if (!(item.kind == SetItemNoParm && KeysWithin(item.setting.keys, group))) kept.push_back(std::move(item));
    items.swap(kept);
    items.push_back(SetItem{SetItemNoGroup, StoredSetting{group, "", ""}});
    removedGroups.push_back(group);
    done.push_back(EscapeText(setting.path) + "/: removed");
  }
  // Told whether or not anything else can be put back, since the result is then only part of the
  // change.
  if (!secrets.empty()) {
    std::string list;
    for (const std::string& path : secrets) list += (list.empty() ? "" : ", ") + EscapeText(path);
    Complain(verb, "the secret settings %s are left as they are: their old values are not recorded", list.c_str());
  }
  // Tested before the conflicts, so that nobody is asked to confirm a Set with nothing in it.
  // Having nothing to do counts as success.
  if (items.empty()) {
    Complain(verb, "#%llu left nothing that can be put back; nothing was changed",
             static_cast<unsigned long long>(change.sequence));
    return ExitOk;
  }
  // One answer covers all conflicts, and a refusal sends nothing, not even the items without a
  // conflict. A dry run asks as well, since this comes before the flag is looked at.
  if (!conflicts.empty()) {
    for (const std::string& conflict : conflicts) Complain(verb, "%s", conflict.c_str());
    ConfirmAnswer answerGiven = Confirm("Put them back all the same?", line.Has("--yes"));
    if (answerGiven != ConfirmYes) {
      Complain(verb, answerGiven == ConfirmNoTerminal ? "nothing was changed; give --yes to put them back all the same"
                                                       : "nothing was changed");
      return ExitFailed;
    }
  }
  // These attributes put kind and reverts into the history entry, and RunUndo later depends on
  // them to know what was undone. Both values are plain words or digits, so they need no escaping.
  std::string attributes = std::string(" change=\"") + kind + "\" reverts=\"" + std::to_string(change.sequence) + "\"";
  std::string request = WriteSetDocument(items, attributes);
  bool dryRun = line.Has("--dry-run");
  // A dry run sends the very same document and differs only in the flag, so the service checks
  // what a real run would send.
  result = SendRequest(ActionSet, request, dryRun ? QX_FLAG_DRY_RUN : 0, &answer);
  ReportAnswerWarnings(verb, answer);
  if (result != 0) return ReportRequestFailure(verb, "", result, answer, true);
  // Printed only after the service accepted the Set, so done never claims a change that was
  // refused.
  OutputFormat("%s #%llu (%s %s)\n", dryRun ? "would take back" : "took back",
               static_cast<unsigned long long>(change.sequence), change.kind.c_str(), TimeText(change.time, true).c_str());
  for (const std::string& text : done) Output("  " + text + "\n");
  if (dryRun) Complain(verb, "dry run: the request was checked, nothing was stored");
  return ExitOk;
}

const OptionRule kRevertOptions[] = {{"--yes", false}, {"--dry-run", false}, kStoreOption};

}  // namespace

// Asks for the history once per path, merges the answers by sequence number, and only then applies
// --since and -n, so both count over all paths together.
int RunLog(const Verb& verb, int argc, char** argv) {
  const OptionRule rules[] = {{"--max-count", true, "-n"}, {"--since", true}, {"--json", false}, kStoreOption};
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, rules, sizeof rules / sizeof rules[0], &line, &status) ||
      !ChooseStore(verb, line, &status))
    return status;
  // 0 stands for no limit, which is why a count of 0 from the user is refused below.
  uint64_t limit = 0;
  if (const std::string* count = line.Value("--max-count")) {
    char* end = nullptr;
    limit = strtoull(count->c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the number around, so "-1" would become a huge limit
    // if the sign were not caught here.
    if (count->empty() || *end != '\0' || (*count)[0] == '-' || limit == 0)
      return UsageError(verb, "-n takes a number of changes, 1 or more: %s", OneLine(count->c_str()).c_str());
  }
  int64_t since = INT64_MIN;
  if (const std::string* text = line.Value("--since")) {
    if (!ParseSinceTime(*text, static_cast<int64_t>(time(nullptr)), &since))
      return UsageError(verb, "--since takes a UTC time (2026-12-25T10:00:00Z, 2026-12-25) or a time ago (30m, 2h, 3d, 1w): %s",
                        OneLine(text->c_str()).c_str());
  }
  std::vector<std::string> paths;
  for (const char* operand : line.operands) {
    SettingsPath path;
    std::string error;
    if (!ParseSettingsPath(operand, &path, &error))
      return UsageError(verb, "%s: %s", OneLine(operand).c_str(), error.c_str());
    std::string text = PathText(path);
    // The root path becomes the empty string, which ReadHistory takes as the whole history.
    paths.push_back(text == "/" ? std::string() : text);
  }
  if (paths.empty()) paths.push_back(std::string());
  // Keyed by sequence, so a change that touched two of the paths is shown once, and walking the
  // map backwards gives newest first.
  std::map<uint64_t, LoggedChange> changes;
  HistoryView view;
  for (size_t i = 0; i < paths.size(); ++i) {
    HistoryView one;
    if (!FetchHistory(verb, paths[i], &one, &status)) {
      // From the first request on, each way out closes the session; the returns above come before
      // any request.
      CloseSession();
      return status;
    }
    if (i == 0) view = one;
    for (LoggedChange& change : one.changes) changes.emplace(change.sequence, std::move(change));
  }
  CloseSession();
  std::vector<const LoggedChange*> shown;
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    // Skips rather than stops: the order is by sequence, and a clock that was set back can give a
    // later change an earlier time. The limit is tested afterwards, so skipped changes do not use
    // it up.
    if (it->second.time < since) continue;
    if (limit != 0 && shown.size() >= limit) break;
    shown.push_back(&it->second);
  }
  if (line.Has("--json")) {
    JsonWriter json;
    json.BeginObject();
    json.Key("current");
    json.Number(static_cast<int64_t>(view.current));
    json.Key("oldest");
    json.Number(static_cast<int64_t>(view.oldest));
    json.Key("changes");
    json.BeginArray();
    for (const LoggedChange* change : shown) WriteJsonChange(&json, *change);
    json.EndArray();
    json.EndObject();
    Output(json.Finish());
    return ExitOk;
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    if (i != 0) Output("\n");
    PrintChange(*shown[i]);
  }
  return ExitOk;
}

// Picks its target from the history alone and keeps no record of its own, so how far repeated
// undos have come can be read from the store's entries.
int RunUndo(const Verb& verb, int argc, char** argv) {
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kRevertOptions, sizeof kRevertOptions / sizeof kRevertOptions[0], &line,
                       &status) ||
      !ChooseStore(verb, line, &status))
    return status;
  if (!line.operands.empty()) return UsageError(verb, "undo takes no operands; \"kestro rollback SEQ\" takes back change SEQ");
  HistoryView view;
  // The empty path asks for the whole history, as an undo entry missing from the view would make
  // its change look as if it still stood.
  if (!FetchHistory(verb, "", &view, &status)) {
    CloseSession();
    return status;
  }
  // The newest change that is no undo and that no undo took back yet.
  std::set<uint64_t> undone;
  // With #1 and #2 set and #3 an undo of #2, undone holds 2; the walk passes #3 and #2 and stops
  // at #1. A rollback is not counted here, so it can itself be undone like a set.
  for (const LoggedChange& change : view.changes)
    if (change.kind == "undo") undone.insert(change.reverts);
  const LoggedChange* target = nullptr;
  // Walks from the back because the changes are listed oldest first. The target points into
  // view.changes, so the view has to stay unchanged until Revert is done.
  for (auto it = view.changes.rbegin(); it != view.changes.rend() && target == nullptr; ++it)
    if (it->kind != "undo" && undone.count(it->sequence) == 0) target = &*it;
  if (target == nullptr) {
    CloseSession();
    Complain(verb, "nothing to undo: the history holds no change that was not undone");
    return ExitFailed;
  }
  status = Revert(verb, line, *target, "undo");
  CloseSession();
  return status;
}

// Takes back one change of any kind by its number, an undo or another rollback included; unlike
// RunUndo it does not ask whether the change was taken back before.
int RunRollback(const Verb& verb, int argc, char** argv) {
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kRevertOptions, sizeof kRevertOptions / sizeof kRevertOptions[0], &line,
                       &status) ||
      !ChooseStore(verb, line, &status))
    return status;
  if (line.operands.size() != 1) return UsageError(verb, "give the number of one change (\"kestro log\" shows them)");
  std::string text = line.operands[0];
  // The log prints "#12", so that form is accepted as well as "12".
  if (!text.empty() && text[0] == '#') text.erase(0, 1);
  char* end = nullptr;
  uint64_t sequence = strtoull(text.c_str(), &end, 10);
  // No change is numbered 0, and the sign is refused because strtoull would wrap "-1" around to a
  // very large number.
  if (text.empty() || *end != '\0' || text[0] == '-' || sequence == 0)
    return UsageError(verb, "%s: a change is named by its number, as \"kestro log\" shows it",
                      OneLine(line.operands[0]).c_str());
  HistoryView view;
  if (!FetchHistory(verb, "", &view, &status)) {
    CloseSession();
    return status;
  }
  const LoggedChange* target = nullptr;
  for (const LoggedChange& change : view.changes)
    if (change.sequence == sequence) target = &change;
  if (target == nullptr) {
    CloseSession();
    // With 12 the oldest kept and 40 the latest, 55 was never given out, while 7 has been dropped;
    // each gets its own message.
    if (sequence > view.current)
      Complain(verb, "there is no change #%llu: the latest is #%llu", static_cast<unsigned long long>(sequence),
               static_cast<unsigned long long>(view.current));
    else
      Complain(verb, "change #%llu is no longer in the history: the oldest kept is #%llu",
               static_cast<unsigned long long>(sequence), static_cast<unsigned long long>(view.oldest));
    return ExitFailed;
  }
  status = Revert(verb, line, *target, "rollback");
  CloseSession();
  return status;
}
