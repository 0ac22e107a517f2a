// kestro edit: the settings below a path in a temporary file (mode 0600) as
// an export writes them, the user's editor on it ($VISUAL, $EDITOR, else
// vi), and then the difference between what was written out and what the
// editor left applied as one Set. Only that difference is sent, so a
// change someone else made meanwhile to another setting stays; a setting
// the edit changed and someone else changed too stops the edit, nothing
// applied. Settings deleted in the editor are removed after a confirmation
// (or --yes). A Set that fails brings the editor back with the errors at
// the top of the file as comments; a file left as it was changes nothing.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/qxapi.h"
#include "tools/cli.h"
#include "tools/confirm.h"
#include "tools/service_client.h"
#include "tools/settings_document.h"
#include "tools/settings_path.h"
#include "tools/store_access.h"
#include "xml/document.h"

namespace {

// The temporary file, removed however the verb ends.
struct EditFile {
  // Empty means there is no file of ours to remove; the destructor goes by this alone.
  std::string path;
  ~EditFile() {
    if (!path.empty()) remove(path.c_str());
  }
  // Creates the file exclusively and keeps only its name: the descriptor is closed again, and
  // Write, the editor and ReadInput each open the file by path.
  bool Make(std::string* reason) {
    const char* folder = getenv("TMPDIR");
#ifdef _WIN32
    if (folder == nullptr || folder[0] == '\0') folder = getenv("TEMP");
    if (folder == nullptr || folder[0] == '\0') folder = ".";
    std::string pattern = std::string(folder) + "\\kestro-edit-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // This only fills in the X's and creates nothing. The _O_EXCL open below makes the file, and
    // fails if the name has been taken in between.
    if (_mktemp_s(name.data(), name.size()) != 0) {
      *reason = strerror(errno);
      return false;
    }
    path = std::string(name.data()) + ".xml";
    int fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    if (folder == nullptr || folder[0] == '\0') folder = "/tmp";
    std::string pattern = std::string(folder) + "/kestro-edit-XXXXXX.xml";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The 4 is the length of ".xml", which mkstemps needs to find the X's in front of the suffix.
    // path is set only on success, so the destructor cannot remove a file that was not made here.
    int fd = mkstemps(name.data(), 4);  // 0600, O_EXCL
    if (fd >= 0) path = name.data();
#endif
    if (fd < 0) {
      *reason = strerror(errno);
      // On Windows path is set before the open, so a failed open must clear it, or the destructor
      // would remove a file that belongs to someone else.
      path.clear();
      return false;
    }
    close(fd);
    return true;
  }
  // Replaces the whole content on each round. Binary mode keeps line ends as they are, since
  // RunEdit later compares the file with this text byte for byte. The result of fclose counts too,
  // because buffered bytes may fail to reach the disk only there.
  bool Write(const std::string& text, std::string* reason) {
    FILE* out = fopen(path.c_str(), "wb");
    bool ok = out != nullptr && fwrite(text.data(), 1, text.size(), out) == text.size();
    if (out != nullptr && fclose(out) != 0) ok = false;
    if (!ok) *reason = strerror(errno);
    return ok;
  }
};

// The editor on the file, as the shell runs $VISUAL or $EDITOR (which may
// hold options); the file is its argument, never part of the command text.
int RunEditor(const std::string& file, std::string* reason) {
  // A variable that is set but empty counts as unset, so VISUAL="" still falls through to EDITOR.
  const char* editor = getenv("VISUAL");
  if (editor == nullptr || editor[0] == '\0') editor = getenv("EDITOR");
  if (editor == nullptr || editor[0] == '\0') editor = "vi";
#ifdef _WIN32
  std::string command = std::string(editor) + " \"" + file + "\"";
  int status = system(command.c_str());
  if (status != 0) *reason = "the editor " + std::string(editor) + " ended with status " + std::to_string(status);
  return status;
#else
  // The shell splits the variable into program and options, while "$1" stays one word whatever the
  // path holds. With VISUAL="vi -R" it runs vi -R "$1"; in the execl below the second "sh" becomes
  // $0 and the file $1.
  std::string command = std::string(editor) + " \"$1\"";
  // Output still buffered appears before the editor takes over the terminal.
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) {
    *reason = strerror(errno);
    return -1;
  }
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), "sh", file.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and the parent reports 127 as the editor's status.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait while the editor is still running; returning then would read
  // the file before the user is done.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      *reason = strerror(errno);
      return -1;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  *reason = "the editor " + std::string(editor) +
            (WIFEXITED(status) ? " ended with status " + std::to_string(WEXITSTATUS(status))
                               : std::string(" was ended by a signal"));
  return 1;
