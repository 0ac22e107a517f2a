// The device verbs: get, set, unset, config, reset and repair. Every request goes
// through libkestroapi.so (tools/service_client.cpp) as an application's
// would. A request is built here from settings paths
// (tools/settings_path.cpp), or read from a file named with -r.
//
// An operand is a settings path. For one release an operand that names an
// existing .xml file, or is "-", is still read as a request file, with a
// warning; after "--" an operand is a path whatever it looks like.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api/kestro_api.h"
#include "platform/qxapi.h"
#include "tools/cli.h"
#include "tools/diagnosis.h"
#include "tools/service_client.h"
#include "tools/settings_output.h"
#include "tools/settings_path.h"
#include "tools/store_access.h"

#ifdef _WIN32
#include <io.h>
#endif

namespace {

// Answers are read as any XML reader reads them: character references decoded.
bool ParseAnswer(XmlDocument* document, const std::string& answer) {
  document->options = ParseCharacterReferences;
  return document->ParseText(answer.c_str());
}

// Whether operand i is read as a request file the old way, and if so says
// how to name it from now on.
bool IsOldStyleRequest(const Verb& verb, const CommandLine& line, size_t i) {
  if (i >= line.operandsBeforeDashes) return false;
  const char* operand = line.operands[i];
  size_t length = strlen(operand);
  bool request = strcmp(operand, "-") == 0 ||
                 (length > 4 && strcmp(operand + length - 4, ".xml") == 0 && IsRegularFile(operand));
  if (request) {
    Complain(verb,
             "warning: %s is read as a request file; name it with -r %s (an operand will be a "
             "settings path only; \"--\" makes it one now)",
             OneLine(operand).c_str(), OneLine(operand).c_str());
  }
  return request;
}

// The settings of an answer, every parm below its root.
std::vector<Setting> AnswerSettings(const std::string& answer) {
  std::vector<Setting> settings;
  XmlDocument document;
  if (!ParseAnswer(&document, answer)) return settings;
  for (const XmlNode* child = document.root->firstChild; child != nullptr; child = child->nextSibling)
    CollectSettings(child, &settings);
  return settings;
}

// get/set -r REQUEST: the file as it stands; the answer as it comes, or its
// settings in the form asked for.
int SendRequestFile(const Verb& verb, RequestAction action, const char* operand, uint32_t flags,
                    SettingsPrinter* printer) {
  std::string text;
  if (!ReadInputOrComplain(verb, operand, &text)) return ExitFailed;
  std::string name = InputName(operand);
  // The module refuses a request that does not parse, saying no more than
  // that: the parser's account says where.
  XmlDocument document;
  if (!ParseOrDiagnose(name, text, &document)) return ExitFailed;
  std::string answer, desc;
  uint32_t result = SendRequest(action, text, flags, &answer);
  // An answer that is only the request's failure is told on standard error.
  if (!answer.empty() && !WholeError(answer, &desc)) {
    if (printer->mode == PrintLines) {
      Output((printer->showSecrets ? answer : WithoutSecrets(answer)) + "\n");
    } else {
      printer->Print(AnswerSettings(answer));
    }
  }
  printer->Finish();
  ReportAnswerWarnings(verb, answer);
  if (result == 0) return ExitOk;
  return ReportRequestFailure(verb, name, result, answer);
}

// The element of answer that stands where path's groups lead, or null.
const XmlNode* FindGroup(const XmlDocument& answer, const SettingsPath& path) {
  const XmlNode* at = answer.root;
  for (const std::string& type : path.groups) {
    const XmlNode* next = nullptr;
    for (const XmlNode* child = at != nullptr ? at->firstChild : nullptr; child != nullptr;
         child = child->nextSibling) {
      if (strcmp(child->name, "characteristic") != 0) continue;
      for (const XmlAttribute* a = child->firstAttribute; a != nullptr; a = a->next)
        if (strcmp(a->name, "type") == 0 && type == a->value) next = child;
      if (next != nullptr) break;
    }
    if (next == nullptr) return nullptr;
    at = next;
  }
  return at;
}

// Whether the answer says that the setting asked for does not exist.
bool LacksSetting(const std::string& answer) {
  XmlDocument document;
  if (!ParseAnswer(&document, answer)) return false;
  char notFound[11];
  snprintf(notFound, sizeof notFound, "0x%08X", static_cast<unsigned>(QxResultNotFound));
  XmlCursor walker(&document);
  if (!walker.BeginWalk()) return false;
  for (WalkStep step = WalkEnter; step != WalkDone; step = walker.WalkNext()) {
    const char* code = walker.GetAttributeValue("code");
    if (step == WalkEnter && strcmp(walker.GetName(), "parm-error") == 0 && code != nullptr &&
        strcmp(code, notFound) == 0)
      return true;
  }
  return false;
}

}  // namespace

