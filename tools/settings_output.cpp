// The printing of settings in each of the program's forms. A raw value is
// written byte for byte, as stored; the line form escapes so that every
// value has exactly one spelling, and the JSON form escapes as JSON does.
#include "tools/settings_output.h"

#include "tools/json_output.h"

// Choose turns the command line's flags into one mode, Print writes or holds settings by that
// mode, and Finish writes the held ones as a single JSON document. Choose therefore comes before
// the first Print, and Finish after the last, or --json would print nothing. The held list is the
// state that Print and Finish share, and the other modes leave it empty.
const OptionRule kSettingsPrintOptions[] = {
    {"--value", false, "-v"}, {"--null", false, "-z"}, {"--json", false}};
const size_t kSettingsPrintOptionCount = sizeof kSettingsPrintOptions / sizeof kSettingsPrintOptions[0];

bool SettingsPrinter::Choose(const Verb& verb, const CommandLine& line, int* status) {
  bool values = line.Has("--value"), zero = line.Has("--null"), json = line.Has("--json");
  if (json && (values || zero || line.Has("--xml"))) {
    *status = UsageError(verb, "--json goes with none of --xml, --value and --null");
    return false;
  }
  if ((values || zero) && line.Has("--xml")) {
    *status = UsageError(verb, "--xml goes with neither --value nor --null");
    return false;
  }
  // Both flags are tested before either alone; otherwise -v -z would be taken for plain -z.
  mode = json ? PrintJson : values && zero ? PrintZeroValues : zero ? PrintZero : values ? PrintValues : PrintLines;
  return true;
}

std::string SettingLine(const Setting& setting) {
  return EscapeText(setting.path) + " = " + EscapeText(setting.value);
}

void SettingsPrinter::Print(const std::vector<Setting>& shown) {
  // Secrets are masked in a copy, so the caller's settings keep their real values.
  std::vector<Setting> settings = shown;
  // With nothing to print, or with secrets wanted, the schema's list is not asked for.
  if (!showSecrets && !settings.empty()) {
    const std::set<std::string>& secrets = SecretSettings();
    for (Setting& setting : settings)
      if (secrets.count(setting.path) != 0) setting.value = "(secret)";
  }
  for (const Setting& setting : settings) {
    switch (mode) {
      case PrintLines:
        Output(SettingLine(setting) + "\n");
        break;
      case PrintValues:
        Output(setting.value + "\n");
        break;
      case PrintZero:
        Output(setting.path + "\n" + setting.value);
        // The length of 1 takes in the empty literal's own terminator, so one NUL byte is written.
        Output("", 1);
        break;
      case PrintZeroValues:
        Output(setting.value);
        Output("", 1);
        break;
      case PrintJson:
        held.push_back(setting);
        break;
    }
  }
}

void SettingsPrinter::Finish() {
  if (mode != PrintJson) return;
  JsonWriter json;
  json.BeginObject();
  json.Key("settings");
  json.BeginArray();
  for (const Setting& setting : held) {
    json.BeginObject();
    json.Key("path");
    json.String(setting.path);
    json.Key("value");
    json.String(setting.value);
    // An unknown datatype leaves the key out instead of giving an empty string.
    if (!setting.datatype.empty()) {
      json.Key("datatype");
      json.String(setting.datatype);
    }
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  Output(json.Finish());
  held.clear();
}
