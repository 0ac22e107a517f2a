// The schema through the module's exported functions against the real
// libqxapi.so: Sets checked in place against the defaults' schema, schema
// files of a test's own folder (KESTRO_SCHEMA_PATH) extending it or refused,
// older stores served as they are, describe queries, and values that a
// second, independent XML reader (Python's ElementTree) reads back exactly.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/service/service_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Type and body go in unescaped, so calls can be nested and a test can put references or raw bytes
// into the request just as it wants them sent.
std::string Group(const std::string& type, const std::string& body) {
  return "<characteristic type=\"" + type + "\">" + body + "</characteristic>";
}

// The value must already be XML text: "a&#1;b" reaches the service as a character reference. No
// datatype is given, so cases about the datatype write their parm out by hand.
std::string SetParm(const std::string& name, const std::string& value) {
  return "<parm name=\"" + name + "\" value=\"" + value + "\"/>";
}

// Spells a code as the answers do, with eight upper-case hex digits, for comparing with a code
// attribute.
std::string CodeText(uint32_t code) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

// Gives each test an empty schema folder inside the test's own folder and points the environment
// at it, so that schema files installed on the machine do not change the results.
class SchemaTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The base class comes first, since the paths below are built from its folder.
    ServiceTest::SetUp();
    schemaFolder = folder + "/schema.d";
    ASSERT_EQ(mkdir(schemaFolder.c_str(), 0700), 0);
    setenv("KESTRO_SCHEMA_PATH", schemaFolder.c_str(), 1);
    // The user's own folder stays out of the way.
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process; left set, it would point later tests at this
    // test's folder.
    unsetenv("KESTRO_SCHEMA_PATH");
    unsetenv("XDG_CONFIG_HOME");
    ServiceTest::TearDown();
  }
  void WriteSchema(const std::string& name, const std::string& body, mode_t mode = 0644) {
    std::string path = schemaFolder + "/" + name;
    WriteFileText(path, "<kestro-schema>\n" + body + "</kestro-schema>\n");
    // The umask may take bits away when a file is created. Setting the mode afterwards gives
    // exactly the bits asked for, which the test of a file writable by others needs.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  std::string schemaFolder;
};

// One Set and its outcome. The detail is searched for in the raw answer, so quotes in it are
// written as &quot;; for a Set that succeeds it is not used.
struct SetCase {
  const char* what;
  std::string body;
  uint32_t code;       // 0: the Set succeeds
  const char* detail;  // part of the error's desc
};

