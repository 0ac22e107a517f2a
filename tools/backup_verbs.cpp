// The backup verbs: export writes the store's settings (store and journal,
// as a Get sees them) as a Set document that restores them exactly; import
// applies such a document as one Set, and with --replace makes the store
// hold exactly the file; diff compares the store with the factory defaults
// or with such a file. The live DeviceInfo and read-only settings are never
// part of an export and are skipped by an import, so that even a "get --xml
// /" dump can be imported; secrets are exported only when asked for.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "platform/qxapi.h"
#include "tools/cli.h"
#include "tools/confirm.h"
#include "tools/service_client.h"
#include "tools/settings_document.h"
#include "tools/settings_path.h"
#include "tools/store_access.h"

namespace {

// What a secret's value is in kestro's own dumps: never a value to store.
constexpr char kHiddenSecret[] = "(secret)";

// Reads the schema and the store; false after a failure was told.
bool ReadStore(const Verb& verb, const std::vector<std::string>& below, SchemaFacts* facts,
               std::vector<StoredSetting>* stored, int* status) {
  // The session with the service stays open on success and on failure alike, so each caller closes
  // it on both paths. *status is set only when the result is false.
  uint32_t result = 0;
  std::string answer;
  if (!ReadSchemaFacts(facts, &result, &answer)) {
    *status = ReportRequestFailure(verb, "", result, answer);
    return false;
  }
  // The schema has to be read first, because its facts are what the stored settings are read with.
  result = ReadStoredSettings(*facts, below, stored, &answer);
  ReportAnswerWarnings(verb, answer);
  if (result != 0) {
    *status = ReportRequestFailure(verb, "", result, answer);
    return false;
  }
  return true;
}

// Writes text to path through a new file beside it, renamed into place:
// a backup is never half written. private_: mode 0600 (it holds secrets).
int WriteFileWhole(const std::string& path, const std::string& text, bool private_) {
  // The new file lies in the target's own folder, so the rename stays within one file system.
  // Until that rename the old backup is untouched, and a failed write removes only the new file.
  std::string temporary = path + ".kestro-new";
#ifdef _WIN32
  int fd = _open(temporary.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  // A leftover of an interrupted run is removed first, because O_EXCL fails on an existing name.
  // Creating the file afresh also makes the mode count: opening an existing 0644 file would keep
  // 0644 even for secrets. 0666 is narrowed by the user's umask.
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, private_ ? 0600 : 0666);
#endif
  if (fd < 0) return errno;
  size_t written = 0;
  int error = 0;
  while (written < text.size() && error == 0) {
    auto got = write(fd, text.data() + written, static_cast<unsigned>(text.size() - written));
    // An interrupted write is tried again; a short one advances written, and the loop sends the
    // rest.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) error = errno != 0 ? errno : EIO;
    else written += static_cast<size_t>(got);
  }
#ifndef _WIN32
  if (error == 0 && fsync(fd) != 0) error = errno;
#endif
  if (close(fd) != 0 && error == 0) error = errno;
#ifdef _WIN32
  // On Windows the C library's rename fails when the target exists, so the old file has to go
  // first.
  if (error == 0) remove(path.c_str());
#endif
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) remove(temporary.c_str());
  return error;
}

// The settings of an import file that a Set may write: without read-only
// ones, and without a secret written as kestro hides it. What was left out
// is said once.
std::vector<StoredSetting> Importable(const Verb& verb, const SchemaFacts& facts,
                                      const std::vector<StoredSetting>& settings) {
  std::vector<StoredSetting> kept;
  size_t readOnly = 0;
  std::vector<std::string> hidden;
  for (const StoredSetting& setting : settings) {
    std::string path = KeysText(setting.keys);
    // The first key is tested as well as the schema's read-only list, so a DeviceInfo entry the
    // list does not name is skipped too.
    if (facts.readOnly.count(path) != 0 || (!setting.keys.empty() && setting.keys[0] == "DeviceInfo")) {
      ++readOnly;
      continue;
    }
    // Both conditions are needed: an ordinary setting whose value happens to be the text
    // "(secret)" is still imported.
    if (facts.secret.count(path) != 0 && setting.value == kHiddenSecret) {
      hidden.push_back(path);
      continue;
    }
    kept.push_back(setting);
  }
  if (readOnly != 0) Complain(verb, "skipped %zu read-only settings (DeviceInfo and the like)", readOnly);
  for (const std::string& path : hidden)
    Complain(verb, "skipped %s: the file holds \"(secret)\" in place of its value", EscapeText(path).c_str());
  return kept;
}