std::string WithoutSecrets(const std::string& answer) {
  XmlDocument document;
  if (!ParseAnswer(&document, answer)) return answer;
  const std::set<std::string>& secrets = SecretSettings();
  bool hidden = false;
  XmlCursor walker(&document);
  if (!walker.BeginWalk()) return answer;
  for (WalkStep step = WalkEnter; step != WalkDone; step = walker.WalkNext()) {
    if (step != WalkEnter || strcmp(walker.GetName(), "parm") != 0 || walker.GetAttributeValue("value") == nullptr)
      continue;
    if (secrets.count(SettingsPlace(walker.GetNode())) == 0) continue;
    XmlCursor parm = walker;
    if (parm.SetAttribute("value", "(secret)") == nullptr) return std::string();
    hidden = true;
  }
  if (!hidden) return answer;
  document.formatFlags |= FormatNoDeclaration;
  document.options = WriteControlReferences;
  uint32_t length = 0;
  const char* text = document.WriteText(&length, 0);
  return text != nullptr ? std::string(text, length) : std::string();
}

namespace {

// One Get of a path: the whole store ("/"), the group, or the setting, or
// (when no setting has that name) the group of that name.
// Warnings already printed go in seen: each is printed once, however many
// requests the paths take.
int GetPath(const Verb& verb, const SettingsPath& path, bool asXml, SettingsPrinter* printer,
            std::vector<std::string>* seen) {
  std::string answer, settingAnswer;
  uint32_t result = 0, settingResult = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool asGroup = path.isGroup || attempt == 1;
    ProvisioningRequest request;
    XmlCursor group = request.Group(path.groups);
    if (path.name.empty()) {
      // A query without a type, at the top: the whole store.
      request.Add(group, "characteristic-query", nullptr, path.name);
    } else if (asGroup) {
      request.Add(group, "characteristic-query", "type", path.name);
    } else {
      request.Add(group, "parm-query", "name", path.name);
    }
    // Only --xml shows the answer's layout; otherwise it is parsed.
    std::string text = request.Text(asXml);
    if (!request.ok) {
      Complain(verb, "out of memory");
      return ExitFailed;
    }
    result = SendRequest(ActionGet, text, 0, &answer);
    ReportAnswerWarnings(verb, answer, seen);
    // No setting of that name: perhaps a group is meant. When there is no
    // such group either, the setting's answer says what is missing.
    if (attempt == 1 && IsPartFailure(result)) {
      result = settingResult;
      answer = settingAnswer;
    }
    if (asGroup || !IsPartFailure(result) || !LacksSetting(answer)) break;
    settingResult = result;
    settingAnswer = answer;
  }
  if (result != 0) return ReportRequestFailure(verb, PathText(path), result, answer, true);
  if (asXml) {
    Output((printer->showSecrets ? answer : WithoutSecrets(answer)) + "\n");
    return ExitOk;
  }
  XmlDocument document;
  const XmlNode* group = nullptr;
  if (ParseAnswer(&document, answer)) group = FindGroup(document, path);
  std::vector<Setting> settings;
  for (const XmlNode* child = group != nullptr ? group->firstChild : nullptr; child != nullptr;
       child = child->nextSibling)
    CollectSettings(child, &settings);
  printer->Print(settings);
  return ExitOk;
}