TEST_F(SchemaTest, SetsAreCheckedInPlaceAgainstTheDefaultsSchema) {
  // Limits are tried on both sides: 0 and 100 pass where -5 and 1000 fail, 32 characters pass
  // where 33 fail. An address may be left empty, and may be sent with datatype string, but an
  // integer sent as a string is a change of datatype. The literal "a\xFF" "b" is in two parts
  // because the hex escape would otherwise take the b as another digit.
  const SetCase kCases[] = {
      {"integer at its minimum", Group("Display", SetParm("Brightness", "0")), 0, ""},
      {"integer at its maximum", Group("Display", SetParm("Brightness", "100")), 0, ""},
      {"integer past its maximum", Group("Display", SetParm("Brightness", "1000")), QxResultOutOfRange,
       "Brightness is from 0 to 100 percent, not 1000"},
      {"integer below its minimum", Group("Display", SetParm("Brightness", "-5")), QxResultOutOfRange,
       "from 0 to 100 percent"},
      {"integer that is none", Group("Display", SetParm("Brightness", "bright")), QxResultValueMismatch,
       "Brightness is integer"},
      {"a choice", Group("Display", SetParm("Orientation", "Landscape")), 0, ""},
      {"not a choice", Group("Display", SetParm("Orientation", "Sideways")), QxResultNotAChoice,
       "Orientation is one of Portrait, Landscape, PortraitFlipped or LandscapeFlipped, not &quot;Sideways&quot;"},
      {"string at its longest", Group("Network", Group("WiFi", SetParm("SSID", std::string(32, 's')))), 0, ""},
      {"string too long", Group("Network", Group("WiFi", SetParm("SSID", std::string(33, 's')))), QxResultTooLong,
       "SSID holds at most 32 characters, not 33"},
      {"length in characters, not bytes", Group("Network", Group("WiFi", SetParm("SSID", std::string(16, 's') + "\xC3\xA9\xC3\xA9"))), 0, ""},
      {"ipv4", Group("Network", Group("TCPIP", SetParm("IPAddress", "192.168.1.20"))), 0, ""},
      {"ipv4 out of range", Group("Network", Group("TCPIP", SetParm("IPAddress", "999.1.2.3"))), QxResultWrongType,
       "IPAddress is an IPv4 address"},
      {"ipv4 as string datatype", Group("Network", Group("TCPIP", "<parm name=\"DNS\" value=\"8.8.8.8\" datatype=\"string\"/>")), 0, ""},
      {"ipv4 left empty", Group("Network", Group("TCPIP", SetParm("DefaultGateway", ""))), 0, ""},
      {"datatype other than the schema's", Group("Display", "<parm name=\"Brightness\" value=\"5\" datatype=\"string\"/>"),
       QxResultDatatypeChange, "Brightness is integer"},
      {"hostname", Group("Clock", SetParm("TimeServer", "pool.ntp.org")), 0, ""},
      {"hostname with a blank", Group("Clock", SetParm("TimeServer", "pool ntp")), QxResultWrongType, "host name"},
      {"url", Group("Applications", Group("Browser", SetParm("HomePage", "https://example.org/"))), 0, ""},
      {"url without scheme", Group("Applications", Group("Browser", SetParm("HomePage", "example.org"))),
       QxResultWrongType, "URL"},
      {"secret", Group("Network", Group("WiFi", SetParm("Passphrase", "correct horse"))), 0, ""},
      {"typo in a closed group", Group("Display", SetParm("Brigthness", "60")), QxResultUnknownName,
       "no setting Brigthness in Display; did you mean Brightness?"},
      {"case in a closed group", Group("Display", SetParm("brightness", "60")), QxResultUnknownName,
       "did you mean Brightness?"},
      {"read-only", Group("DeviceInfo", SetParm("HostName", "x")), QxResultReadOnly, "HostName"},
      {"new setting in an open group", Group("Applications", Group("Mine", SetParm("Level", "7"))), 0, ""},
      {"new setting in a new top-level group", Group("Vendor", SetParm("Level", "7")), 0, ""},
      {"invalid UTF-8", Group("Shell", SetParm("LockMessage", "a\xFF" "b")), QxResultInvalidUtf8, "0xFF"},
      {"a forbidden control character", Group("Shell", SetParm("LockMessage", "a&#1;b")), QxResultForbiddenCharacter, "U+0001"},
      {"a reference to zero", Group("Shell", SetParm("LockMessage", "&#0;")), QxResultForbiddenCharacter, "U+0000"},
      {"a reference to a surrogate", Group("Shell", SetParm("LockMessage", "&#xD800;")), QxResultForbiddenCharacter, "U+D800"},
      {"a reference beyond Unicode", Group("Shell", SetParm("LockMessage", "&#x110000;")), QxResultForbiddenCharacter,
       "beyond U+10FFFF"},
      {"U+FFFE", Group("Shell", SetParm("LockMessage", "\xEF\xBF\xBE")), QxResultForbiddenCharacter, "U+FFFE"},
      // The answer names the refused name readably, with U+FFFD in place.
      {"a name that refers to zero", Group("Applications", SetParm("a&#0;b", "v")), QxResultForbiddenCharacter,
       "<parm-error name=\"a\xEF\xBF\xBD" "b\""},
  };
  for (const SetCase& c : kCases) {
    // The cases share one store and earlier ones may have changed it, so each refusal is compared
    // with the text just before it. A store file that does not exist yet counts as empty.
    std::string before = FileExists(store) ? ReadFileText(store) : "";
    // A valid change beside it: all or nothing.
    Reply reply = Set(Doc(Group("Power", SetParm("SuspendTimeout", "120")) + c.body));
    if (c.code == 0) {
      EXPECT_EQ(reply.result, QxResultOk) << c.what << ": " << reply.answer;
      continue;
    }
    // The Set as a whole only says that a part failed; the code of the single setting stands in
    // its error element in the answer.
    EXPECT_EQ(reply.result, QxResultPartFailed) << c.what;
    // The desc opens with the library's general message for the code. What is particular to the
    // case comes after it and is checked on its own below.
    EXPECT_THAT(reply.answer, HasSubstr("code=\"" + CodeText(c.code) + "\" desc=\"" + QX_GetResultMessage(c.code)))
        << c.what;
    EXPECT_THAT(reply.answer, HasSubstr(c.detail)) << c.what;
    EXPECT_EQ(FileExists(store) ? ReadFileText(store) : "", before) << c.what;
  }
}