#endif
}

// XML forbids "--" inside a comment, so a space goes between adjacent hyphens: "a--b" becomes "a-
// -b" and "---" becomes "- - -". A path or error text therefore cannot end the heading early.
std::string CommentSafe(const std::string& text) {
  std::string safe;
  for (char c : text) {
    if (c == '-' && !safe.empty() && safe.back() == '-') safe += ' ';
    safe += c;
  }
  return safe;
}

// The first lines of the file: what it is, and why it is back.
std::string Heading(const std::string& below, const std::vector<std::string>& errors) {
  // Returns the comment's text without its delimiters; on a return to the editor RunEdit adds them
  // itself.
  std::string comment;
  for (const std::string& error : errors) comment += "  error: " + CommentSafe(error) + "\n";
  if (!errors.empty()) comment += "\n  Nothing was applied. Mend the file and save it, or leave it as it is to stop.\n\n";
  comment += "  kestro edit: the settings " + (below.empty() ? std::string("of the store") : "below " + CommentSafe(below)) +
             ".\n  Change values, add or delete parm lines, then save and quit: the\n"
             "  difference is applied as one Set. Secret settings are not shown.\n";
  return comment;
}

// The comment at the top of the file, if any, taken off so that only the
// user's settings are compared.
std::string WithoutHeading(const std::string& text) {
  // Takes off only the first comment, and only if it ends before the root element; otherwise the
  // text comes back whole. This way each round's errors replace the last ones instead of piling
  // up.
  size_t start = text.find("<!--");
  size_t root = text.find("<wap-provisioningdoc");
  if (start == std::string::npos || root == std::string::npos || start > root) return text;
  size_t end = text.find("-->", start);
  if (end == std::string::npos || end > root) return text;
  return text.substr(0, start) + text.substr(end + 3);
}

// The error elements of a failed Set's answer, as "PATH: desc".
std::vector<std::string> AnswerErrors(const std::string& answer) {
  // Walks the answer depth first without recursion. An answer that does not parse gives an empty
  // list, for which the caller puts in a text of its own.
  std::vector<std::string> errors;
  XmlDocument document;
  document.options = ParseCharacterReferences;
  if (!document.ParseText(answer.c_str()) || document.root == nullptr) return errors;
  const XmlNode* node = document.root;
  while (node != nullptr) {
    bool error = strcmp(node->name, "parm-error") == 0 || strcmp(node->name, "characteristic-error") == 0 ||
                 strcmp(node->name, "error") == 0;
    if (error) {
      const char* desc = "";
      for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
        if (strcmp(a->name, "desc") == 0) desc = a->value;
      std::string place = SettingsPlace(node);
      errors.push_back(place.empty() ? desc : place + ": " + desc);
    }
    // An error element is not searched for further errors; the walk goes on to its next sibling,
    // or to that of the nearest ancestor that has one. Climbing past the top leaves node null and
    // ends the loop.
    if (node->firstChild != nullptr && !error) {
      node = node->firstChild;
      continue;
    }
    while (node != nullptr && node->nextSibling == nullptr) node = node->parent;
    if (node != nullptr) node = node->nextSibling;
  }
  return errors;
}

}  // namespace