// An unreadable file and a malformed one both end with ExitUsage. No request has gone to the
// settings service at this point in either caller, so a bad file costs no session.
bool ReadImportFile(const Verb& verb, const char* operand, std::vector<StoredSetting>* settings, int* status) {
  std::string text;
  if (!ReadInputOrComplain(verb, operand, &text)) {
    *status = ExitUsage;
    return false;
  }
  std::string error;
  if (!ReadSetDocument(text, settings, &error)) {
    // An error that begins with a digit and holds a colon carries its own position and follows the
    // file name directly: "4: bad" prints as "f.xml:4: bad". Other text gets a space first:
    // "f.xml: bad".
    fprintf(stderr, "%s:%s\n", OneLine(InputName(operand).c_str()).c_str(),
            (error.find(':') != std::string::npos && error[0] >= '0' && error[0] <= '9' ? error : " " + error).c_str());
    *status = ExitUsage;
    return false;
  }
  return true;
}

// "PATH: stored -> other" lines of the settings that differ; secrets
// compared but never shown.
size_t PrintDifferences(const SchemaFacts& facts, const std::vector<StoredSetting>& stored,
                        const std::vector<StoredSetting>& other, bool otherHoldsSecrets) {
  // The map points into other, which must stay unchanged while it is used. emplace keeps the first
  // entry of a path, so a later duplicate in the file is not compared.
  std::map<std::string, const StoredSetting*> theirs;
  for (const StoredSetting& setting : other) theirs.emplace(KeysText(setting.keys), &setting);
  // Holds the paths already dealt with, including those found equal or left out on purpose, so
  // that the second loop shows only what the store lacks.
  std::set<std::string> seen;
  size_t differ = 0;
  auto show = [&](const std::string& path, const StoredSetting* a, const StoredSetting* b) {
    bool secret = facts.secret.count(path) != 0;
    auto side = [&](const StoredSetting* s, const StoredSetting* against) {
      // Absence is tested before secrecy, so a secret held by one side only shows as "(none) ->
      // (secret)". Two differing secrets show as "(secret) -> (secret)", which says that they
      // differ and not how.
      if (s == nullptr) return std::string("(none)");
      if (secret) return std::string("(secret)");
      std::string text = EscapeText(s->value);
      // Equal values get here only when the datatypes differ, and without the type both sides
      // would look the same: a value 5 stored as X against Y prints "5 (X) -> 5 (Y)".
      if (against != nullptr && against->value == s->value) text += " (" + s->datatype + ")";
      return text;
    };
    Output(EscapeText(path) + ": " + side(a, b) + " -> " + side(b, a) + "\n");
    ++differ;
  };
  for (const StoredSetting& setting : stored) {
    std::string path = KeysText(setting.keys);
    seen.insert(path);
    auto found = theirs.find(path);
    const StoredSetting* match = found != theirs.end() ? found->second : nullptr;
    // A file written without --secrets leaves them out on purpose.
    if (match == nullptr && facts.secret.count(path) != 0 && !otherHoldsSecrets) continue;
    if (match != nullptr && match->value == setting.value && match->datatype == setting.datatype) continue;
    show(path, &setting, match);
  }
  for (const StoredSetting& setting : other) {
    std::string path = KeysText(setting.keys);
    // The insert fails for a path the first loop saw and for a second copy within other, so each
    // missing setting is shown once.
    if (seen.insert(path).second) show(path, nullptr, &setting);
  }
  return differ;
}

}  // namespace