TEST_F(SchemaTest, AGroupUnknownToAClosedOneIsRefusedWithSuggestions) {
  // Names are compared with case, so Wifi is not the known WiFi, and Network is closed to new
  // groups. The error stands on the group, not on the setting inside it.
  Reply reply = Set(Doc(Group("Network", Group("Wifi", SetParm("SSID", "x")))));
  EXPECT_EQ(reply.result, QxResultPartFailed);
  EXPECT_THAT(reply.answer, HasSubstr("<characteristic-error type=\"Wifi\" code=\"" + CodeText(QxResultUnknownName)));
  EXPECT_THAT(reply.answer, HasSubstr("no group Wifi in Network; did you mean WiFi?"));
}

TEST_F(SchemaTest, BooleansTakeEverySpellingAndAreStoredAsTrueOrFalse) {
  // Pairs of the spelling sent and the spelling expected back.
  const char* const kSpellings[][2] = {{"true", "true"}, {"TRUE", "true"}, {"Yes", "true"}, {"1", "true"},
                                       {"false", "false"}, {"False", "false"}, {"NO", "false"}, {"0", "false"}};
  for (const auto& spelling : kSpellings) {
    ASSERT_EQ(Set(Doc(Group("Power", SetParm("WakeOnCharge", spelling[0])))).result, QxResultOk) << spelling[0];
    // Read back after each Set, since the answer to a Get shows what was stored: "Yes" comes back
    // as "true".
    Reply get = Get(Doc(Group("Power", "<parm-query name=\"WakeOnCharge\"/>")));
    EXPECT_THAT(get.answer, HasSubstr(std::string("value=\"") + spelling[1] + "\"")) << spelling[0];
  }
  // A word outside the accepted spellings is refused, not taken as false.
  EXPECT_EQ(Set(Doc(Group("Power", SetParm("WakeOnCharge", "maybe")))).result, QxResultPartFailed);
}

TEST_F(SchemaTest, ANewGroupNamedLikeAKnownOneIsMadeWithAWarning) {
  // The top level takes new groups, so a likely typo there cannot be refused as it is inside a
  // closed group; the Set succeeds and only warns.
  Reply reply = Set(Doc(Group("Dispaly", SetParm("Brightness", "60"))));
  EXPECT_EQ(reply.result, QxResultOk);
  // The text runs from the document's opening tag to the group, which pins the warning's place
  // ahead of the echoed content.
  EXPECT_THAT(reply.answer, HasSubstr("<wap-provisioningdoc><warning code=\"" + CodeText(QxWarningNearGroupName) +
                                      "\" desc=\"" + QX_GetResultMessage(QxWarningNearGroupName) +
                                      ": Dispaly: did you mean Display?\"/><characteristic type=\"Dispaly\">"));
  // Once made, it is a group of the store: no warning again.
  EXPECT_THAT(Set(Doc(Group("Dispaly", SetParm("Contrast", "1")))).answer, Not(HasSubstr("<warning")));
  // A new group that resembles no known one is made without a warning.
  EXPECT_THAT(Set(Doc(Group("Vendor", SetParm("Level", "1")))).answer, Not(HasSubstr("<warning")));
}