// Compares three states of the settings: original, read before the editor starts; after, read from
// the edited file; and now, read again just before sending. Each pass of the loop writes the file,
// runs the editor and works out the difference, then either returns or goes round again with
// errors. From the first store request on, every return must call CloseSession first.
int RunEdit(const Verb& verb, int argc, char** argv) {
  const OptionRule rules[] = {{"--yes", false}, kStoreOption};
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, rules, sizeof rules / sizeof rules[0], &line, &status) ||
      !ChooseStore(verb, line, &status))
    return status;
  if (line.operands.size() > 1) return UsageError(verb, "give at most one settings path");
  std::vector<std::string> below;
  std::string belowText;
  if (!line.operands.empty()) {
    SettingsPath path;
    std::string error;
    if (!ParseSettingsPath(line.operands[0], &path, &error))
      return UsageError(verb, "%s: %s", OneLine(line.operands[0]).c_str(), error.c_str());
    // A path that names a setting and not just groups narrows the edit to that setting, its name
    // being the last key.
    below = path.groups;
    if (!path.name.empty()) below.push_back(path.name);
    belowText = KeysText(below);
  }
  SchemaFacts facts;
  uint32_t result = 0;
  std::string answer;
  if (!ReadSchemaFacts(&facts, &result, &answer)) {
    CloseSession();
    return ReportRequestFailure(verb, "", result, answer);
  }
  std::vector<StoredSetting> stored;
  result = ReadStoredSettings(facts, below, &stored, &answer);
  // Comes before the result is tested, so warnings show even when the read failed.
  ReportAnswerWarnings(verb, answer);
  if (result != 0) {
    CloseSession();
    return ReportRequestFailure(verb, "", result, answer);
  }
  std::vector<StoredSetting> original;
  // Secrets are left out of original, not just out of the file: deletions are found by walking
  // original, so a secret kept there would look deleted by the user.
  for (const StoredSetting& setting : stored)
    if (facts.secret.count(KeysText(setting.keys)) == 0) original.push_back(setting);
  // Holds pointers into original, which must not grow or be reassigned while the loop runs.
  std::map<std::string, const StoredSetting*> before;
  for (const StoredSetting& setting : original) before.emplace(KeysText(setting.keys), &setting);

  EditFile file;
  std::string reason;
  if (!file.Make(&reason)) {
    CloseSession();
    Complain(verb, "cannot make a temporary file: %s", reason.c_str());
    return ExitFailed;
  }
  bool afterError = false;
  // written is always the exact text last given to the editor, which is what tells an untouched
  // file from an edited one.
  std::string written = WriteSetDocument(ParmItems(original), "", Heading(belowText, {}));
  for (;;) {
    if (!file.Write(written, &reason)) {
      CloseSession();
      Complain(verb, "%s: %s", OneLine(file.path.c_str()).c_str(), reason.c_str());
      return ExitFailed;
    }
    if (RunEditor(file.path, &reason) != 0) {
      CloseSession();
      Complain(verb, "%s; nothing was applied", reason.c_str());
      return ExitFailed;
    }
    std::string edited;
    if (!ReadInput(file.path.c_str(), &edited, &reason)) {
      CloseSession();
      Complain(verb, "%s: %s", OneLine(file.path.c_str()).c_str(), reason.c_str());
      return ExitFailed;
    }
    // The comparison includes the heading. A file where only the heading or the layout changed
    // passes here and ends below, where no items are found.
    if (edited == written) {
      CloseSession();
      // Back after an error and left as it was: the user stops.
      if (afterError) {
        Complain(verb, "the file was left as it was; nothing was applied");
        return ExitFailed;
      }
      Complain(verb, "the file was left as it was; nothing was changed");
      return ExitOk;
    }
    std::vector<StoredSetting> after;
    std::string error;
    std::vector<std::string> errors;
    // An unreadable document does not end the verb; its error goes to the end of the loop and back
    // into the file.
    if (!ReadSetDocument(edited, &after, &error)) {
      errors.push_back(error);
    } else {
      // What the edit changes: new and changed settings, and the ones it
      // deleted.
      std::vector<SetItem> items;
      std::vector<std::string> changes, deleted;
      std::map<std::string, const StoredSetting*> kept;
      for (const StoredSetting& setting : after) {
        std::string path = KeysText(setting.keys);
        // One setting outside the path keeps the whole round from being sent, but the loop goes on
        // to collect the other errors.
        if (!KeysWithin(setting.keys, below)) {
          errors.push_back(path + ": the edit covers the settings below " + belowText + " only");
          continue;
        }
        // Recorded before the test for a change, so that an unchanged setting is not taken for a
        // deleted one below.
        kept.emplace(path, &setting);
        auto old = before.find(path);
        if (old != before.end() && old->second->value == setting.value && old->second->datatype == setting.datatype)
          continue;
        items.push_back(SetItem{SetItemParm, setting});
        changes.push_back(EscapeText(path) + ": " + (old != before.end() ? EscapeText(old->second->value) : "(none)") +
                          " -> " + EscapeText(setting.value));
      }
      for (const StoredSetting& setting : original) {
        std::string path = KeysText(setting.keys);
        if (kept.count(path) != 0) continue;
        items.push_back(SetItem{SetItemNoParm, setting});
        deleted.push_back(path);
        changes.push_back(EscapeText(path) + ": " + EscapeText(setting.value) + " -> (none)");
      }
      if (errors.empty() && items.empty()) {
        CloseSession();
        Complain(verb, "the edit changes no setting; nothing was changed");
        return ExitOk;
      }
      if (errors.empty()) {
        // What others changed meanwhile, on the settings the edit touches.
        std::vector<StoredSetting> now;
        // The editor may have been open for a long time, so the store is read afresh on each round
        // that has something to send.
        result = ReadStoredSettings(facts, below, &now, &answer);
        if (result != 0) {
          CloseSession();
          return ReportRequestFailure(verb, "", result, answer);
        }
        std::map<std::string, const StoredSetting*> current;
        for (const StoredSetting& setting : now) current.emplace(KeysText(setting.keys), &setting);
        size_t conflicts = 0;
        for (const SetItem& item : items) {
          std::string path = KeysText(item.setting.keys);
          auto old = before.find(path);
          auto there = current.find(path);
          const StoredSetting* was = old != before.end() ? old->second : nullptr;
          const StoredSetting* is = there != current.end() ? there->second : nullptr;
          // Compares the store with what the edit started from, not with what it wants. If a value
          // was 5 and the edit says 7, a store holding 5 passes, while 6, 7 or a missing setting
          // is a conflict. A setting the edit adds must still be absent.
          bool same = was == nullptr ? is == nullptr
                                     : is != nullptr && is->value == was->value && is->datatype == was->datatype;
          if (same) continue;
          ++conflicts;
          Complain(verb, "%s was changed meanwhile: it now holds %s; the edit has %s", EscapeText(path).c_str(),
                   is != nullptr ? EscapeText(is->value).c_str() : "(none)",
                   item.kind == SetItemParm ? EscapeText(item.setting.value).c_str() : "(none)");
        }
        // Tested after the loop, so that the user sees all conflicts at once.
        if (conflicts != 0) {
          CloseSession();
          Complain(verb, "nothing was applied; run the edit again to start from the settings as they are now");
          return ExitFailed;
        }
        if (!deleted.empty()) {
          for (const std::string& path : deleted) Complain(verb, "the edit removes %s", EscapeText(path).c_str());
          // Asked again on each round that deletes something, since the list may differ after
          // another edit.
          ConfirmAnswer reply = Confirm("Remove these settings?", line.Has("--yes"));
          if (reply != ConfirmYes) {
            CloseSession();
            Complain(verb, reply == ConfirmNoTerminal ? "nothing was applied; give --yes to remove them"
                                                      : "nothing was applied");
            return ExitFailed;
          }
        }
        std::string request = WriteSetDocument(items);
        result = SendRequest(ActionSet, request, 0, &answer);
        ReportAnswerWarnings(verb, answer);
        if (result == 0) {
          CloseSession();
          for (const std::string& change : changes) Output(change + "\n");
          return ExitOk;
        }
        // Only a partial failure is worth another edit; any other result ends the verb with its
        // report.
        if (!IsPartFailure(result)) {
          CloseSession();
          return ReportRequestFailure(verb, "", result, answer);
        }
        errors = AnswerErrors(answer);
        // Without any error the heading would leave out its "Nothing was applied" lines, and the
        // user would not learn why the file is back.
        if (errors.empty()) errors.push_back(DescribeResult(result));
      }
    }
    // Back to the editor with the errors on top of what the user wrote.
    for (const std::string& e : errors) Complain(verb, "%s", OneLine(e.c_str()).c_str());
    std::string mine = WithoutHeading(edited);
    // An XML declaration must stay the first thing in the document, so the heading goes after it.
    // From <?xml version="1.0"?> followed by the root, head takes the declaration and a newline,
    // and rest starts at the root.
    size_t declaration = mine.find("?>");
    std::string head = declaration != std::string::npos && mine.compare(0, 5, "<?xml") == 0
                           ? mine.substr(0, declaration + 2) + "\n"
                           : std::string();
    // Leading line ends are dropped because the heading adds its own; otherwise blank lines would
    // build up with each round.
    std::string rest = head.empty() ? mine : mine.substr(declaration + 2);
    while (!rest.empty() && (rest[0] == '\n' || rest[0] == '\r')) rest.erase(0, 1);
    written = head + "<!--\n" + Heading(belowText, errors) + "-->\n" + rest;
    // original and before stay as first read, so the next round again works out the full
    // difference from the start of the edit.
    afterError = true;  // an unchanged file now means: stop
  }
}
