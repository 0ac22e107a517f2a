// The verbs that read the schema through the service: describe and list,
// and what get needs to know of secrets. Each asks a Get with describe
// queries (a parm-query or characteristic-query with describe="true"),
// which the service answers from the schema, not only from the store.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/qxapi.h"
#include "tools/cli.h"
#include "tools/service_client.h"
#include "tools/json_output.h"
#include "tools/settings_path.h"
#include "tools/store_access.h"

namespace {

// Null means the attribute is absent, while an empty one gives "". Callers depend on the
// difference: secret, for instance, counts by its presence alone. The pointer is the attribute's
// own text, not a copy, so it is good only as long as the node's document.
const char* AttributeOf(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

// The first element named element below node, in document order.
const XmlNode* FindElement(const XmlNode* node, const char* element) {
  // Depth first: a child is tested before its descendants, and those before its next sibling. The
  // node passed in is not tested itself. Names must match whole, so a search for "parm" passes
  // over "parm-error".
  for (const XmlNode* child = node->firstChild; child != nullptr; child = child->nextSibling) {
    if (strcmp(child->name, element) == 0) return child;
    if (const XmlNode* found = FindElement(child, element)) return found;
  }
  return nullptr;
}

// "integer", "string (ipv4)", with ", secret" and ", read-only" where they hold.
std::string TypeText(const XmlNode* parm) {
  const char* datatype = AttributeOf(parm, "datatype");
  const char* kind = AttributeOf(parm, "kind");
  std::string text = datatype != nullptr ? datatype : "string";
  // A kind takes the place of the datatype here: datatype="string" with kind="ipv4" gives "ipv4".
  // RunDescribe builds its own type text, which shows both.
  if (kind != nullptr) text = kind;
  const char* access = AttributeOf(parm, "access");
  // The secret attribute counts whatever its value is; access counts only when it is exactly
  // "read-only".
  if (AttributeOf(parm, "secret") != nullptr) text += ", secret";
  if (access != nullptr && strcmp(access, "read-only") == 0) text += ", read-only";
  return text;
}

// Every parm of the answer below node, as "PATH (TYPE)" lines.
void CollectDescribed(const XmlNode* node, std::vector<std::string>* lines) {
  for (const XmlNode* child = node->firstChild; child != nullptr; child = child->nextSibling) {
    // Only characteristic elements are descended into, so a parm below an element of another name
    // is not listed.
    if (strcmp(child->name, "parm") == 0) lines->push_back(SettingsPlace(child) + " (" + TypeText(child) + ")");
    else if (strcmp(child->name, "characteristic") == 0) CollectDescribed(child, lines);
  }
}

// Every parm of the answer below node, in document order.
void CollectParms(const XmlNode* node, std::vector<const XmlNode*>* parms) {
  // The vector holds pointers into the parsed document, not copies, so the document must outlive
  // it.
  for (const XmlNode* child = node->firstChild; child != nullptr; child = child->nextSibling) {
    if (strcmp(child->name, "parm") == 0) parms->push_back(child);
    else if (strcmp(child->name, "characteristic") == 0) CollectParms(child, parms);
  }
}

bool ParseAnswer(const std::string& answer, XmlDocument* document) {
  // The option has to stand before ParseText, which is what reads the references.
  document->options = ParseCharacterReferences;
  return document->ParseText(answer.c_str());
}

// Sends the request as a Get with its one query element (named element)
// asking for descriptions, and closes the session. False when memory ran
// out building it, which the caller reports; else *result and *answer are
// the service's.
bool SendDescribing(ProvisioningRequest* request, const char* element, uint32_t* result, std::string* answer) {
  // The cast takes away only the const that FindElement adds: the request's document is itself
  // modifiable. A request that failed while being built is not searched at all.
  XmlNode* query = request->ok ? const_cast<XmlNode*>(FindElement(request->document.root, element)) : nullptr;
  XmlCursor at;
  // Both ways to fail end here, before anything is sent, so on false *result and *answer are as
  // the caller left them.
  if (query == nullptr || at.Attach(&request->document, query).SetAttribute("describe", "true") == nullptr)
    return false;
  *result = SendRequest(ActionGet, request->Text(), 0, answer);
  CloseSession();
  return true;
}

// Paths are spelled by SettingsPlace, as WithoutSecrets spells those it looks up. The two must
// stay the same, or a secret would not be recognised in an answer.
void CollectSecrets(const XmlNode* node, std::set<std::string>* secrets) {
  for (const XmlNode* child = node->firstChild; child != nullptr; child = child->nextSibling) {
    if (strcmp(child->name, "parm") == 0 && AttributeOf(child, "secret") != nullptr)
      secrets->insert(SettingsPlace(child));
    else if (strcmp(child->name, "characteristic") == 0) CollectSecrets(child, secrets);
  }
}

}  // namespace

// The paths of every secret setting the schema declares; asked once.
const std::set<std::string>& SecretSettings() {
  // Static, so the reference handed out stays good for the rest of the run. The session is not
  // closed here: RunGet can come through WithoutSecrets between two of its paths, and closes the
  // session once after the last.
  static std::set<std::string> secrets;
  static bool asked = false;
  if (asked) return secrets;
  asked = true;
  std::string answer;
  XmlDocument document;
  if (SendRequest(ActionGet, "<wap-provisioningdoc><characteristic-query describe=\"true\"/></wap-provisioningdoc>",
                  0, &answer) == 0 &&
      ParseAnswer(answer, &document))
    CollectSecrets(document.root, &secrets);
  return secrets;
}

int RunDescribe(const Verb& verb, int argc, char** argv) {
  const OptionRule kOptions[] = {kStoreOption, {"--json", false}};
  CommandLine line;
  int status;
  // ChooseStore needs the line that ReadCommandLine fills, hence the order; whichever fails leaves
  // the exit status in status. The 2 is the number of rules in kOptions and must change with it.
  if (!ReadCommandLine(verb, argc, argv, kOptions, 2, &line, &status) || !ChooseStore(verb, line, &status))
    return status;
  if (line.operands.size() != 1) return UsageError(verb, "give one GROUP/NAME path");
  SettingsPath path;
  std::string error;
  if (!ParseSettingsPath(line.operands[0], &path, &error))
    return UsageError(verb, "%s: %s", OneLine(line.operands[0]).c_str(), error.c_str());
  if (path.groups.empty() || path.isGroup)
    return UsageError(verb, "%s: describe names a setting, GROUP/NAME; \"kestro list\" shows a group's",
                      OneLine(line.operands[0]).c_str());
  ProvisioningRequest request;
  // Neither call is checked here: a failure shows in request.ok, which SendDescribing tests before
  // it sends.
  request.Add(request.Group(path.groups), "parm-query", "name", path.name);
  uint32_t result = 0;
  std::string answer;
  if (!SendDescribing(&request, "parm-query", &result, &answer)) {
    Complain(verb, "out of memory");
    return ExitFailed;
  }
  XmlDocument document;
  // Stays null when the request failed, the answer did not parse or it holds no parm, so one test
  // below covers all three. Otherwise it points into document, which must live until the last
  // attribute is printed.
  const XmlNode* parm = nullptr;
  if (result == 0 && ParseAnswer(answer, &document)) parm = FindElement(document.root, "parm");
  if (result != 0 || parm == nullptr) {
    // Errors the answer itself names are printed in place of the general message, which is left
    // for when there were none to print.
    if (IsPartFailure(result) && ReportAnswerErrors(verb, answer) > 0) return ExitStatusFor(result);
    Complain(verb, "%s: %s", PathText(path).c_str(), DescribeResult(result).c_str());
    // A result of 0 without a parm is no success: it exits as a setting that was not found.
    return ExitStatusFor(result == 0 ? QxResultNotFound : result);
  }
  auto attribute = [&](const char* name) -> const char* { return AttributeOf(parm, name); };
  bool secret = attribute("secret") != nullptr;
  if (line.Has("--json")) {
    // The answer's attributes as they are, a secret's value and default
    // hidden as in the lines.
    JsonWriter json;
    json.BeginObject();
    json.Key("path");
    json.String(PathText(path));
    for (const XmlAttribute* a = parm->firstAttribute; a != nullptr; a = a->next) {
      // The path written above already carries the name, and describe belongs to the query rather
      // than to the setting.
      if (strcmp(a->name, "name") == 0 || strcmp(a->name, "describe") == 0) continue;
      // An empty value or default is written as it is even for a secret: default="" stays "",
      // default="abc" becomes "(secret)".
      bool hidden = secret && (strcmp(a->name, "value") == 0 || strcmp(a->name, "default") == 0) && a->value[0] != '\0';
      json.Key(a->name);
      json.String(hidden ? "(secret)" : a->value);
    }
    json.EndObject();
    Output(json.Finish());
    return ExitOk;
  }
  // Labels are padded to 12 characters, the length of "description:", the longest. With the indent
  // of 2 and one space, values start in column 16; a longer label would push its value out of
  // line.
  auto field = [&](const char* label, const std::string& value) { OutputFormat("  %-12s %s\n", label, value.c_str()); };
  OutputFormat("%s\n", PathText(path).c_str());
  std::string type = attribute("datatype") != nullptr ? attribute("datatype") : "string";
  if (attribute("kind") != nullptr) type += std::string(" (") + attribute("kind") + ")";
  field("type:", type);
  if (attribute("default") != nullptr) field("default:", secret && attribute("default")[0] != '\0' ? "(secret)" : OneLine(attribute("default")));
  if (attribute("min") != nullptr)
    field("range:", std::string(attribute("min")) + " to " + attribute("max") +
                        (attribute("unit") != nullptr ? std::string(" ") + attribute("unit") : ""));
  else if (attribute("unit") != nullptr)
    field("unit:", attribute("unit"));
  if (attribute("choices") != nullptr) {
    std::string choices = attribute("choices");
    // Each turn replaces the first bar left, so "on|off|auto" becomes "on, off, auto". The loop
    // ends because the replacement holds no bar.
    for (size_t bar; (bar = choices.find('|')) != std::string::npos;) choices.replace(bar, 1, ", ");
    field("choices:", OneLine(choices.c_str()));
  }
  if (attribute("max-length") != nullptr) field("max length:", std::string(attribute("max-length")) + " characters");
  if (attribute("access") != nullptr) field("access:", attribute("access"));
  if (secret) field("secret:", "yes; kestro get shows its value only with --show-secrets");
  if (attribute("description") != nullptr) field("description:", OneLine(attribute("description")));
  else field("description:", "(no schema describes this setting)");
  // The service describes a setting from the schema even when the store has none, so a missing
  // value attribute is a normal answer, not an error.
  if (attribute("value") == nullptr) field("value:", "(not in the store)");
  else field("value:", secret ? "(secret)" : OneLine(attribute("value")));
  return ExitOk;
}

int RunList(const Verb& verb, int argc, char** argv) {
  const OptionRule kOptions[] = {kStoreOption, {"--json", false}};
  CommandLine line;
  int status;
  if (!ReadCommandLine(verb, argc, argv, kOptions, 2, &line, &status) || !ChooseStore(verb, line, &status))
    return status;
  if (line.operands.size() > 1) return UsageError(verb, "give at most one GROUP path");
  SettingsPath path;
  std::string error;
  // Without an operand the whole store is listed, as for "/".
  const char* operand = line.operands.empty() ? "/" : line.operands[0];
  if (!ParseSettingsPath(operand, &path, &error))
    return UsageError(verb, "%s: %s", OneLine(operand).c_str(), error.c_str());
  ProvisioningRequest request;
  // An empty name, as "/" gives, makes a query without a type, which asks for everything.
  // Otherwise the last name is taken for a group; isGroup is not consulted, since list has no
  // settings to tell apart from groups.
  request.Add(request.Group(path.groups), "characteristic-query", path.name.empty() ? nullptr : "type", path.name);
  uint32_t result = 0;
  std::string answer;
  if (!SendDescribing(&request, "characteristic-query", &result, &answer)) {
    Complain(verb, "out of memory");
    return ExitFailed;
  }
  XmlDocument document;
  // The answer is parsed only after success, and document.root is used only once that parse has
  // worked. An answer without parms is no failure here, unlike in RunDescribe: the list is just
  // empty.
  if (result != 0 || !ParseAnswer(answer, &document)) {
    if (IsPartFailure(result) && ReportAnswerErrors(verb, answer) > 0) return ExitStatusFor(result);
    Complain(verb, "%s: %s", PathText(path).c_str(), DescribeResult(result).c_str());
    return ExitStatusFor(result);
  }
  if (line.Has("--json")) {
    std::vector<const XmlNode*> parms;
    CollectParms(document.root, &parms);
    JsonWriter json;
    json.BeginObject();
    json.Key("settings");
    json.BeginArray();
    for (const XmlNode* parm : parms) {
      const char* datatype = AttributeOf(parm, "datatype");
      const char* kind = AttributeOf(parm, "kind");
      const char* access = AttributeOf(parm, "access");
      json.BeginObject();
      json.Key("path");
      json.String(SettingsPlace(parm));
      json.Key("datatype");
      json.String(datatype != nullptr ? datatype : "string");
      // Kind is the one key left out when the schema gives none; the other four are written for
      // every setting, with "string" standing in for a missing datatype.
      if (kind != nullptr) {
        json.Key("kind");
        json.String(kind);
      }
      json.Key("secret");
      json.Bool(AttributeOf(parm, "secret") != nullptr);
      json.Key("readOnly");
      // A setting without an access attribute counts as writable, so readOnly is false.
      json.Bool(access != nullptr && strcmp(access, "read-only") == 0);
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    Output(json.Finish());
    return ExitOk;
  }
  std::vector<std::string> lines;
  // A parm with datatype="integer" and access="read-only" comes out as its path followed by "
  // (integer, read-only)".
  CollectDescribed(document.root, &lines);
  for (const std::string& one : lines) Output(one + "\n");
  return ExitOk;
}
