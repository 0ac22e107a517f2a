// The device verbs: get, set, unset, config, reset and repair. Every request goes
// through libkestroapi.so (tools/service_client.cpp) as an application's
// would. A request is a file (an operand that is "-" or ends in ".xml"), or
// is built here from settings paths (tools/settings_path.cpp).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api/kestro_api.h"
#include "platform/qxapi.h"
#include "tools/cli.h"
#include "tools/diagnosis.h"
#include "tools/service_client.h"
#include "tools/settings_path.h"

const std::set<std::string>& SecretSettings();  // tools/describe.cpp

namespace {

// Answers are read as any XML reader reads them: character references decoded.
bool ParseAnswer(XmlDocument* document, const std::string& answer) {
  document->options = ParseCharacterReferences;
  return document->ParseText(answer.c_str());
}


bool IsRequestFile(const char* operand) {
  size_t length = strlen(operand);
  return strcmp(operand, "-") == 0 || (length > 4 && strcmp(operand + length - 4, ".xml") == 0);
}

// The failure of a whole request: its code in words, each error element of
// the answer, and the exit status it gives.
int ReportFailure(const Verb& verb, const std::string& where, uint32_t result,
                  const std::string& answer, bool elementsSuffice = false) {
  // For a request built from paths, the failing elements by their paths
  // say it all.
  if (elementsSuffice && IsPartFailure(result) && ReportAnswerErrors(verb, answer) > 0)
    return ExitStatusFor(result);
  if (where.empty()) {
    Complain(verb, "%s", DescribeResult(result).c_str());
  } else {
    Complain(verb, "%s: %s", where.c_str(), DescribeResult(result).c_str());
  }
  ReportAnswerErrors(verb, answer);
  return ExitStatusFor(result);
}

std::string WithoutSecrets(const std::string& answer);

// get/set REQUEST: the file as it stands, the answer as it comes (secret
// values hidden unless showSecrets).
int SendRequestFile(const Verb& verb, RequestAction action, const char* operand, uint32_t flags,
                    bool showSecrets) {
  std::string text;
  if (!ReadInputOrComplain(verb, operand, &text)) return ExitFailed;
  std::string name = InputName(operand);
  // A zero byte would end the request early; the module would send the
  // rest unseen.
  if (text.find('\0') != std::string::npos) {
    XmlDocument document;
    ParseOrDiagnose(name, text, &document);
    return ExitFailed;
  }
  std::string answer;
  uint32_t result = SendRequest(action, text, flags, &answer);
  if (!answer.empty()) Output((showSecrets ? answer : WithoutSecrets(answer)) + "\n");
  ReportAnswerWarnings(verb, answer);
  if (result == 0) return ExitOk;
  int status = ReportFailure(verb, name, result, answer);
  if (result == ResultRequestFailed) {
    XmlDocument document;
    ParseOrDiagnose(name, text, &document);
  }
  return status;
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

// "PATH = VALUE" lines on standard output. A secret's value is shown only
// when asked for: a terminal or a script's log is no place for a passphrase.
void OutputSettingLines(std::vector<std::string>* lines, bool showSecrets) {
  const std::set<std::string>* secrets = showSecrets || lines->empty() ? nullptr : &SecretSettings();
  for (std::string& line : *lines) {
    size_t equals = line.find(" = ");
    if (secrets != nullptr && equals != std::string::npos && secrets->count(line.substr(0, equals)) != 0)
      line = line.substr(0, equals) + " = (secret)";
    Output(line + "\n");
  }
}

// The answer with each secret setting's value written as "(secret)"; as
// it came when it holds none.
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

// One Get of a path: the whole store ("/"), the group, or the setting, or
// (when no setting has that name) the group of that name.
// Warnings already printed go in seen: each is printed once, however many
// requests the paths take.
int GetPath(const Verb& verb, const SettingsPath& path, bool asXml, bool showSecrets,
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
    std::string text = request.Text();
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
  if (result != 0) return ReportFailure(verb, PathText(path), result, answer, true);
  if (asXml) {
    Output((showSecrets ? answer : WithoutSecrets(answer)) + "\n");
    return ExitOk;
  }
  XmlDocument document;
  const XmlNode* group = nullptr;
  if (ParseAnswer(&document, answer)) group = FindGroup(document, path);
  std::vector<std::string> lines;
  for (const XmlNode* child = group != nullptr ? group->firstChild : nullptr; child != nullptr;
       child = child->nextSibling)
    CollectSettings(child, &lines);
  OutputSettingLines(&lines, showSecrets);
  return ExitOk;
}

// Sends a Set built from paths; prints what a dry run would store, or the
// answer with --xml.
int SendBuiltSet(const Verb& verb, ProvisioningRequest& request, const std::string& where,
                 bool dryRun, bool asXml) {
  std::string text = request.Text();
  if (!request.ok) {
    Complain(verb, "out of memory");
    return ExitFailed;
  }
  std::string answer;
  uint32_t result = SendRequest(ActionSet, text, dryRun ? QX_FLAG_DRY_RUN : 0, &answer);
  ReportAnswerWarnings(verb, answer);
  if (result != 0) return ReportFailure(verb, where, result, answer, true);
  if (asXml) {
    Output(answer + "\n");
  } else if (dryRun) {
    XmlDocument document;
    std::vector<std::string> lines;
    if (ParseAnswer(&document, answer)) {
      for (const XmlNode* child = document.root->firstChild; child != nullptr;
           child = child->nextSibling)
        CollectSettings(child, &lines);
    }
    OutputSettingLines(&lines, false);
  }
  if (dryRun) Complain(verb, "dry run: the request was checked, nothing was stored");
  return ExitOk;
}

const OptionRule kDeviceOptions[] = {{"--xml", false}, {"--dry-run", false}};
const OptionRule kGetOptions[] = {{"--xml", false}, {"--show-secrets", false}};

}  // namespace

int RunGet(const Verb& verb, int argc, char** argv) {
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kGetOptions, 2, &line, &status)) return status;
  if (line.operands.empty()) return UsageError(verb, "give a settings path or a REQUEST file");
  std::vector<SettingsPath> paths;
  for (const char* operand : line.operands) {
    if (IsRequestFile(operand)) {
      if (line.operands.size() != 1) return UsageError(verb, "a REQUEST file comes alone");
      status = SendRequestFile(verb, ActionGet, operand, 0, line.Has("--show-secrets"));
      CloseSession();
      return status;
    }
    SettingsPath path;
    std::string error;
    if (!ParseSettingsPath(operand, &path, &error))
      return UsageError(verb, "%s: %s", OneLine(operand).c_str(), error.c_str());
    paths.push_back(path);
  }
  int worst = ExitOk;
  std::vector<std::string> warned;
  for (const SettingsPath& path : paths) {
    int one = GetPath(verb, path, line.Has("--xml"), line.Has("--show-secrets"), &warned);
    if (one > worst) worst = one;
  }
  CloseSession();
  return worst;
}