// Settings are read, filtered and turned into text before the output file is touched, so a failed
// read leaves an earlier backup as it was.
int RunExport(const Verb& verb, int argc, char** argv) {
  const OptionRule rules[] = {{"--secrets", false}, {"--output", true, "-o"}, kStoreOption};
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, rules, sizeof rules / sizeof rules[0], &line, &status) ||
      !ChooseStore(verb, line, &status))
    return status;
  if (line.operands.size() > 1) return UsageError(verb, "give at most one settings path");
  std::vector<std::string> below;
  if (!line.operands.empty()) {
    SettingsPath path;
    std::string error;
    if (!ParseSettingsPath(line.operands[0], &path, &error))
      return UsageError(verb, "%s: %s", OneLine(line.operands[0]).c_str(), error.c_str());
    // The keys to read below are the path's groups, with the name as the last key when there is
    // one. Without an operand the list stays empty, and the whole store is read.
    below = path.groups;
    if (!path.name.empty()) below.push_back(path.name);
  }
  SchemaFacts facts;
  std::vector<StoredSetting> stored;
  if (!ReadStore(verb, below, &facts, &stored, &status)) {
    CloseSession();
    return status;
  }
  // What follows works on copies in memory, so the session is not held while the output is
  // written.
  CloseSession();
  bool secrets = line.Has("--secrets");
  std::vector<StoredSetting> kept;
  size_t left = 0;
  for (const StoredSetting& setting : stored) {
    if (!secrets && facts.secret.count(KeysText(setting.keys)) != 0) {
      ++left;
      continue;
    }
    kept.push_back(setting);
  }
  if (left != 0) Complain(verb, "left out %zu secret settings; --secrets exports them too", left);
  std::string text = WriteSetDocument(ParmItems(kept));
  const std::string* output = line.Value("--output");
  // "-" means the same as giving no --output.
  if (output == nullptr || *output == "-") {
    Output(text);
    return ExitOk;
  }
  // With --secrets the file is made readable and writable by its owner alone.
  if (int error = WriteFileWhole(*output, text, secrets)) {
    Complain(verb, "%s: %s", OneLine(output->c_str()).c_str(), strerror(error));
    return ExitFailed;
  }
  return ExitOk;
}

// The file's settings become the first items of one list, --replace appends resets and removals to
// it, and the whole list goes out as a single Set. Nothing is sent to be stored before that
// request, so a "no" to the question, or a failure earlier on, leaves the store as it was.
int RunImport(const Verb& verb, int argc, char** argv) {
  const OptionRule rules[] = {{"--replace", false}, {"--yes", false}, {"--dry-run", false}, kStoreOption};
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, rules, sizeof rules / sizeof rules[0], &line, &status) ||
      !ChooseStore(verb, line, &status))
    return status;
  if (line.operands.size() != 1) return UsageError(verb, "give one file, as \"kestro export\" writes it");
  std::vector<StoredSetting> fromFile;
  if (!ReadImportFile(verb, line.operands[0], &fromFile, &status)) return status;
  SchemaFacts facts;
  std::vector<StoredSetting> stored;
  if (!ReadStore(verb, {}, &facts, &stored, &status)) {
    CloseSession();
    return status;
  }
  std::vector<StoredSetting> settings = Importable(verb, facts, fromFile);
  std::vector<SetItem> items = ParmItems(settings);
  if (line.Has("--replace")) {
    // Everything else back to its factory default, or removed; a group
    // that neither the file nor the defaults hold anything of goes whole.
    std::set<std::string> inFile, keptGroups;
    // Filled from the whole file, not from the filtered settings: an entry the import skips, such
    // as a hidden secret, still counts as held by the file, and --replace does not remove it.
    for (const StoredSetting& setting : fromFile) inFile.insert(KeysText(setting.keys));
    auto keepGroupsOf = [&](const std::vector<std::string>& keys) {
      // Stops before the last key, which is the setting's own name: Network, WiFi, Name records
      // the group Network and the group Network, WiFi.
      for (size_t n = 1; n < keys.size(); ++n) keptGroups.insert(KeysText({keys.begin(), keys.begin() + n}));
    };
    for (const StoredSetting& setting : fromFile) keepGroupsOf(setting.keys);
    // Groups of the factory defaults are kept as well, since settings reset to their defaults live
    // in them.
    for (const auto& entry : facts.defaults) keepGroupsOf(entry.second.keys);
    std::vector<std::string> keptSecrets;
    std::set<std::string> removedGroups;
    size_t removals = 0;
    for (const StoredSetting& setting : stored) {
      std::string path = KeysText(setting.keys);
      if (inFile.count(path) != 0) continue;
      if (facts.secret.count(path) != 0) {
        keptSecrets.push_back(path);
        continue;
      }
      auto fallback = facts.defaults.find(path);
      if (fallback != facts.defaults.end()) {
        // A setting with a factory default is written back to it rather than removed, and one that
        // already equals it in value and datatype needs no item.
        if (fallback->second.value != setting.value || fallback->second.datatype != setting.datatype)
          items.push_back(SetItem{SetItemParm, fallback->second});
        continue;
      }
      // The outermost group of it that is to go, else the setting alone.
      std::vector<std::string> group;
      // Goes from the outside in and takes the first group not kept. For Guest, Net, Name with
      // nothing kept under Guest, the whole of Guest goes; if Guest is kept but Guest, Net is not,
      // only the inner group goes. With both kept, group stays empty.
      for (size_t n = 1; n < setting.keys.size() && group.empty(); ++n) {
        std::vector<std::string> candidate(setting.keys.begin(), setting.keys.begin() + n);
        if (keptGroups.count(KeysText(candidate)) == 0) group = candidate;
      }
      // Counts settings, not items, for the question below: three settings in one vanishing group
      // count as 3 but make a single item. Resets to a default are not counted.
      ++removals;
      if (group.empty()) {
        items.push_back(SetItem{SetItemNoParm, setting});
      } else if (removedGroups.insert(KeysText(group)).second) {
        items.push_back(SetItem{SetItemNoGroup, StoredSetting{group, "", ""}});
      }
    }
    for (const std::string& path : keptSecrets)
      Complain(verb, "kept the secret setting %s, which the file does not hold", EscapeText(path).c_str());
    // A dry run stores nothing and so has nothing to confirm.
    if (removals != 0 && !line.Has("--dry-run")) {
      std::string question = "Remove " + std::to_string(removals) + " settings that are in neither the file nor the factory defaults?";
      ConfirmAnswer answer = Confirm(question.c_str(), line.Has("--yes"));
      if (answer == ConfirmNo) {
        CloseSession();
        Complain(verb, "nothing was changed");
        return ExitFailed;
      }
    }
  }
  // Tested after --replace has added its items: a file without settings can still lead to a
  // request that resets or removes what is stored.
  if (items.empty()) {
    CloseSession();
    Complain(verb, "the file holds no setting to import; nothing was changed");
    return ExitOk;
  }
  std::string request = WriteSetDocument(items, " change=\"import\"");
  std::string answer;
  bool dryRun = line.Has("--dry-run");
  // A dry run sends the very same request with a flag, so the service's own checks decide the
  // result in both cases.
  uint32_t result = SendRequest(ActionSet, request, dryRun ? QX_FLAG_DRY_RUN : 0, &answer);
  CloseSession();
  ReportAnswerWarnings(verb, answer);
  if (result != 0) return ReportRequestFailure(verb, InputName(line.operands[0]), result, answer, true);
  // The number is that of the file's settings left after filtering; resets and removals added by
  // --replace are not in it.
  OutputFormat("%s %zu settings from %s\n", dryRun ? "would import" : "imported", settings.size(),
               OneLine(InputName(line.operands[0]).c_str()).c_str());
  if (dryRun) Complain(verb, "dry run: the request was checked, nothing was stored");
  return ExitOk;
}