// Sends a Set built from paths; prints what a dry run would store (and with
// -v, -z or --json what was stored), or the answer with --xml.
int SendBuiltSet(const Verb& verb, ProvisioningRequest& request, bool dryRun, bool asXml,
                 SettingsPrinter* printer) {
  std::string text = request.Text();
  if (!request.ok) {
    Complain(verb, "out of memory");
    return ExitFailed;
  }
  std::string answer;
  uint32_t result = SendRequest(ActionSet, text, dryRun ? QX_FLAG_DRY_RUN : 0, &answer);
  ReportAnswerWarnings(verb, answer);
  if (result != 0) return ReportRequestFailure(verb, "", result, answer, true);
  if (asXml) {
    Output(answer + "\n");
  } else if (dryRun || printer->mode != PrintLines) {
    printer->Print(AnswerSettings(answer));
    printer->Finish();
  }
  if (dryRun) Complain(verb, "dry run: the request was checked, nothing was stored");
  return ExitOk;
}

// The options of the verbs that print settings, their request file and
// their store.
std::vector<OptionRule> DeviceOptions(bool dryRun, bool request) {
  std::vector<OptionRule> rules{{"--xml", false}, kStoreOption};
  if (dryRun) rules.push_back({"--dry-run", false});
  if (request) rules.push_back({"--request", true, "-r"});
  rules.insert(rules.end(), kSettingsPrintOptions, kSettingsPrintOptions + kSettingsPrintOptionCount);
  return rules;
}

// Reads the command line of a device verb, with its store and print form.
bool ReadDeviceLine(const Verb& verb, int argc, char** argv, const std::vector<OptionRule>& rules,
                    CommandLine* line, SettingsPrinter* printer, int* status) {
  return ReadCommandLine(verb, argc, argv, rules.data(), rules.size(), line, status) &&
         (printer == nullptr || printer->Choose(verb, *line, status)) && ChooseStore(verb, *line, status);
}

}  // namespace

int RunGet(const Verb& verb, int argc, char** argv) {
  CommandLine line;
  SettingsPrinter printer;
  int status;
  std::vector<OptionRule> rules = DeviceOptions(false, true);
  rules.push_back({"--show-secrets", false});
  if (!ReadDeviceLine(verb, argc, argv, rules, &line, &printer, &status)) return status;
  printer.showSecrets = line.Has("--show-secrets");
  const std::string* requestFile = line.Value("--request");
  if (requestFile == nullptr && line.operands.empty())
    return UsageError(verb, "give a settings path, or a request file with -r FILE");
  if (requestFile != nullptr && !line.operands.empty())
    return UsageError(verb, "a request file (-r) comes without settings paths");
  std::string oldStyle;
  if (requestFile == nullptr && line.operands.size() == 1 && IsOldStyleRequest(verb, line, 0)) {
    oldStyle = line.operands[0];
    requestFile = &oldStyle;
  }
  if (requestFile != nullptr) {
    status = SendRequestFile(verb, ActionGet, requestFile->c_str(), 0, &printer);
    CloseSession();
    return status;
  }
  std::vector<SettingsPath> paths;
  for (const char* operand : line.operands) {
    SettingsPath path;
    std::string error;
    if (!ParseSettingsPath(operand, &path, &error))
      return UsageError(verb, "%s: %s", OneLine(operand).c_str(), error.c_str());
    paths.push_back(path);
  }
  int worst = ExitOk;
  std::vector<std::string> warned;
  for (const SettingsPath& path : paths) {
    int one = GetPath(verb, path, line.Has("--xml"), &printer, &warned);
    if (one > worst) worst = one;
    // The store could not be reached: every other path would say so again.
    if (one == ExitUnreachable) break;
  }
  printer.Finish();
  CloseSession();
  return worst;
}

