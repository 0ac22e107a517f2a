// The device verbs of the kestro program against the real settings service,
// with a store in a folder of the test's own (QXAPI_STORE): one session as a
// user types it, each command line with the standard output, standard
// error and exit status it must give, in order, so that each Set is seen by
// the commands after it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/tools/program_run.h"

namespace {

// One command line and what it must give. The pointers are not copied, so text built at run time
// has to stay alive until RunTable returns; that is why the tests keep such text in named strings
// and pass c_str(). The last member has a default, so a row that needs no standard input can leave
// it out.
struct DeviceCase {
  std::vector<std::string> arguments;
  const char* out;
  const char* err;
  int status;
  // Null and "" differ: for null, Run hands RunProgram no text at all, for "" it hands over an
  // empty one.
  const char* input = nullptr;  // standard input, when the case reads it
};

// Asks for one setting. Three rows of RequestFiles send this same request, so their expected
// outputs differ only by the form asked for: the answer document, the bare value and JSON.
const char kGetRequest[] =
    "<wap-provisioningdoc><characteristic type=\"Clock\"><parm-query name=\"TimeZone\"/>"
    "</characteristic></wap-provisioningdoc>";

// The middle part of a message: a test puts the verb and the path before it and the detail after
// it, as in "kestro get: Nope: " + kNotFound + ": characteristic Nope\n".
const char kNotFound[] = "QxResultNotFound 0xC1710020: No such setting or characteristic";
const char kMismatch[] =
    "QxResultValueMismatch 0xC1710021: The value does not fit the datatype of the setting";

// The factory defaults as "kestro get /" prints them, and the live DeviceInfo
// after them with its values masked.
const char kDefaultSettings[] =
    "Network/WiFi/Enabled = true\nNetwork/WiFi/SSID = \nNetwork/WiFi/Passphrase = (secret)\n"
    "Network/WiFi/Security = WPA2-PSK\nNetwork/WiFi/AutoConnect = true\nNetwork/WiFi/Channel = 0\n"
    "Network/TCPIP/EnableDHCP = true\nNetwork/TCPIP/IPAddress = 0.0.0.0\n"
    "Network/TCPIP/SubnetMask = 255.255.255.0\nNetwork/TCPIP/DefaultGateway = \n"
    "Network/TCPIP/DNS = \nNetwork/TCPIP/MTU = 1500\n"
    "Display/Brightness = 80\nDisplay/AutoBrightness = false\nDisplay/BacklightTimeout = 60\n"
    "Display/Orientation = Portrait\n"
    "Power/SuspendTimeout = 300\nPower/SuspendOnBattery = true\nPower/LowBatteryWarning = 15\n"
    "Power/WakeOnCharge = false\n"
    "Clock/TimeZone = UTC\nClock/AutoDST = true\nClock/TimeServer = \nClock/SyncInterval = 3600\n"
    "Clock/Use24HourClock = true\n"
    "Shell/KioskMode = false\nShell/KioskApplication = \nShell/LockMessage = \n"
    "Shell/ShowTaskbar = true\n"
    "Applications/Scanner/Path = \\\\Program Files\\\\Orvex\\\\Scanner.exe\n"
    "Applications/Scanner/AutoStart = false\nApplications/Scanner/BeepOnScan = true\n"
    "Applications/Browser/Path = \\\\Windows\\\\iexplore.exe\n"
    "Applications/Browser/HomePage = about:blank\nApplications/Browser/AutoStart = false\n"
    "Applications/Inventory/Path = \\\\Program Files\\\\Orvex\\\\Inventory.exe\n"
    "Applications/Inventory/ServerURL = \nApplications/Inventory/SyncInterval = 900\n";
// Already in masked form, because only the program's output goes through MaskLiveValues, not the
// expected text. Kept apart from the defaults since "get /" prints these lines alone once all the
// default groups are unset.
const char kDeviceInfoLines[] =
    "DeviceInfo/OSName = *\nDeviceInfo/OSVersion = *\nDeviceInfo/HostName = *\n"
    "DeviceInfo/ProcessorCount = *\nDeviceInfo/TotalMemory = *\nDeviceInfo/Uptime = *\n"
    "DeviceInfo/LibraryVersion = *\n";

// DeviceInfo's values are the host's and change from run to run: its
// settings are compared by name, their values masked as "*", in lines and
// in answer documents alike.
std::string MaskLiveValues(std::string out) {
  // The lines form. Each search starts one past the last hit, and a replacement only touches text
  // after that hit, so the shorter or longer line does not upset the loop.
  for (size_t at = out.find("DeviceInfo/"); at != std::string::npos; at = out.find("DeviceInfo/", at + 1)) {
    size_t end = out.find('\n', at);
    size_t equals = out.find(" = ", at);
    // Only a name at the start of a line counts, so a value that happens to contain "DeviceInfo/"
    // is left alone, and " = " must come before the line's end, or the next line's value would be
    // taken. For "DeviceInfo/Uptime = 12345\n", equals is 17 and end is 25, so the 5 characters
    // from 20 on become "*".
    if ((at == 0 || out[at - 1] == '\n') && equals < end) out.replace(equals + 3, end - equals - 3, "*");
  }
  const std::string open = "<characteristic type=\"DeviceInfo\">";
  // The document form: inside each DeviceInfo element, up to its closing tag, every value
  // attribute is masked. Names and datatypes stay, so they are still compared.
  for (size_t at = out.find(open); at != std::string::npos; at = out.find(open, at + 1)) {
    size_t close = out.find("</characteristic>", at);
    for (size_t value = out.find(" value=\"", at); value < close; value = out.find(" value=\"", value + 1)) {
      // The 8 characters of " value=\"", with its leading blank, come before the value itself.
      size_t start = value + 8;
      out.replace(start, out.find('"', start) - start, "*");
      // The replacement moved the closing tag, so its place is looked up again. With "1024" turned
      // into "*" the tag sits 3 characters earlier, and the old bound would reach past it, towards
      // the values of whatever follows.
      close = out.find("</characteristic>", at);
    }
  }
  return out;
}

// Runs the program against a store in a scratch folder. googletest builds a new fixture for each
// test, so tests do not see each other's settings, while the runs within one test share the store
// and build on one another.
class KestroDevice : public testing::Test {
 protected:
  // Names the store but creates neither it nor its folder "state". A test that writes the store by
  // hand has to make the folder first; in the others the program does so. A test that needs other
  // variables changes environment_ before its first Run.
  void SetUp() override {
    store_ = folder_.path() + "/state/settings.xml";
    environment_ = {"QXAPI_STORE=" + store_};
  }
  // Runs the program once and waits for its output. The local text outlives the call that reads it
  // through the pointer. The tests name files written with folder_.Write by their bare names,
  // which relies on the run taking place in that folder.
  ProgramRun Run(const std::vector<std::string>& arguments, const char* input = nullptr) {
    std::string text = input != nullptr ? input : "";
    return RunProgram(KESTRO_PROGRAM, arguments, folder_.path(), input != nullptr ? &text : nullptr,
                      environment_);
  }
  // Runs the rows in order on one store, so a row may depend on the changes of those before it.
  // The checks do not stop at a failure: the remaining rows still run, and one broken Set can make
  // several later rows fail. The joined arguments tell which row it was.
  void RunTable(const std::vector<DeviceCase>& cases) {
    for (const DeviceCase& c : cases) {
      std::string line;
      for (const std::string& a : c.arguments) line += a + " ";
      ProgramRun run = Run(c.arguments, c.input);
      // Masking leaves output without DeviceInfo values as it is, so it is applied to all rows.
      // Standard error is compared unmasked.
      EXPECT_EQ(MaskLiveValues(run.out), c.out) << line;
      EXPECT_EQ(run.err, c.err) << line;
      EXPECT_EQ(run.status, c.status) << line;
    }
  }
  ScratchFolder folder_;
  std::string store_;
  std::vector<std::string> environment_;
};

// One session from the untouched defaults on. Rows that refuse a change or only try it are
// followed by a get that shows the old value, so inserting or moving a row can change what later
// rows must print.
TEST_F(KestroDevice, SettingsByPath) {
  // The message names the part that is missing: for Nope/X that is the group Nope, as there is no
  // such group to look in, while for Clock/NoSuch the group exists and the setting is named.
  const std::string notFoundNope = std::string("kestro get: Nope: ") + kNotFound + ": characteristic Nope\n";
  const std::string notFoundSetting =
      std::string("kestro get: Clock/NoSuch: ") + kNotFound + ": setting NoSuch\n";
  // Only the setting that fails is named. Clock/TimeZone=CET, given before it on the same command
  // line, would fit and is still not stored.
  const std::string mismatch =
      std::string("kestro set: Display/Brightness: ") + kMismatch + ": Brightness is integer, not \"max\"\n";
  const std::string everything = std::string(kDefaultSettings) + kDeviceInfoLines;
  // Brightness goes from 80 to 60 and stays 60 after the dry run with 10. The lock message shows
  // two rules at once: the first "=" ends the path, so the later one belongs to the value, and a
  // real tab in the value is printed as a backslash and a "t".
  RunTable({
      // The factory defaults, as paths of every spelling.
      {{"get", "/"}, everything.c_str(), "", 0},
      {{"get", "Network/WiFi/SSID"}, "Network/WiFi/SSID = \n", "", 0},
      {{"get", "/Display/Brightness", "Clock/TimeZone"},
       "Display/Brightness = 80\nClock/TimeZone = UTC\n", "", 0},
      {{"get", "Network/WiFi"},
       "Network/WiFi/Enabled = true\nNetwork/WiFi/SSID = \nNetwork/WiFi/Passphrase = (secret)\n"
       "Network/WiFi/Security = WPA2-PSK\nNetwork/WiFi/AutoConnect = true\nNetwork/WiFi/Channel = 0\n",
       "", 0},
      // A backslash is escaped, so that every value has one spelling.
      {{"get", "Applications/"},
       "Applications/Scanner/Path = \\\\Program Files\\\\Orvex\\\\Scanner.exe\n"
       "Applications/Scanner/AutoStart = false\nApplications/Scanner/BeepOnScan = true\n"
       "Applications/Browser/Path = \\\\Windows\\\\iexplore.exe\n"
       "Applications/Browser/HomePage = about:blank\nApplications/Browser/AutoStart = false\n"
       "Applications/Inventory/Path = \\\\Program Files\\\\Orvex\\\\Inventory.exe\n"
       "Applications/Inventory/ServerURL = \nApplications/Inventory/SyncInterval = 900\n",
       "", 0},
      // Indented as the answer to an indented request file is.
      {{"get", "--xml", "Display/Brightness"},
       "<wap-provisioningdoc>\n <characteristic type=\"Display\">\n  <parm name=\"Brightness\" "
       "value=\"80\" datatype=\"integer\"/>\n </characteristic>\n</wap-provisioningdoc>\n",
       "", 0},
      {{"get", "-v", "Display/Brightness"}, "80\n", "", 0},
      // What does not exist, and paths that cannot be expressed.
      {{"get", "Nope/X"}, "", notFoundNope.c_str(), 1},
      {{"get", "Clock/NoSuch"}, "", notFoundSetting.c_str(), 1},

      // Changes: stored together, or not at all.
      {{"set", "Network/WiFi/SSID=Office", "Display/Brightness=60"}, "", "", 0},
      {{"get", "Network/WiFi/SSID", "Display/Brightness"},
       "Network/WiFi/SSID = Office\nDisplay/Brightness = 60\n", "", 0},
      {{"set", "--dry-run", "Display/Brightness=10"}, "Display/Brightness = 10\n",
       "kestro set: dry run: the request was checked, nothing was stored\n", 0},
      {{"get", "Display/Brightness"}, "Display/Brightness = 60\n", "", 0},
      {{"set", "Clock/TimeZone=CET", "Display/Brightness=max"}, "", mismatch.c_str(), 1},
      {{"get", "Clock/TimeZone"}, "Clock/TimeZone = UTC\n", "", 0},
      // A value is data, whatever it looks like.
      {{"set", "Shell/LockMessage=<b x=\"1\"/> & 'it' \t=ok"}, "", "", 0},
      {{"get", "Shell/LockMessage"}, "Shell/LockMessage = <b x=\"1\"/> & 'it' \\t=ok\n", "", 0},
      {{"set", "Vendor/Telemetry/Level=3", "Vendor/Name="}, "", "", 0},
      {{"set", "Vendor/Manual=guide.xml"}, "", "", 0},
      {{"get", "Vendor"}, "Vendor/Telemetry/Level = 3\nVendor/Name = \nVendor/Manual = guide.xml\n", "", 0},
      // A setting whose name ends in .xml reads back by its path.
      {{"set", "Vendor/guide.xml=yes"}, "", "", 0},
      {{"get", "Vendor/guide.xml"}, "Vendor/guide.xml = yes\n", "", 0},
      {{"get", "--", "Vendor/guide.xml"}, "Vendor/guide.xml = yes\n", "", 0},
      {{"unset", "Vendor/", "Clock/TimeServer"}, "", "", 0},
      {{"get", "Vendor"}, "", "kestro get: Vendor: QxResultNotFound 0xC1710020: No such setting "
                              "or characteristic: characteristic Vendor\n", 1},
  });
}

// Shows that DeviceInfo does not depend on the store: with all six default groups unset, "/" still
// prints it, and a group added afterwards comes before it.
TEST_F(KestroDevice, SlashIsTheWholeStoreThenDeviceInfo) {
  const std::string vendorThenDevice = std::string("Vendor/Level = 3\n") + kDeviceInfoLines;
  // Paths that overlap are not merged: Display/Brightness is printed once for its own path and
  // once more as part of "/".
  const std::string both = "Display/Brightness = 80\n" + std::string(kDefaultSettings) + kDeviceInfoLines;
  // Unset defaults do not come back on the next read; that takes a reset. The XML row also shows
  // that a setting in a group of the user's own is given the datatype string, even when its value
  // is 3.
  RunTable({
      {{"get", "Display/Brightness", "/"}, both.c_str(), "", 0},
      {{"unset", "Network/", "Display/", "Power/", "Clock/", "Shell/", "Applications/"}, "", "", 0},
      {{"get", "/"}, kDeviceInfoLines, "", 0},
      {{"set", "Vendor/Level=3"}, "", "", 0},
      {{"get", "/"}, vendorThenDevice.c_str(), "", 0},
      {{"get", "--xml", "--", "/"},
       "<wap-provisioningdoc>\n <characteristic type=\"Vendor\">\n  <parm name=\"Level\" "
       "value=\"3\" datatype=\"string\"/>\n </characteristic>\n <characteristic "
       "type=\"DeviceInfo\">\n  <parm name=\"OSName\" value=\"*\" datatype=\"string\"/>\n  <parm "
       "name=\"OSVersion\" value=\"*\" datatype=\"string\"/>\n  <parm name=\"HostName\" value=\"*\" "
       "datatype=\"string\"/>\n  <parm name=\"ProcessorCount\" value=\"*\" datatype=\"integer\"/>\n"
       "  <parm name=\"TotalMemory\" value=\"*\" datatype=\"integer\"/>\n  <parm name=\"Uptime\" "
       "value=\"*\" datatype=\"integer\"/>\n  <parm name=\"LibraryVersion\" value=\"*\" "
       "datatype=\"string\"/>\n </characteristic>\n</wap-provisioningdoc>\n",
       "", 0},
  });
}

// Command lines that are refused before any request is made. Each must end with status 2, print
// nothing to standard output, and give its reason first and then the usage of the verb in
// question.
TEST_F(KestroDevice, PathUsageErrors) {
  struct UsageCase {
    // The verb has to come first, since the checks use the first argument to find the usage line.
    std::vector<std::string> arguments;
    const char* firstLine;
  };
  // A hex escape takes in all hex digits after it: "\x01work" works because "w" is not one, but a
  // letter from a to f there would become part of the character. The expected text has a doubled
  // backslash since the program prints the control character as an escape. The last row shows that
  // --dry-run, known to set, is unknown to get.
  const UsageCase kCases[] = {
      {{"get"}, "kestro get: give a settings path, or a request file with -r FILE\n"},
      {{"get", "Network//WiFi"}, "kestro get: Network//WiFi: empty name in \"Network//WiFi\"\n"},
      {{"get", "Net\x01work"}, "kestro get: Net\\x01work: a path cannot hold control characters\n"},
      {{"get", "-r", "a.xml", "Network"}, "kestro get: a request file (-r) comes without settings paths\n"},
      {{"get", "-r"}, "kestro get: option \"--request\" needs a value\n"},
      {{"get", "--json", "-v", "Display"}, "kestro get: --json goes with none of --xml, --value and --null\n"},
      {{"get", "--xml", "-z", "Display"}, "kestro get: --xml goes with neither --value nor --null\n"},
      {{"get", "--store=", "Display"}, "kestro get: --store needs the name of the store file\n"},
      {{"get", "--vlaue", "Display"}, "kestro get: unknown option \"--vlaue\"; did you mean \"--value\"?\n"},
      {{"set"}, "kestro set: give GROUP/NAME=VALUE settings, or a request file with -r FILE\n"},
      {{"set", "Display/Brightness"},
       "kestro set: Display/Brightness: a setting is given as GROUP/NAME=VALUE\n"},
      {{"set", "Brightness=1"}, "kestro set: Brightness: a setting lives in a group: GROUP/NAME=VALUE\n"},
      {{"set", "Display/=1"}, "kestro set: Display/: a setting lives in a group: GROUP/NAME=VALUE\n"},
      {{"set", "Display/Brightness=1\x01"},
       "kestro set: Display/Brightness=1\\x01: a value cannot hold control characters other than "
       "the tab and line breaks\n"},
      {{"config", "-", "-"}, "kestro config: the answer goes to standard output anyway: OUT names a file\n"},
      {{"unset", "Clock"}, "kestro unset: Clock: name a setting as GROUP/NAME, or a group as GROUP/\n"},
      {{"unset", "/"},
       "kestro unset: /: the whole store is not removed; \"kestro reset\" restores the factory "
       "defaults\n"},
      {{"config"}, "kestro config: give the file IN and perhaps the answer file OUT\n"},
      {{"reset", "now"}, "kestro reset: reset takes no operands\n"},
      {{"get", "--dry-run", "Display"}, "kestro get: unknown option \"--dry-run\"\n"},
  };
  for (const UsageCase& c : kCases) {
    ProgramRun run = Run(c.arguments);
    EXPECT_EQ(run.status, 2) << c.arguments[0];
    EXPECT_EQ(run.out, "") << c.arguments[0];
    // Takes the first line with its line feed. Were there no line feed, find would return npos,
    // npos + 1 wraps to 0 and the result is empty, which matches no expected line, so the check
    // fails as it should.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.firstLine) << c.arguments[0];
    EXPECT_NE(run.err.find("usage: kestro " + c.arguments[0]), std::string::npos) << c.firstLine;
  }
  // Nothing was sent, so nothing was stored.
  EXPECT_FALSE(std::ifstream(store_).good());
}

// Requests read from files and from standard input. The time zone carries the story: it stays UTC
// through the failed set and the dry run, becomes CET with config clock.xml, and is put back to
// UTC by the request on standard input.
TEST_F(KestroDevice, RequestFiles) {
  folder_.Write("bad.xml", "<wap-provisioningdoc>\n  <characteristic type=\"Clock\">\n"
                           "</wap-provisioningdoc>");
  // One setting that can be written and one that cannot. The set fails as a whole: the get after
  // it still finds UTC, although the Clock part was valid.
  folder_.Write("partly.xml",
                "<wap-provisioningdoc><characteristic type=\"Clock\"><parm name=\"TimeZone\" "
                "value=\"CET\"/></characteristic><characteristic type=\"DeviceInfo\"><parm "
                "name=\"HostName\" value=\"x\"/></characteristic></wap-provisioningdoc>");
  folder_.Write("clock.xml", "<wap-provisioningdoc><characteristic type=\"Clock\"><parm "
                             "name=\"TimeZone\" value=\"CET\"/></characteristic></wap-provisioningdoc>");
  // The answer keeps the shape of the request: the good setting is echoed, the failing one becomes
  // a parm-error in the same place. It has no value attribute inside DeviceInfo, so masking does
  // not alter it.
  const char* partlyAnswer =
      "<wap-provisioningdoc><characteristic type=\"Clock\"><parm name=\"TimeZone\" "
      "value=\"CET\"/></characteristic><characteristic type=\"DeviceInfo\"><parm-error "
      "name=\"HostName\" code=\"0xC1710024\" desc=\"The setting is read-only: "
      "HostName\"/></characteristic></wap-provisioningdoc>\n";
  // An empty folder for temporary files only, so that whatever is left in it at the end must come
  // from the program. The variable has to be added before the first Run, as each run gets
  // environment_ as it is at that moment.
  ASSERT_EQ(mkdir((folder_.path() + "/tmp").c_str(), 0700), 0);
  environment_.push_back("TMPDIR=" + folder_.path() + "/tmp");
  // Expected just where the file is given to set without -r. The config rows take the same file as
  // an operand without a warning.
  const std::string oldStyle =
      "kestro set: warning: clock.xml is read as a request file; name it with -r clock.xml (an "
      "operand will be a settings path only; \"--\" makes it one now)\n";
  // Expected three times: from the dry run, from config on standard output, and in answer.xml. So
  // a dry run answers like a real change, and config prints its answer even when it also writes it
  // to a file.
  const char* clockAnswer =
      "<wap-provisioningdoc><characteristic type=\"Clock\"><parm name=\"TimeZone\" "
      "value=\"CET\"/></characteristic></wap-provisioningdoc>\n";
  RunTable({
      {{"get", "-r", "-"},
       "<wap-provisioningdoc><characteristic type=\"Clock\"><parm name=\"TimeZone\" value=\"UTC\" "
       "datatype=\"string\"/></characteristic></wap-provisioningdoc>\n",
       "", 0, kGetRequest},
      // The answer's settings in the other forms.
      {{"get", "--request=-", "-v"}, "UTC\n", "", 0, kGetRequest},
      {{"get", "-r", "-", "--json"},
       "{\"settings\":[{\"path\":\"Clock/TimeZone\",\"value\":\"UTC\",\"datatype\":\"string\"}]}\n",
       "", 0, kGetRequest},
      {{"get", "--request", "missing.xml"}, "", "kestro get: missing.xml: No such file or directory\n", 1},
      // A request that does not parse is told once, where it breaks and
      // where the element it should close opened.
      {{"set", "-r", "bad.xml"}, "",
       "bad.xml:3:23: error: Mismatched end tag (code 6): </wap-provisioningdoc> found where "
       "</characteristic> was expected\n"
       "  </wap-provisioningdoc>\n                        ^\n"
       "note: bad.xml:2:3: <characteristic> opened here\n"
       "    <characteristic type=\"Clock\">\n    ^\n",
       1},
      {{"set", "-r", "partly.xml"}, partlyAnswer,
       "kestro set: partly.xml: QxResultPartFailed 0xC1710001: Some part of the request failed; "
       "the answer shows each failing element in place\n"
       "kestro set: DeviceInfo/HostName: QxResultReadOnly 0xC1710024: The setting is read-only: "
       "HostName\n",
       1},
      {{"get", "Clock/TimeZone"}, "Clock/TimeZone = UTC\n", "", 0},
      // For now an existing .xml file is still a request, with a warning;
      // after "--" it is a path, and one that names no file is a path too.
      {{"set", "--dry-run", "clock.xml"}, clockAnswer, oldStyle.c_str(), 0},
      {{"get", "--", "clock.xml"}, "",
       "kestro get: clock.xml: QxResultNotFound 0xC1710020: No such setting or characteristic: "
       "characteristic clock.xml\n",
       1},
      {{"get", "Clock/TimeZone"}, "Clock/TimeZone = UTC\n", "", 0},
      {{"config", "clock.xml", "answer.xml"}, clockAnswer, "", 0},
      {{"get", "Clock/TimeZone"}, "Clock/TimeZone = CET\n", "", 0},
      // Standard input goes to the service through a temporary file, and
      // messages name it as standard input.
      {{"config", "-"},
       "<wap-provisioningdoc><characteristic type=\"Clock\"><parm name=\"TimeZone\" "
       "value=\"UTC\"/></characteristic></wap-provisioningdoc>\n",
       "", 0,
       "<wap-provisioningdoc><characteristic type=\"Clock\"><parm name=\"TimeZone\" "
       "value=\"UTC\"/></characteristic></wap-provisioningdoc>"},
      {{"get", "Clock/TimeZone"}, "Clock/TimeZone = UTC\n", "", 0},
      {{"config", "-"}, "",
       "(standard input):1:60: error: Mismatched end tag (code 6): </wap-provisioningdoc> found "
       "where </characteristic> was expected\n"
       "  ...haracteristic></wap-provisioningdoc>\n"
       "                                         ^\n"
       "note: (standard input):1:22: <characteristic> opened here\n"
       "  <wap-provisioningdoc><characteristic></wap-provisioningdoc>\n"
       "                       ^\n",
       1, "<wap-provisioningdoc><characteristic></wap-provisioningdoc>"},
      {{"config", "nothing-here.xml"}, "",
       "nothing-here.xml: error: The configuration file cannot be read: No such file or directory\n", 1},
  });
  // Every file the program writes ends with a line feed.
  EXPECT_EQ(folder_.Read("answer.xml"), clockAnswer);
  // The temporary copies of standard input are gone.
  ASSERT_EQ(system(("ls -A '" + folder_.path() + "/tmp' > '" + folder_.path() + "/tmp-listing'").c_str()), 0);
  // The listing is written beside the folder, not into it: the shell creates the output file
  // before ls starts, so inside it the listing would name itself. With -A, names that begin with a
  // dot would show too.
  EXPECT_EQ(ReadWhole(folder_.path() + "/tmp-listing"), "");
}

// The value comes back whole or the comparison fails; checking the status alone would miss an
// answer that was cut off.
TEST_F(KestroDevice, AnAnswerLargerThanTheFirstBufferIsFetchedAgain) {
  // Has to stay longer than the buffer that the test's name speaks of, or the test passes without
  // fetching twice. The letter needs no escaping, so the printed line is just the path, " = " and
  // these 10000 characters.
  std::string value(10000, 'v');
  ASSERT_EQ(Run({"set", "Applications/Notes/Text=" + value}).status, 0);
  ProgramRun run = Run({"get", "Applications/Notes/Text"});
  EXPECT_EQ(run.out, "Applications/Notes/Text = " + value + "\n");
  EXPECT_EQ(run.status, 0);
}

TEST_F(KestroDevice, ResetRestoresTheFactoryDefaults) {
  // One default changed and one group added, so that reset has to do both halves of its work:
  // bring Brightness back to 80 and remove Vendor.
  ASSERT_EQ(Run({"set", "Display/Brightness=5", "Vendor/Level=1"}).status, 0);
  // Standard input is not a terminal, so reset does not ask.
  ProgramRun reset = Run({"reset"});
  EXPECT_EQ(reset.out, "the settings are the factory defaults again\n");
  EXPECT_EQ(reset.err, "");
  EXPECT_EQ(reset.status, 0);
  EXPECT_EQ(Run({"get", "Display/Brightness"}).out, "Display/Brightness = 80\n");
  EXPECT_EQ(Run({"get", "Vendor"}).status, 1);
  // The option that answers the question beforehand is also accepted where no question would be
  // asked.
  EXPECT_EQ(Run({"reset", "--yes"}).status, 0);
}

// Status 3 stands for trouble with the store itself, apart from 1 for a request that fails and 2
// for a wrong command line.
TEST_F(KestroDevice, AStoreThatCannotBeReadIsExitStatusThree) {
  ASSERT_EQ(mkdir((folder_.path() + "/state").c_str(), 0700), 0);
  // These are 21 + 16 = 37 characters with nothing closed, so the document breaks off at column
  // 38, the place the message must give.
  folder_.Write("state/settings.xml", "<wap-provisioningdoc><characteristic>");
  ASSERT_EQ(chmod(store_.c_str(), 0600), 0);  // private, so no warning comes before the error
  // Told once, for the first path only, by the file's line and column,
  // with the verbs that mend it.
  ProgramRun run = Run({"get", "Display", "Clock"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  // The whole text is compared, so a second report for the path Clock would fail the test.
  EXPECT_EQ(run.err,
            store_ + ":1:38: error: Incomplete XML document (code 1)\n"
            "  <wap-provisioningdoc><characteristic>\n                                       ^\n"
            "kestro get: the settings store does not parse and is left as it is: mend it (kestro "
            "check " + store_ + " shows the fault) or put back the factory defaults (kestro reset)\n");
  // A store whose root is wrong points at the root element.
  folder_.Write("other.xml", "<?xml version=\"1.0\"?>\n<!-- x -->\n<settings/>\n");
  ASSERT_EQ(chmod((folder_.path() + "/other.xml").c_str(), 0600), 0);
  run = Run({"get", "--store", "other.xml", "Display"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err.substr(0, run.err.find("kestro get:")),
            "other.xml:3:1: error: the root element is <settings>, not <wap-provisioningdoc>\n"
            "  <settings/>\n  ^\n");
  // The store is left as it was, and only a reset replaces it.
  EXPECT_EQ(ReadWhole(store_), "<wap-provisioningdoc><characteristic>");
  // Even "/" fails, though DeviceInfo could be answered without the store. A reset works all the
  // same, so it does not need the old store to parse.
  EXPECT_EQ(Run({"get", "/"}).status, 3);
  EXPECT_EQ(Run({"reset", "--yes"}).status, 0);
  EXPECT_EQ(Run({"get", "Display/Brightness"}).out, "Display/Brightness = 80\n");
}

// A read only warns and leaves the mode alone; the Set still warns, because the store was open
// when it began, and makes it private; the read after that is silent.
TEST_F(KestroDevice, AStoreOthersCanReadIsWarnedAboutUntilTheNextChange) {
  ASSERT_EQ(mkdir((folder_.path() + "/state").c_str(), 0700), 0);
  folder_.Write("state/settings.xml", "<wap-provisioningdoc/>");
  // Set outright, since the mode of a newly written file depends on the umask of whoever runs the
  // tests.
  ASSERT_EQ(chmod(store_.c_str(), 0644), 0);
  const std::string warning =
      "kestro: warning: " + store_ + " can be read by other users (mode 0644); the next change makes it private\n";
  ProgramRun get = Run({"get", "Display/Brightness"});
  // Only the beginning is compared: this store is empty, without even the defaults, so more can
  // follow the warning. For the Set below, the warning must be all there is.
  EXPECT_EQ(get.err.substr(0, warning.size()), warning);
  ProgramRun set = Run({"set", "Display/Brightness=5"});
  EXPECT_EQ(set.err, warning);
  EXPECT_EQ(set.status, 0);
  struct stat status;
  ASSERT_EQ(stat(store_.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ProgramRun after = Run({"get", "Display/Brightness"});
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(after.out, "Display/Brightness = 5\n");
}

TEST_F(KestroDevice, AStoreWithNoPlaceIsExitStatusThree) {
  // /dev/null is not a directory, so no folder can be made beneath it, whatever rights the user
  // has. The assignment replaces the fixture's store instead of adding a second one.
  environment_ = {"QXAPI_STORE=/dev/null/state/settings.xml"};
  ProgramRun get = Run({"get", "Display/Brightness"});
  EXPECT_EQ(get.status, 3);
  EXPECT_EQ(get.err,
            "/dev/null/state/settings.xml: error: The folder of the settings store cannot be "
            "created: Not a directory\n"
            "kestro get: another store can be named with --store FILE or KESTRO_STORE\n");
  // A reset can replace a store that does not parse, but it too needs somewhere to write.
  EXPECT_EQ(Run({"set", "Display/Brightness=1"}).status, 3);
  EXPECT_EQ(Run({"reset", "--yes"}).status, 3);
}

// A damaged journal: each verb prints the warning and goes on reading,
// Sets are refused, and repair says what it found, then does what the user
// chose, keeping the damaged file aside.
TEST_F(KestroDevice, ADamagedJournalIsReportedUntilRepaired) {
  // Both Sets have to succeed before the damage is done. The second leaves 61, the value each
  // later read must give, both while the journal is damaged and after the repair.
  ASSERT_EQ(Run({"set", "Display/Brightness=60"}).status, 0);
  ASSERT_EQ(Run({"set", "Display/Brightness=61"}).status, 0);
  std::string journal = ReadWhole(store_ + ".journal");
  // Makes sure that byte 9 exists and that there is something behind it.
  ASSERT_GT(journal.size(), 16u);
  // Flipping one bit is certain to change the byte, whatever it holds, and the file keeps its
  // length. The warning expected below places the damage in the header at offset 0. The string
  // keeps the damaged bytes for the comparisons further down.
  journal[9] = char(journal[9] ^ 1);
  folder_.Write("state/settings.xml.journal", journal);
  const std::string warning = "kestro get: warning: The journal beside the settings store is damaged; this answer "
                              "comes from the store and the journal's records before the damage: " +
                              store_ + ".journal: its header at offset 0 does not check out\n";

  ProgramRun get = Run({"get", "Display/Brightness"});
  EXPECT_EQ(get.out, "Display/Brightness = 61\n");
  EXPECT_EQ(get.err, warning);
  EXPECT_EQ(get.status, 0);
  // Once a run, however many requests its paths take (Network/WiFi is tried
  // as a setting first).
  ProgramRun two = Run({"get", "Display/Brightness", "Network/WiFi"});
  EXPECT_EQ(two.err, warning);
  EXPECT_EQ(two.status, 0);
  ProgramRun set = Run({"set", "Display/Brightness=62"});
  EXPECT_EQ(set.status, 1);
  EXPECT_NE(set.err.find("QxResultJournalDamaged 0xC1710030"), std::string::npos) << set.err;
  // Without a choice, repair only reports: status 1, nothing on standard output, and the journal
  // byte for byte as it was.
  ProgramRun look = Run({"repair"});
  EXPECT_EQ(look.status, 1);
  EXPECT_EQ(look.out, "");
  EXPECT_NE(look.err.find("kestro repair: warning: The journal beside"), std::string::npos) << look.err;
  EXPECT_NE(look.err.find("kestro repair: nothing was changed: choose --keep"), std::string::npos) << look.err;
  EXPECT_EQ(ReadWhole(store_ + ".journal"), journal);
  EXPECT_EQ(Run({"repair", "--keep", "--discard"}).status, 2);

  ProgramRun repair = Run({"repair", "--discard"});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(repair.err, "");
  // The name of the copy goes on after "damaged-" with a part the test cannot know, so only this
  // much is compared and the full name is taken from the output.
  const std::string said = "discarded the journal; the damaged journal is kept as " + store_ + ".journal.damaged-";
  ASSERT_EQ(repair.out.substr(0, said.size()), said);
  // " kept as " has 9 characters, so this starts at the copy's name. The line feed at the end is
  // then dropped, or the file would be looked for under a name that does not exist.
  std::string copy = repair.out.substr(repair.out.find(" kept as ") + 9);
  copy.pop_back();
  // Compared inside EXPECT_TRUE so that a failure shows the name of the copy and not the raw bytes
  // of two journals.
  EXPECT_TRUE(ReadWhole(copy) == journal) << copy;
  ProgramRun after = Run({"get", "Display/Brightness"});
  EXPECT_EQ(after.out, "Display/Brightness = 61\n");
  EXPECT_EQ(after.err, "");
  // The same Set that was refused above; that it works now shows the repair lifted the block.
  EXPECT_EQ(Run({"set", "Display/Brightness=62"}).status, 0);
  ProgramRun sound = Run({"repair"});
  EXPECT_EQ(sound.out, "the journal is not damaged: nothing to repair\n");
  EXPECT_EQ(sound.status, 0);
}

// Repair deals with the journal and does not choose between two groups of one name: even with
// --keep it ends with status 3 and leaves the store untouched.
TEST_F(KestroDevice, RepairLeavesAStoreWithAGroupTwiceAlone) {
  ASSERT_EQ(mkdir((folder_.path() + "/state").c_str(), 0700), 0);
  // Each group has a line to itself and starts at column 1, which gives the two places the
  // messages must name, 3:1 and 2:1.
  const std::string twice =
      "<wap-provisioningdoc>\n<characteristic type=\"A\"/>\n<characteristic type=\"A\"/>\n</wap-provisioningdoc>\n";
  folder_.Write("state/settings.xml", twice);
  ASSERT_EQ(chmod(store_.c_str(), 0600), 0);  // private, so no warning comes before the error
  // Told once, at both places, in the program's form.
  ProgramRun get = Run({"get", "A"});
  EXPECT_EQ(get.status, 3);
  EXPECT_EQ(get.err, store_ + ":3:1: error: the group A at line 3, column 1 repeats the one at line 2, column 1\n"
                     "  <characteristic type=\"A\"/>\n  ^\nnote: " + store_ +
                     ":2:1: the one it repeats\n  <characteristic type=\"A\"/>\n  ^\n"
                     "kestro get: the settings store is left as it is: mend it, or put back the factory "
                     "defaults (kestro reset)\n");
  ProgramRun repair = Run({"repair", "--keep"});
  EXPECT_EQ(repair.status, 3);
  EXPECT_NE(repair.err.find("the group A at line 3, column 1 repeats the one at line 2, column 1"), std::string::npos)
      << repair.err;
  EXPECT_EQ(ReadWhole(store_), twice);
}

}  // namespace

// What the schema tells and refuses, as a user sees it.
TEST_F(KestroDevice, TheSchemaDescribesChecksAndKeepsSecrets) {
  const std::string range = "kestro set: Display/Brightness: QxResultOutOfRange 0xC1710028: The value is outside "
                            "the range of the setting: Brightness is from 0 to 100 percent, not 1000\n";
  // A wrong name inside a closed group is an error and stores nothing. The next message is only a
  // warning: at the top level a new group is allowed, so the Set of Dispaly/Brightness goes
  // through with status 0.
  const std::string typo = "kestro set: Display/Brigthness: QxResultUnknownName 0xC171002A: The group is closed "
                           "and declares no setting or group of that name: no setting Brigthness in Display; "
                           "did you mean Brightness?\n";
  const std::string near = "kestro set: warning: A new group is named much like a known group: Dispaly: did you "
                           "mean Display?\n";
  // The passphrase follows one path: the dry run does not keep it, the request on standard input
  // stores it, and each later form shows "(secret)" except with --show-secrets, which proves that
  // the real value and not the mask was stored. The list rows put Security before Passphrase,
  // while "get" on the defaults prints them the other way round.
  RunTable({
      {{"describe", "Display/Brightness"},
       "Display/Brightness\n  type:        integer\n  default:     80\n  range:       0 to 100 percent\n"
       "  access:      read-write\n  description: Backlight brightness\n  value:       80\n",
       "", 0},
      {{"describe", "Display/Orientation"},
       "Display/Orientation\n  type:        string\n  default:     Portrait\n"
       "  choices:     Portrait, Landscape, PortraitFlipped, LandscapeFlipped\n  access:      read-write\n"
       "  description: Which way up the screen is drawn\n  value:       Portrait\n",
       "", 0},
      {{"list", "Network/TCPIP"},
       "Network/TCPIP/EnableDHCP (boolean)\nNetwork/TCPIP/IPAddress (ipv4)\nNetwork/TCPIP/SubnetMask (ipv4)\n"
       "Network/TCPIP/DefaultGateway (ipv4)\nNetwork/TCPIP/DNS (ipv4)\nNetwork/TCPIP/MTU (integer)\n",
       "", 0},
      {{"set", "Display/Brightness=1000"}, "", range.c_str(), 1},
      {{"set", "Display/Brigthness=60"}, "", typo.c_str(), 1},
      {{"set", "Dispaly/Brightness=60"}, "", near.c_str(), 0},
      {{"list", "Network/WiFi"},
       "Network/WiFi/Enabled (boolean)\nNetwork/WiFi/SSID (string)\nNetwork/WiFi/Security (string)\n"
       "Network/WiFi/Passphrase (string, secret)\nNetwork/WiFi/AutoConnect (boolean)\n"
       "Network/WiFi/Channel (integer)\n",
       "", 0},
      {{"set", "--dry-run", "Network/WiFi/Passphrase=hunter2"}, "Network/WiFi/Passphrase = (secret)\n",
       "kestro set: dry run: the request was checked, nothing was stored\n", 0},
      // From standard input, kept out of the shell's history; the answer's
      // echo hides it too.
      {{"set", "-r", "-"},
       "<wap-provisioningdoc><characteristic type=\"Network\"><characteristic type=\"WiFi\"><parm "
       "name=\"Passphrase\" value=\"(secret)\"/></characteristic></characteristic></wap-provisioningdoc>\n",
       "", 0,
       "<wap-provisioningdoc><characteristic type=\"Network\"><characteristic type=\"WiFi\"><parm "
       "name=\"Passphrase\" value=\"hunter2\"/></characteristic></characteristic></wap-provisioningdoc>"},
      {{"get", "Network/WiFi/Passphrase"}, "Network/WiFi/Passphrase = (secret)\n", "", 0},
      {{"get", "--show-secrets", "Network/WiFi/Passphrase"}, "Network/WiFi/Passphrase = hunter2\n", "", 0},
      {{"get", "--xml", "Network/WiFi/Passphrase"},
       "<wap-provisioningdoc>\n <characteristic type=\"Network\">\n  <characteristic type=\"WiFi\">\n"
       "   <parm name=\"Passphrase\" value=\"(secret)\" datatype=\"string\"/>\n  </characteristic>\n"
       " </characteristic>\n</wap-provisioningdoc>\n",
       "", 0},
      // Hidden in every form, shown when asked.
      {{"get", "-v", "Network/WiFi/Passphrase"}, "(secret)\n", "", 0},
      {{"get", "--json", "Network/WiFi/Passphrase"},
       "{\"settings\":[{\"path\":\"Network/WiFi/Passphrase\",\"value\":\"(secret)\",\"datatype\":"
       "\"string\"}]}\n",
       "", 0},
      {{"describe", "--json", "Display/Brightness"},
       "{\"path\":\"Display/Brightness\",\"value\":\"80\",\"datatype\":\"integer\",\"default\":\"80\","
       "\"min\":\"0\",\"max\":\"100\",\"unit\":\"percent\",\"access\":\"read-write\",\"description\":"
       "\"Backlight brightness\"}\n",
       "", 0},
      {{"describe", "--json", "Network/WiFi/Passphrase"},
       "{\"path\":\"Network/WiFi/Passphrase\",\"value\":\"(secret)\",\"datatype\":\"string\",\"default\":"
       "\"\",\"max-length\":\"63\",\"access\":\"read-write\",\"secret\":\"true\",\"description\":\"Pre-shared key of the wireless network\"}\n",
       "", 0},
      {{"list", "--json", "Network/WiFi"},
       "{\"settings\":[{\"path\":\"Network/WiFi/Enabled\",\"datatype\":\"boolean\",\"secret\":false,"
       "\"readOnly\":false},{\"path\":\"Network/WiFi/SSID\",\"datatype\":\"string\",\"secret\":false,"
       "\"readOnly\":false},{\"path\":\"Network/WiFi/Security\",\"datatype\":\"string\",\"secret\":"
       "false,\"readOnly\":false},{\"path\":\"Network/WiFi/Passphrase\",\"datatype\":\"string\","
       "\"secret\":true,\"readOnly\":false},{\"path\":\"Network/WiFi/AutoConnect\",\"datatype\":"
       "\"boolean\",\"secret\":false,\"readOnly\":false},{\"path\":\"Network/WiFi/Channel\","
       "\"datatype\":\"integer\",\"secret\":false,\"readOnly\":false}]}\n",
       "", 0},
      {{"describe", "Network/WiFi/Passphrase"},
       "Network/WiFi/Passphrase\n  type:        string\n  default:     \n  max length:  63 characters\n"
       "  access:      read-write\n  secret:      yes; kestro get shows its value only with --show-secrets\n"
       "  description: Pre-shared key of the wireless network\n  value:       (secret)\n",
       "", 0},
  });
  // A store edited by hand: served as it stands, and reported.
  std::string text = ReadWhole(store_);
  // Relies on Brightness being the first setting in the file with the value 80. The assertion
  // matters, as replace with npos would throw.
  size_t at = text.find("value=\"80\"");
  ASSERT_NE(at, std::string::npos);
  // The 10 characters are the whole of value="80", quotes included.
  text.replace(at, 10, "value=\"1000\"");
  {
    // The braces close the stream, and so write out the text, before the program reads the file.
    std::ofstream out(store_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ProgramRun get = Run({"get", "Display/Brightness"});
  // The value that set refused further up is served when it is already in the store: reading does
  // not apply the range, and check-store is what reports it.
  EXPECT_EQ(get.out, "Display/Brightness = 1000\n");
  ProgramRun check = Run({"check-store"});
  // The place is that of Brightness in the store as the program wrote it, so a setting added ahead
  // of it in the defaults moves the expected line number.
  EXPECT_EQ(check.err, store_ + ":22:3: Display/Brightness: The value is outside the range of the setting: "
                                "Brightness is from 0 to 100 percent, not 1000\n");
  EXPECT_EQ(check.status, 1);
}