TEST_F(SchemaTest, SchemaFilesAddGroupsAndAreRefusedWholeWhenBroken) {
  // The file both declares a group of its own and adds a setting to the built-in Display. Display
  // is closed, so Contrast is accepted below only because this file names it.
  WriteSchema("10-vendor.xml",
              "<group type=\"Vendor\"><setting name=\"Level\" datatype=\"integer\" min=\"1\" max=\"5\" default=\"1\""
              " description=\"How loud\"/></group>\n"
              "<group type=\"Display\"><setting name=\"Contrast\" datatype=\"integer\" min=\"0\" max=\"10\""
              " description=\"Contrast\"/></group>\n");
  EXPECT_EQ(Set(Doc(Group("Vendor", SetParm("Level", "3")) + Group("Display", SetParm("Contrast", "4")))).result,
            QxResultOk);
  Reply refused = Set(Doc(Group("Vendor", SetParm("Level", "9"))));
  EXPECT_THAT(refused.answer, HasSubstr("Level is from 1 to 5, not 9"));
  // Without the file Vendor would be an unknown group that takes new names; declared, it has known
  // names to suggest from.
  EXPECT_THAT(Set(Doc(Group("Vendor", SetParm("Lvel", "2")))).answer, HasSubstr("did you mean Level?"));
  // A new integer setting of the schema is stored as an integer.
  EXPECT_THAT(Get(Doc(Group("Vendor", "<parm-query name=\"Level\"/>"))).answer,
              HasSubstr("value=\"3\" datatype=\"integer\""));

  struct BrokenCase {
    const char* what;
    std::string body;
    const char* message;
  };
  const BrokenCase kBroken[] = {
      {"not well-formed", "<group type=\"X\">\n  <setting name=\"A\"\n</kestro-schema>", ":4:"},
      {"a type that does not exist", "<group type=\"X\">\n  <setting name=\"A\" datatype=\"float\" description=\"d\"/>\n</group>\n",
       ":3:3: X/A: unknown datatype &quot;float&quot;"},
      {"conflicting with the defaults",
       "<group type=\"Display\">\n<setting name=\"Brightness\" datatype=\"string\" description=\"d\"/></group>\n",
       ":3:1: Display/Brightness is declared already, by the built-in schema"},
      {"a default that does not fit",
       "<group type=\"X\"><setting name=\"A\" datatype=\"integer\" min=\"1\" max=\"2\" default=\"3\" description=\"d\"/></group>\n",
       ":2:17: X/A: the default does not fit: A is from 1 to 2, not 3"},
  };
  for (const BrokenCase& c : kBroken) {
    // The same file is overwritten for each case, while 10-vendor.xml stays valid beside it.
    WriteSchema("20-broken.xml", c.body);
    // The Set touches only Vendor, which the broken file does not mention, and is valid by the
    // other file's rules. It is refused all the same: no Set goes through while a schema file is
    // broken.
    Reply set = Set(Doc(Group("Vendor", SetParm("Level", "2"))));
    EXPECT_EQ(set.result, QxResultSchemaBroken) << c.what;
    EXPECT_THAT(set.answer, HasSubstr(schemaFolder + "/20-broken.xml" + c.message)) << c.what << set.answer;
    // Gets keep working, and so does what the other file declares.
    Reply get = Get(Doc(Group("Vendor", "<parm-query name=\"Level\" describe=\"true\"/>")));
    EXPECT_EQ(get.result, QxResultOk) << c.what;
    EXPECT_THAT(get.answer, HasSubstr("description=\"How loud\"")) << c.what;
  }
  // An empty schema is well-formed, so the file's mode is the one reason left to refuse it.
  WriteSchema("20-broken.xml", "", 0666);
  EXPECT_THAT(Set(Doc(Group("Vendor", SetParm("Level", "2")))).answer, HasSubstr("is writable by group or others"));
  ASSERT_EQ(unlink((schemaFolder + "/20-broken.xml").c_str()), 0);
  // Removing the file is enough: Sets work again without the module being closed and opened.
  EXPECT_EQ(Set(Doc(Group("Vendor", SetParm("Level", "2")))).result, QxResultOk);
}