int RunSet(const Verb& verb, int argc, char** argv) {
  CommandLine line;
  SettingsPrinter printer;
  int status;
  if (!ReadDeviceLine(verb, argc, argv, DeviceOptions(true, true), &line, &printer, &status))
    return status;
  bool dryRun = line.Has("--dry-run");
  const std::string* requestFile = line.Value("--request");
  if (requestFile == nullptr && line.operands.empty())
    return UsageError(verb, "give GROUP/NAME=VALUE settings, or a request file with -r FILE");
  if (requestFile != nullptr && !line.operands.empty())
    return UsageError(verb, "a request file (-r) comes without settings");
  // "Group/Name=value.xml" is a setting, whatever its value ends in.
  std::string oldStyle;
  if (requestFile == nullptr && line.operands.size() == 1 && strchr(line.operands[0], '=') == nullptr &&
      IsOldStyleRequest(verb, line, 0)) {
    oldStyle = line.operands[0];
    requestFile = &oldStyle;
  }
  if (requestFile != nullptr) {
    status = SendRequestFile(verb, ActionSet, requestFile->c_str(), dryRun ? QX_FLAG_DRY_RUN : 0, &printer);
    CloseSession();
    return status;
  }
  ProvisioningRequest request;
  for (const char* operand : line.operands) {
    const char* equals = strchr(operand, '=');
    if (equals == nullptr)
      return UsageError(verb, "%s: a setting is given as GROUP/NAME=VALUE", OneLine(operand).c_str());
    std::string value(equals + 1);
    // As in a request file: a value may hold line breaks and tabs, which the
    // writer keeps as character references; no other control character.
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
        return UsageError(verb,
                          "%s: a value cannot hold control characters other than the tab and "
                          "line breaks",
                          OneLine(operand).c_str());
      }
    }
    SettingsPath path;
    std::string error;
    std::string pathText(operand, equals);
    if (!ParseSettingsPath(pathText, &path, &error))
      return UsageError(verb, "%s: %s", OneLine(pathText.c_str()).c_str(), error.c_str());
    if (path.groups.empty() || path.isGroup)
      return UsageError(verb, "%s: a setting lives in a group: GROUP/NAME=VALUE",
                        OneLine(pathText.c_str()).c_str());
    request.Add(request.Group(path.groups), "parm", "name", path.name, &value);
  }
  status = SendBuiltSet(verb, request, dryRun, line.Has("--xml"), &printer);
  CloseSession();
  return status;
}

int RunUnset(const Verb& verb, int argc, char** argv) {
  CommandLine line;
  SettingsPrinter printer;
  int status;
  if (!ReadDeviceLine(verb, argc, argv, DeviceOptions(true, false), &line, &printer, &status))
    return status;
  if (line.operands.empty()) return UsageError(verb, "give GROUP/NAME or GROUP/ paths");
  ProvisioningRequest request;
  for (const char* operand : line.operands) {
    SettingsPath path;
    std::string error;
    if (!ParseSettingsPath(operand, &path, &error))
      return UsageError(verb, "%s: %s", OneLine(operand).c_str(), error.c_str());
    if (path.name.empty())
      return UsageError(verb, "/: the whole store is not removed; \"kestro reset\" restores the "
                              "factory defaults");
    bool group = path.isGroup && strchr(operand, '/') != nullptr &&
                 operand[strlen(operand) - 1] == '/';
    if (!group && path.groups.empty())
      return UsageError(verb, "%s: name a setting as GROUP/NAME, or a group as GROUP/",
                        OneLine(operand).c_str());
    XmlCursor at = request.Group(path.groups);
    if (group) {
      request.Add(at, "nocharacteristic", "type", path.name);
    } else {
      request.Add(at, "noparm", "name", path.name);
    }
  }
  status = SendBuiltSet(verb, request, line.Has("--dry-run"), line.Has("--xml"), &printer);
  CloseSession();
  return status;
}

