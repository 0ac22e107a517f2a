// How the device verbs print settings: "PATH = VALUE" lines with C escapes
// (the default), raw values (-v), NUL-terminated records (-z) or one JSON
// document (--json). The options are read here too, so that every verb that
// prints settings takes the same ones.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tools/cli.h"
#include "tools/settings_path.h"

enum SettingsPrintMode {
  PrintLines,       // PATH = VALUE, escaped, one per line
  PrintValues,      // -v: VALUE, raw, then a line feed
  PrintZero,        // -z: PATH, a line feed, VALUE, raw, then a NUL
  PrintZeroValues,  // -v -z: VALUE, raw, then a NUL
  PrintJson,        // --json: {"settings":[{"path":...,"value":...,"datatype":...}]}
};

// The options, for a verb's rule table: --value/-v, --null/-z, --json.
extern const OptionRule kSettingsPrintOptions[];
extern const size_t kSettingsPrintOptionCount;

// Settings are printed as they come, except with --json, which holds them
// until Finish so that one document holds every path's settings.
struct SettingsPrinter {
  SettingsPrintMode mode = PrintLines;
  // A setting the schema calls secret prints as "(secret)" unless this is
  // set (--show-secrets): a terminal or a script's log is no place for a
  // passphrase.
  bool showSecrets = false;
  std::vector<Setting> held;

  // The mode the command line asks for; false after a usage error (--json
  // with -v, say), with *status set.
  bool Choose(const Verb& verb, const CommandLine& line, int* status);
  void Print(const std::vector<Setting>& settings);
  // The JSON document, with what was found, even when a request failed.
  void Finish();
};

// The paths of the settings the schema calls secret (tools/describe.cpp);
// asked of the service once a run.
const std::set<std::string>& SecretSettings();

// The answer with each secret setting's value written as "(secret)"; as
// it came when it holds none or does not parse, empty when memory ran out
// (tools/device.cpp).
std::string WithoutSecrets(const std::string& answer);

// "PATH = VALUE" with the C escapes of EscapeText in both halves.
std::string SettingLine(const Setting& setting);