// Every Set looks at the schema files; it reads them only when the look
// finds them changed: a new file, one rewritten (another size, another
// time), one removed.
TEST_F(SchemaTest, SchemaFilesAreReadAgainOnlyWhenTheyChange) {
  // A negative count means that the system gives no figure for this process.
  if (BytesRead() < 0) GTEST_SKIP() << "/proc/self/io is not readable here";
  // About 200 KB of schema, so that reading it shows in the count.
  std::string groups;
  // The number in the type keeps the groups distinct, so that none is declared twice.
  for (int i = 0; groups.size() < 200 * 1024; ++i)
    groups += "<group type=\"Bulk" + std::to_string(i) +
              "\"><setting name=\"A\" datatype=\"integer\" min=\"0\" max=\"9\" description=\"d\"/></group>\n";
  // Rewrites the whole file with only the maximum changed. With a maximum of one digit the size
  // stays the same to the byte.
  auto vendor = [&](const char* max) {
    WriteSchema("10-vendor.xml", "<group type=\"Vendor\"><setting name=\"Level\" datatype=\"integer\" min=\"1\" max=\"" +
                                     std::string(max) + "\" description=\"How loud\"/></group>\n" + groups);
  };
  vendor("5");
  // The first Set has to read the new file, so it is made before the counting starts.
  ASSERT_EQ(Set(Doc(Group("Vendor", SetParm("Level", "3")))).result, QxResultOk);
  constexpr int kSets = 20;
  long long before = BytesRead();
  // The levels go round from 1 to 5, so each Set is valid under the maximum of 5.
  for (int i = 0; i < kSets; ++i) ASSERT_EQ(Set(Doc(Group("Vendor", SetParm("Level", std::to_string(1 + i % 5))))).result, QxResultOk);
  // Reading the file at each of the 20 Sets would come to about 4 MB. The limit is a quarter of
  // that, about 1 MB, which leaves room for whatever else a Set reads.
  EXPECT_LT(BytesRead() - before, static_cast<long long>(groups.size()) * kSets / 4);
  // The same size, another rule: seen once the file's time moves on.
  vendor("6");
  // The access time is left alone and the modification time set five seconds ahead, so it differs
  // from the old one even if both writes fell within one tick of the file system's clock.
  struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (schemaFolder + "/10-vendor.xml").c_str(), later, 0), 0);
  // A level of 6 fits only the rewritten rule, so success shows that the file was read again.
  EXPECT_EQ(Set(Doc(Group("Vendor", SetParm("Level", "6")))).result, QxResultOk);
  // A file added, then removed.
  WriteSchema("20-more.xml", "<group type=\"More\"><setting name=\"B\" datatype=\"boolean\" description=\"b\"/></group>\n");
  // The refusal by datatype shows that the new file was noticed.
  EXPECT_THAT(Set(Doc(Group("More", SetParm("B", "maybe")))).answer, HasSubstr("B is boolean"));
  ASSERT_EQ(unlink((schemaFolder + "/20-more.xml").c_str()), 0);
  ASSERT_EQ(unlink((schemaFolder + "/10-vendor.xml").c_str()), 0);
  EXPECT_NE(Set(Doc(Group("Vendor", SetParm("Level", "6")))).result, QxResultOutOfRange);
  // With its declaration gone, B is a new setting in a new group and takes the word it was refused
  // for above.
  EXPECT_EQ(Set(Doc(Group("More", SetParm("B", "maybe")))).result, QxResultOk);
}