namespace {

// Standard input in a file of its own, for the service, which reads IN by
// name: made with mode 0600 in the temporary folder, removed with this.
struct InputCopy {
  std::string path;
  ~InputCopy() {
    if (!path.empty()) remove(path.c_str());
  }
  // False with the reason in *reason.
  bool Make(const std::string& text, std::string* reason) {
    const char* folder = getenv("TMPDIR");
#ifdef _WIN32
    if (folder == nullptr || folder[0] == '\0') folder = getenv("TEMP");
    if (folder == nullptr || folder[0] == '\0') folder = ".";
    std::string pattern = std::string(folder) + "\\kestro-config-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (_mktemp_s(name.data(), name.size()) != 0) {
      *reason = strerror(errno);
      return false;
    }
    int fd = _open(name.data(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    if (folder == nullptr || folder[0] == '\0') folder = "/tmp";
    std::string pattern = std::string(folder) + "/kestro-config-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());  // 0600, O_EXCL
#endif
    if (fd < 0) {
      *reason = strerror(errno);
      return false;
    }
    path = name.data();
    size_t written = 0;
    while (written < text.size()) {
      auto got = write(fd, text.data() + written, static_cast<unsigned>(text.size() - written));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        *reason = strerror(errno != 0 ? errno : EIO);
        close(fd);
        return false;
      }
      written += static_cast<size_t>(got);
    }
    if (close(fd) != 0) {
      *reason = strerror(errno);
      return false;
    }
    return true;
  }
};

// Every file the program writes ends with a line feed; the service writes
// the answer file as the answer stands, without one. Only a file that holds
// exactly that answer is touched.
void EndWithLineFeed(const std::string& file, const std::string& answer) {
  std::string text, reason;
  if (answer.empty() || !ReadInput(file.c_str(), &text, &reason) || text != answer) return;
  FILE* out = fopen(file.c_str(), "ab");
  if (out == nullptr) return;
  fputc('\n', out);
  fclose(out);
}

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

}  // namespace

int RunConfig(const Verb& verb, int argc, char** argv) {
  std::vector<OptionRule> rules{{"--dry-run", false}, kStoreOption};
  rules.insert(rules.end(), kSettingsPrintOptions, kSettingsPrintOptions + kSettingsPrintOptionCount);
  CommandLine line;
  SettingsPrinter printer;
  int status;
  if (!ReadDeviceLine(verb, argc, argv, rules, &line, &printer, &status)) return status;
  if (line.operands.empty() || line.operands.size() > 2)
    return UsageError(verb, "give the file IN and perhaps the answer file OUT");
  std::string in = line.operands[0];
  std::string out = line.operands.size() == 2 ? line.operands[1] : "";
  if (out == "-")
    return UsageError(verb, "the answer goes to standard output anyway: OUT names a file");
  std::string name = InputName(in.c_str());
  InputCopy copy;
  std::string text;
  if (in == "-") {
    std::string reason;
    if (!ReadInputOrComplain(verb, "-", &text)) return ExitFailed;
    if (!copy.Make(text, &reason)) {
      Complain(verb, "cannot keep standard input in a temporary file: %s", reason.c_str());
      return ExitFailed;
    }
    in = copy.path;
  }
  std::string answer;
  uint32_t result = SendConfig(in, out, line.Has("--dry-run") ? QX_FLAG_DRY_RUN : 0, &answer);
  CloseSession();
  // The temporary file is no name to show.
  if (!copy.path.empty()) ReplaceAll(&answer, copy.path, name);
  std::string desc;
  if (!answer.empty() && !WholeError(answer, &desc)) {
    if (printer.mode == PrintLines) {
      Output(answer + "\n");
    } else {
      printer.Print(AnswerSettings(answer));
    }
  }
  printer.Finish();
  ReportAnswerWarnings(verb, answer);
  if (!out.empty() && (result == 0 || IsPartFailure(result))) EndWithLineFeed(out, answer);
  if (result == ResultRequestFailed) {
    // ConfigFromFile reports a session that could not be opened this way.
    Complain(verb, "%s: %s", OneLine(name.c_str()).c_str(), DescribeResult(result).c_str());
    return ExitUnreachable;
  }
  if (result == QxResultConfigFileMalformed) {
    // The parser's account, with the line and a caret, says it all.
    if (copy.path.empty() && !ReadInputOrComplain(verb, in.c_str(), &text)) return ExitFailed;
    XmlDocument document;
    if (!ParseOrDiagnose(name, text, &document)) return ExitFailed;
  }
  if (result == QxResultConfigFileUnreadable) {
    size_t colon = desc.rfind(": ");
    PrintFileError(name, std::string(QX_GetResultMessage(result)) +
                             (colon != std::string::npos ? desc.substr(colon) : std::string()));
    return ExitFailed;
  }
  if (result != 0) return ReportRequestFailure(verb, name, result, answer);
  return ExitOk;
}