int RunSet(const Verb& verb, int argc, char** argv) {
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kDeviceOptions, 2, &line, &status)) return status;
  if (line.operands.empty())
    return UsageError(verb, "give GROUP/NAME=VALUE settings or a REQUEST file");
  bool dryRun = line.Has("--dry-run");
  // "Group/Name=value.xml" is a setting, whatever its value ends in.
  if (line.operands.size() == 1 && IsRequestFile(line.operands[0]) &&
      strchr(line.operands[0], '=') == nullptr) {
    status = SendRequestFile(verb, ActionSet, line.operands[0], dryRun ? QX_FLAG_DRY_RUN : 0, false);
    CloseSession();
    return status;
  }
  ProvisioningRequest request;
  for (const char* operand : line.operands) {
    const char* equals = strchr(operand, '=');
    if (IsRequestFile(operand) && equals == nullptr)
      return UsageError(verb, "a REQUEST file comes alone");
    if (equals == nullptr)
      return UsageError(verb, "%s: a setting is given as GROUP/NAME=VALUE", OneLine(operand).c_str());
    std::string value(equals + 1);
    for (unsigned char c : value) {
      if (c < 0x20 && c != '\t') {
        return UsageError(verb, "%s: a value cannot hold control characters other than the tab",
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
  status = SendBuiltSet(verb, request, "", dryRun, line.Has("--xml"));
  CloseSession();
  return status;
}

int RunUnset(const Verb& verb, int argc, char** argv) {
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kDeviceOptions, 2, &line, &status)) return status;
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
  status = SendBuiltSet(verb, request, "", line.Has("--dry-run"), line.Has("--xml"));
  CloseSession();
  return status;
}

int RunConfig(const Verb& verb, int argc, char** argv) {
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kDeviceOptions + 1, 1, &line, &status)) return status;
  if (line.operands.empty() || line.operands.size() > 2)
    return UsageError(verb, "give the file IN and perhaps the answer file OUT");
  std::string in = line.operands[0];
  std::string out = line.operands.size() == 2 ? line.operands[1] : "";
  if (in == "-" || out == "-")
    return UsageError(verb, "the settings service reads IN and writes OUT itself: name files");
  std::string answer;
  uint32_t result = SendConfig(in, out, line.Has("--dry-run") ? QX_FLAG_DRY_RUN : 0, &answer);
  CloseSession();
  if (!answer.empty()) Output(answer + "\n");
  ReportAnswerWarnings(verb, answer);
  if (result == ResultRequestFailed) {
    // ConfigFromFile reports a session that could not be opened this way.
    Complain(verb, "%s: %s", in.c_str(), DescribeResult(result).c_str());
    return ExitUnreachable;
  }
  if (result != 0) return ReportFailure(verb, in, result, answer);
  return ExitOk;
}

int RunReset(const Verb& verb, int argc, char** argv) {
  static const OptionRule kOptions[] = {{"--yes", false}};
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kOptions, 1, &line, &status)) return status;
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
  static const OptionRule kOptions[] = {{"--keep", false}, {"--discard", false}};
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kOptions, 2, &line, &status)) return status;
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
  if (result != 0) return ReportFailure(verb, "", result, answer);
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