// The user's own folder: files there are the user's, or they are not read.
TEST_F(SchemaTest, TheUsersFolderIsReadWhenItsFilesAreTheUsers) {
  // SetUp points XDG_CONFIG_HOME at the test's folder, which makes this the user's schema folder.
  // The two levels are made one by one because mkdir does not create parents.
  std::string userFolder = folder + "/kestro/schema.d";
  ASSERT_EQ(mkdir((folder + "/kestro").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(userFolder.c_str(), 0700), 0);
  std::string file = userFolder + "/app.xml";
  WriteFileText(file, "<kestro-schema><group type=\"Kiosk\"><setting name=\"Url\" datatype=\"url\" "
                      "description=\"Start page\"/></group></kestro-schema>");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  EXPECT_THAT(Set(Doc(Group("Kiosk", SetParm("Url", "not a url")))).answer, HasSubstr("is a URL"));
  EXPECT_THAT(Set(Doc(Group("Kiosk", SetParm("Uri", "x")))).answer, HasSubstr("did you mean Url?"));
  // A link is not followed.
  ASSERT_EQ(symlink(file.c_str(), (userFolder + "/link.xml").c_str()), 0);
  // The link leads to the good file beside it, and the value is valid. The link alone makes the
  // Set fail, until it is removed below.
  EXPECT_THAT(Set(Doc(Group("Kiosk", SetParm("Url", "https://a.example/")))).answer,
              HasSubstr(userFolder + "/link.xml: is a link"));
  ASSERT_EQ(unlink((userFolder + "/link.xml").c_str()), 0);
  EXPECT_EQ(Set(Doc(Group("Kiosk", SetParm("Url", "https://a.example/")))).result, QxResultOk);
  // Another user's file in the user's folder (made so here by root).
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // The content and the mode stay as they were, so the owner is the only thing that can cause the
  // refusal.
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  Reply refused = Set(Doc(Group("Kiosk", SetParm("Url", "https://b.example/"))));
  EXPECT_EQ(refused.result, QxResultSchemaBroken);
  EXPECT_THAT(refused.answer, HasSubstr(file + ": the file is owned by user 65534, not by the user"));
}

TEST_F(SchemaTest, AnOlderStoreIsServedAsItStands) {
  // Written straight into the store file, past the checks of a Set: 1000 is beyond the maximum of
  // 100, and the closed Display declares no Glow.
  WriteFileText(store, "<wap-provisioningdoc><characteristic type=\"Display\">"
                       "<parm name=\"Brightness\" value=\"1000\" datatype=\"integer\"/>"
                       "<parm name=\"Glow\" value=\"on\" datatype=\"string\"/></characteristic></wap-provisioningdoc>");
  Reply get = Get(Doc(Group("Display", "<parm-query name=\"Brightness\"/><parm-query name=\"Glow\"/>")));
  EXPECT_EQ(get.result, QxResultOk);
  EXPECT_THAT(get.answer, HasSubstr("value=\"1000\""));
  EXPECT_THAT(get.answer, HasSubstr("value=\"on\""));
  // Only a new value has to fit; what is out of the schema may be removed.
  EXPECT_EQ(Set(Doc(Group("Display", SetParm("Glow", "off")))).result, QxResultPartFailed);
  EXPECT_EQ(Set(Doc(Group("Display", "<noparm name=\"Glow\"/>"))).result, QxResultOk);
  // Removing Glow does not check its neighbour again: the value out of range is still in the file.
  EXPECT_THAT(ReadFileText(store), HasSubstr("value=\"1000\""));
}

TEST_F(SchemaTest, DescribeQueriesAnswerTheSchemasFields) {
  Reply one = Get(Doc(Group("Display", "<parm-query name=\"Brightness\" describe=\"true\"/>")));
  // The whole answer is compared, so the order of the attributes counts as well. Nothing has been
  // set in this test, so the value is the default, 80.
  EXPECT_EQ(one.answer, Doc(Group("Display", "<parm name=\"Brightness\" value=\"80\" datatype=\"integer\" default=\"80\""
                                             " min=\"0\" max=\"100\" unit=\"percent\" access=\"read-write\""
                                             " description=\"Backlight brightness\"/>")));
  Reply secret = Get(Doc(Group("Network", Group("WiFi", "<parm-query name=\"Passphrase\" describe=\"true\"/>"))));
  EXPECT_THAT(secret.answer, HasSubstr("secret=\"true\""));
  Reply group = Get(Doc("<characteristic-query type=\"Display\" describe=\"true\"/>"));
  // In the description of a group the datatype follows the name directly: settings are described
  // there without their values.
  EXPECT_THAT(group.answer, HasSubstr("<characteristic type=\"Display\" description=\"The screen\">"
                                      "<parm name=\"Brightness\" datatype=\"integer\""));
  EXPECT_THAT(group.answer, HasSubstr("choices=\"Portrait|Landscape|PortraitFlipped|LandscapeFlipped\""));
  // Without recursion only the group itself is described, so a name from below it must not appear.
  Reply open = Get(Doc("<characteristic-query type=\"Applications\" describe=\"true\" recursive=\"false\"/>"));
  EXPECT_THAT(open.answer, HasSubstr("<characteristic type=\"Applications\" open=\"true\""));
  EXPECT_THAT(open.answer, Not(HasSubstr("Scanner")));
  // Asking for a description does not excuse a name that the closed group lacks.
  EXPECT_EQ(Get(Doc(Group("Display", "<parm-query name=\"Nope\" describe=\"true\"/>"))).result, QxResultPartFailed);
}

// What a request says is answered in text that every XML reader takes, also
// where the request held what XML cannot carry.
TEST_F(SchemaTest, AnswersStayValidWhateverTheRequestHeld) {
  // Neither reference may be echoed: U+0001 is outside what XML 1.0 allows and U+D800 is a
  // surrogate. Both must come back as U+FFFD, the bytes EF BF BD, one in an attribute of the root
  // and one in the name of a query.
  Reply get = Get("<wap-provisioningdoc version=\"&#1;\">" + Group("Display", "<parm-query name=\"&#xD800;\"/>") +
                  "</wap-provisioningdoc>");
  EXPECT_EQ(get.result, QxResultPartFailed);
  EXPECT_THAT(get.answer, HasSubstr("version=\"\xEF\xBF\xBD\""));
  EXPECT_THAT(get.answer, HasSubstr("<parm-error name=\"\xEF\xBF\xBD\""));
  // Each of a duplicated name, not only the first.
  Reply twice = Get("<wap-provisioningdoc v=\"&#1;\" v=\"&#2;\">" + Group("Display", "") +
                    "</wap-provisioningdoc>");
  EXPECT_THAT(twice.answer, HasSubstr("<wap-provisioningdoc v=\"\xEF\xBF\xBD\" v=\"\xEF\xBF\xBD\">"));
  // The reference to zero stands in the element's text, not in its name or value, so the Set still
  // succeeds. Only the echo has to be made valid.
  Reply set = Set(Doc(Group("Applications", "<parm name=\"A\" value=\"1\">&#0;</parm>")));
  EXPECT_EQ(set.result, QxResultOk);
  EXPECT_THAT(set.answer, HasSubstr("<parm name=\"A\" value=\"1\">\xEF\xBF\xBD</parm>"));
}

// Values that XML readers would otherwise normalise or refuse, set through
// the service and read back from the store file by Python's ElementTree.
TEST_F(SchemaTest, HostileValuesSurviveAnIndependentReader) {
  // A status other than zero covers both a missing python3 and one that lacks the module.
  if (system("python3 -c 'import xml.etree.ElementTree' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with xml.etree is not installed";
  // A tab or line break written raw in an attribute is read back as a space, so these survive only
  // as references. Other values look like markup or references and must stay plain text: "&#10;
  // literal" has to keep its ampersand and not become a line feed. The empty value, U+007F and a
  // genuine U+FFFD are allowed and must come back unchanged.
  const std::string kValues[] = {
      "tab\there",     "line\nfeed",      "carriage\rreturn", "\r\n\t mixed \t\r\n", "  leading and trailing  ",
      "&#10; literal", "<b x=\"1\"/>",     "it's \"quoted\"",  "]]> and ]]&gt;",       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "",              "&amp;amp;",        "a\x7F" "b",        "\xEF\xBF\xBD",
  };
  std::string body;
  for (size_t i = 0; i < sizeof kValues / sizeof kValues[0]; ++i) {
    std::string escaped;
    // Each character is escaped once, from the original text, so the ampersands added here are not
    // escaped again. Apostrophes and > need nothing inside double quotes. The references come in
    // decimal and hex form, so the service has to read both.
    for (char c : kValues[i]) {
      switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\t': escaped += "&#9;"; break;
        case '\n': escaped += "&#10;"; break;
        case '\r': escaped += "&#xD;"; break;
        default: escaped += c;
      }
    }
    // The index in the name ties each value to its line of output, from v0 to v13.
    body += "<parm name=\"v" + std::to_string(i) + "\" value=\"" + escaped + "\"/>";
  }
  Reply set = Set(Doc(Group("Applications", Group("Hostile", body))));
  ASSERT_EQ(set.result, QxResultOk) << set.answer;
  Uninit();  // the journal is folded into the store file
  std::string script = folder + "/read.py";
  // The bytes are printed in hex because the values hold line breaks and tabs that would spoil
  // output of one line each. The prefix leaves out other settings in the store. Nothing is sorted,
  // so the store must also keep the order in which the settings were sent.
  WriteFileText(script,
                "import sys, xml.etree.ElementTree as ET\n"
                "root = ET.parse(sys.argv[1]).getroot()\n"
                "for p in root.iter('parm'):\n"
                "    if p.get('name', '').startswith('v'):\n"
                "        sys.stdout.write(p.get('name') + ' ' + p.get('value').encode('utf-8').hex() + '\\n')\n");
  std::string command = "python3 '" + script + "' '" + store + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // The status is zero only if Python parsed the file and ran to its end; a store that is not
  // well-formed raises an error there and fails here.
  ASSERT_EQ(pclose(pipe), 0) << output;
  std::string expected;
  for (size_t i = 0; i < sizeof kValues / sizeof kValues[0]; ++i) {
    expected += "v" + std::to_string(i) + " ";
    // As unsigned char, a byte such as C3 prints as c3. A signed one would be widened to ffffffc3
    // and cut short by the buffer, which holds two digits and the final zero.
    for (unsigned char c : kValues[i]) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", c);
      expected += hex;
    }
    expected += "\n";
  }
  // The first line, for example, is "v0 7461620968657265", with 09 for the tab. The empty value
  // gives "v10 " with nothing after the blank.
  EXPECT_EQ(output, expected);
}

}  // namespace