int RunReset(const Verb& verb, int argc, char** argv) {
  const std::vector<OptionRule> rules{{"--yes", false}, kStoreOption};
  CommandLine line;
  int status;
  if (!ReadDeviceLine(verb, argc, argv, rules, &line, nullptr, &status)) return status;
  if (!line.operands.empty()) return UsageError(verb, "reset takes no operands");
  if (!line.Has("--yes") && isatty(STDIN_FILENO)) {
    fprintf(stderr, "Put every setting back to the factory defaults? [y/N] ");
    char reply[16] = "";
    if (fgets(reply, sizeof reply, stdin) == nullptr || (reply[0] != 'y' && reply[0] != 'Y')) {
      Complain(verb, "nothing was changed");
      return ExitFailed;
    }
  }
  uint32_t result = ResetStore();
  if (result != 0) {
    Complain(verb, "%s", DescribeResult(result).c_str());
    return ExitStatusFor(result);
  }
  OutputFormat("the settings are the factory defaults again\n");
  return ExitOk;
}

int RunRepair(const Verb& verb, int argc, char** argv) {
  const std::vector<OptionRule> rules{{"--keep", false}, {"--discard", false}, kStoreOption};
  CommandLine line;
  int status;
  if (!ReadDeviceLine(verb, argc, argv, rules, &line, nullptr, &status)) return status;
  if (!line.operands.empty()) return UsageError(verb, "repair takes no operands");
  if (line.Has("--keep") && line.Has("--discard")) return UsageError(verb, "choose --keep or --discard, not both");
  uint32_t choice = line.Has("--keep")      ? QX_REPAIR_KEEP_GOOD_RECORDS
                    : line.Has("--discard") ? QX_REPAIR_DISCARD_JOURNAL
                                            : QX_REPAIR_CHECK;
  std::string answer;
  uint32_t result = RepairStore(choice, &answer);
  ReportAnswerWarnings(verb, answer);
  if (result == QxResultJournalDamaged) {
    Complain(verb, "nothing was changed: choose --keep to keep the journal's records before the damage, or "
                   "--discard to drop them all");
    return ExitFailed;
  }
  if (result != 0) return ReportRequestFailure(verb, "", result, answer);
  XmlDocument document;
  const char* action = nullptr;
  const char* kept = nullptr;
  const char* copy = nullptr;
  if (document.ParseText(answer.c_str())) {
    for (const XmlNode* child = document.root->firstChild; child != nullptr; child = child->nextSibling) {
      if (strcmp(child->name, "repair") != 0) continue;
      for (const XmlAttribute* a = child->firstAttribute; a != nullptr; a = a->next) {
        if (strcmp(a->name, "action") == 0) action = a->value;
        if (strcmp(a->name, "kept") == 0) kept = a->value;
        if (strcmp(a->name, "copy") == 0) copy = a->value;
      }
    }
  }
  if (action != nullptr && strcmp(action, "done") == 0) {
    OutputFormat("the journal is repaired; the damaged journal is kept beside it\n");
  } else if (copy == nullptr) {
    OutputFormat("the journal is not damaged: nothing to repair\n");
  } else {
    bool keptRecords = action != nullptr && strcmp(action, "kept") == 0;
    OutputFormat("%s%s; the damaged journal is kept as %s\n", keptRecords ? "kept the journal's " : "discarded the journal",
                 keptRecords ? (std::string(kept != nullptr ? kept : "0") + " good records").c_str() : "",
                 OneLine(copy).c_str());
  }
  return ExitOk;
}