// The result serves scripts as that of diff does: ExitOk when nothing differs, ExitFailed when a
// difference was printed. A failed read returns its own status earlier.
int RunDiff(const Verb& verb, int argc, char** argv) {
  const OptionRule rules[] = {{"--defaults", false}, kStoreOption};
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, rules, sizeof rules / sizeof rules[0], &line, &status) ||
      !ChooseStore(verb, line, &status))
    return status;
  if (line.operands.size() > 1 || (line.Has("--defaults") && !line.operands.empty()))
    return UsageError(verb, "compare with --defaults or with one FILE");
  std::vector<StoredSetting> other;
  // Stays true when comparing with the defaults, so a stored secret that has no default is listed
  // as a difference.
  bool holdsSecrets = true;
  if (!line.operands.empty()) {
    if (!ReadImportFile(verb, line.operands[0], &other, &status)) return status;
  }
  SchemaFacts facts;
  std::vector<StoredSetting> stored;
  if (!ReadStore(verb, {}, &facts, &stored, &status)) {
    CloseSession();
    return status;
  }
  CloseSession();
  // Without a file the defaults are the other side, whether or not --defaults was given.
  if (line.operands.empty()) {
    for (const auto& entry : facts.defaults)
      if (facts.readOnly.count(entry.first) == 0) other.push_back(entry.second);
  } else {
    std::vector<StoredSetting> kept;
    // For a file it starts false and turns true at the first secret with a real value. A file
    // exported without --secrets thus keeps it false, and stored secrets missing from it are not
    // reported; one real secret in the file makes every other missing one a difference.
    holdsSecrets = false;
    for (StoredSetting& setting : other) {
      std::string path = KeysText(setting.keys);
      if (facts.readOnly.count(path) != 0 || (!setting.keys.empty() && setting.keys[0] == "DeviceInfo")) continue;
      if (facts.secret.count(path) != 0) {
        // The placeholder is dropped rather than compared, since it would differ from nearly any
        // real value.
        if (setting.value == kHiddenSecret) continue;
        holdsSecrets = true;
      }
      kept.push_back(std::move(setting));
    }
    other.swap(kept);
  }
  return PrintDifferences(facts, stored, other, holdsSecrets) == 0 ? ExitOk : ExitFailed;
}
