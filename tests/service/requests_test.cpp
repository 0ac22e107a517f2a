// Get and Set through the module's exported functions against the real
// libqxapi.so, each test with a store of its own: defaults, round trips,
// correspondence, removal, every error element, all-or-nothing, dry run,
// values that look like markup, answers that do not fit.
#include <gmock/gmock.h>

#include <cstring>
#include <string>

#include "tests/service/service_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Spells a setting exactly as an answer does, attributes in the order name, value, datatype, so
// that it can stand in whole-answer comparisons. Nothing is escaped here: a value with quotes or
// angle brackets must come in already escaped.
std::string Parm(const char* name, const char* value, const char* datatype) {
  return std::string("<parm name=\"") + name + "\" value=\"" + value + "\" datatype=\"" + datatype + "\"/>";
}

// With no store file the defaults answer, so Brightness comes back as 80. The parm-query is
// replaced where it stood by a parm that also carries the stored datatype.
TEST_F(ServiceTest, MissingStoreAnswersFactoryDefaultsWithoutWritingThem) {
  Reply reply = Get(Doc("<characteristic type=\"Display\"><parm-query name=\"Brightness\"/></characteristic>"));
  EXPECT_EQ(reply.result, QxResultOk);
  EXPECT_EQ(reply.answer, Doc("<characteristic type=\"Display\">" + Parm("Brightness", "80", "integer") +
                              "</characteristic>"));
  // A Get must not create the file, or the defaults of that moment would be frozen into the store.
  EXPECT_FALSE(FileExists(store));
}

TEST_F(ServiceTest, SetThenGetRoundTripsAndStoreIsPrivate) {
  Reply set = Set(Doc("<characteristic type=\"Clock\"><parm name=\"TimeZone\" value=\"W. Europe Standard Time\"/>"
                      "<parm name=\"AutoDST\" value=\"1\"/></characteristic>"));
  ASSERT_EQ(set.result, QxResultOk) << set.answer;
  // A Set that succeeds echoes its parm elements as they were sent: AutoDST stays "1" and no
  // datatype is added. The normalised form shows up in the Get below.
  EXPECT_EQ(set.answer, Doc("<characteristic type=\"Clock\"><parm name=\"TimeZone\" value=\"W. Europe Standard Time\"/>"
                            "<parm name=\"AutoDST\" value=\"1\"/></characteristic>"));
  Reply get = Get(Doc("<characteristic type=\"Clock\"><parm-query name=\"TimeZone\"/><parm-query name=\"AutoDST\"/>"
                      "</characteristic>"));
  // A boolean is stored in its one spelling, whichever the Set used.
  EXPECT_EQ(get.answer, Doc("<characteristic type=\"Clock\">" + Parm("TimeZone", "W. Europe Standard Time", "string") +
                            Parm("AutoDST", "true", "boolean") + "</characteristic>"));
  struct stat status;
  ASSERT_EQ(stat(store.c_str(), &status), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_THAT(ReadFileText(store), HasSubstr("value=\"W. Europe Standard Time\""));
  // A new process (here: the module's session closed) reads the same file.
  Uninit();
  EXPECT_EQ(Get(Doc("<characteristic type=\"Clock\"><parm-query name=\"TimeZone\"/></characteristic>")).answer,
            Doc("<characteristic type=\"Clock\">" + Parm("TimeZone", "W. Europe Standard Time", "string") +
                "</characteristic>"));
}

// The store path may lie in folders that do not exist yet. The Set has to make both a and b, and
// each one is checked, since a loose outer folder would not show in the inner one's mode.
TEST_F(ServiceTest, FoldersAreMadePrivate) {
  std::string nested = folder + "/a/b/settings.xml";
  // Points the module at the nested path before the Set, which is the call that has to make the
  // folders.
  setenv("QXAPI_STORE", nested.c_str(), 1);
  ASSERT_EQ(Set(Doc("<characteristic type=\"X\"><parm name=\"k\" value=\"v\"/></characteristic>")).result, QxResultOk);
  struct stat status;
  ASSERT_EQ(stat((folder + "/a").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder + "/a/b").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(ServiceTest, ElementsCorrespondByTypeAndNameCaseSensitively) {
  // Scanner is an open group: a name that differs from a declared one in
  // case alone is a setting of its own.
  const std::string scanner = "<characteristic type=\"Applications\"><characteristic type=\"Scanner\">";
  // Closes the two groups that the scanner prefix opens, so what stands between them lands in
  // Applications/Scanner.
  const std::string end = "</characteristic></characteristic>";
  ASSERT_EQ(Set(Doc(scanner + "<parm name=\"path\" value=\"lower\"/>" + end)).result, QxResultOk);
  // Three look-ups in one request: the declared Path, the path just made beside it, and a group
  // shell, which must not match the default group Shell.
  Reply get = Get(Doc(scanner + "<parm-query name=\"Path\"/><parm-query name=\"path\"/>" + end +
                      "<characteristic type=\"shell\"/>"));
  // One failing element turns the result of the whole call into QxResultPartFailed, although the
  // two settings were found and are answered in full.
  EXPECT_EQ(get.result, QxResultPartFailed);
  EXPECT_THAT(get.answer, HasSubstr(Parm("Path", "\\Program Files\\Orvex\\Scanner.exe", "string")));
  EXPECT_THAT(get.answer, HasSubstr(Parm("path", "lower", "string")));
  EXPECT_THAT(get.answer, HasSubstr("<characteristic-error type=\"shell\" code=\"0xC1710020\""));
  // New settings go after the group's existing ones; the store keeps its order.
  Reply whole = Get(Doc("<characteristic type=\"Applications\"><characteristic-query type=\"Scanner\"/></characteristic>"));
  // The two parms are matched as one string, so path must follow BeepOnScan directly, with no
  // other setting or layout text between them.
  EXPECT_THAT(whole.answer, HasSubstr("<parm name=\"BeepOnScan\" value=\"true\" datatype=\"boolean\"/>"
                                      "<parm name=\"path\""));
}

// Covers both depths of characteristic-query: by default nested groups come along, as WiFi does
// inside Network, and with recursive="false" the answer stops at the group's own parms.
TEST_F(ServiceTest, CharacteristicQueryCopiesTheGroupOrOnlyItsOwnSettings) {
  Reply all = Get(Doc("<characteristic-query type=\"Network\"/>"));
  EXPECT_EQ(all.result, QxResultOk);
  EXPECT_THAT(all.answer, HasSubstr("<characteristic type=\"WiFi\">"));
  EXPECT_THAT(all.answer, HasSubstr("<parm name=\"MTU\" value=\"1500\" datatype=\"integer\"/>"));
  // The answered query must be gone from the document, replaced by the group it asked for, not
  // left beside it.
  EXPECT_THAT(all.answer, Not(HasSubstr("characteristic-query")));

  // Puts a setting directly into Applications, next to its nested groups, so that the
  // non-recursive query below has something to return.
  ASSERT_EQ(Set(Doc("<characteristic type=\"Applications\"><parm name=\"Hostname\" value=\"dev1\"/></characteristic>")).result,
            QxResultOk);
  Reply own = Get(Doc("<characteristic-query type=\"Applications\" recursive=\"false\"/>"));
  // Whole-answer equality shows that nested groups such as Scanner are left out, without even an
  // empty element in their place.
  EXPECT_EQ(own.answer, Doc("<characteristic type=\"Applications\">" + Parm("Hostname", "dev1", "string") +
                            "</characteristic>"));
}

// What stands before DeviceInfo in an answer: the part that does not change
// from one request to the next.
std::string BeforeDeviceInfo(const std::string& answer) {
  // When an answer holds no DeviceInfo group, find gives npos and substr returns the whole text,
  // so such an answer is still compared in full.
  return answer.substr(0, answer.find("<characteristic type=\"DeviceInfo\">"));
}

// Compares one typeless query with a list of typed ones instead of spelling out the defaults, so a
// change to a default value does not break the test. A new default group, or a new order of
// groups, does.
TEST_F(ServiceTest, TypelessQueryAtTheTopAnswersTheWholeStoreThenDeviceInfo) {
  // The default groups in the order the store holds them. The order matters, because the two
  // answers are compared as text.
  const char* const kGroups[] = {"Network", "Display", "Power", "Clock", "Shell", "Applications"};
  std::string typed;
  for (const char* type : kGroups) typed += std::string("<characteristic-query type=\"") + type + "\"/>";
  typed += "<characteristic-query type=\"DeviceInfo\"/>";
  Reply each = Get(Doc(typed));
  Reply whole = Get(Doc("<characteristic-query/>"));
  EXPECT_EQ(whole.result, QxResultOk) << whole.answer;
  // The store's groups in its order, each as its own query answers it.
  EXPECT_EQ(BeforeDeviceInfo(whole.answer), BeforeDeviceInfo(each.answer));
  EXPECT_THAT(whole.answer, HasSubstr("<parm name=\"HostName\""));
  // A group's closing tag directly before the root's: nothing follows DeviceInfo, the last group.
  EXPECT_THAT(whole.answer, HasSubstr("</characteristic></wap-provisioningdoc>"));
  // The first and the last occurrence are at the same place, so DeviceInfo is answered once and
  // not repeated.
  EXPECT_EQ(whole.answer.find("<characteristic type=\"DeviceInfo\">"),
            whole.answer.rfind("<characteristic type=\"DeviceInfo\">"));
  EXPECT_FALSE(FileExists(store));

  // New groups and top-level settings come in the store's order, DeviceInfo
  // last; recursive="false" keeps only the settings at the top.
  ASSERT_EQ(Set(Doc("<characteristic type=\"Vendor\"><parm name=\"a\" value=\"1\"/></characteristic>"
                    "<parm name=\"Top\" value=\"t\"/>")).result,
            QxResultOk);
  // Spelling out recursive="true" asks for the same as leaving it off. Vendor and Top were added
  // in that order after the defaults, and that is how they come back, with DeviceInfo behind them.
  Reply grown = Get(Doc("<characteristic-query recursive=\"true\"/>"));
  EXPECT_THAT(grown.answer, HasSubstr("</characteristic><characteristic type=\"Vendor\">" +
                                      Parm("a", "1", "string") + "</characteristic>" +
                                      Parm("Top", "t", "string") + "<characteristic type=\"DeviceInfo\">"));
  // A non-recursive query of the whole store leaves out DeviceInfo too, as it is a group like the
  // others.
  EXPECT_EQ(Get(Doc("<characteristic-query recursive=\"false\"/>")).answer, Doc(Parm("Top", "t", "string")));

  // Beside other requests, in its place; inside a Set, after the changes.
  Reply mixed = Set(Doc("<characteristic type=\"Vendor\"><parm name=\"a\" value=\"2\"/></characteristic>"
                        "<characteristic-query recursive=\"false\"/><noparm name=\"Top\"/>"
                        "<parm name=\"Last\" value=\"l\"/>"));
  EXPECT_EQ(mixed.result, QxResultOk);
  // The query sits in the middle but sees the store after the whole Set: Top is already removed
  // and Last already added, so a single parm Last takes its place. The same setting appears again
  // at the end, there as the echo of the request, without a datatype.
  EXPECT_EQ(mixed.answer, Doc("<characteristic type=\"Vendor\"><parm name=\"a\" value=\"2\"/></characteristic>" +
                              Parm("Last", "l", "string") + "<noparm name=\"Top\"/><parm name=\"Last\" value=\"l\"/>"));
}

// A store file that exists is used as it is and not filled up with the defaults: this one holds no
// group but DeviceInfo, and nothing is answered before the live DeviceInfo.
TEST_F(ServiceTest, WholeStoreQueryOfAnEmptyStoreAnswersDeviceInfoAlone) {
  // Written by hand, with line breaks and tabs, so the store is read from a file laid out
  // differently from the answers.
  WriteFileText(store, "<wap-provisioningdoc>\n\t<characteristic type=\"DeviceInfo\">\n\t\t"
                       "<parm name=\"HostName\" value=\"stale\"/>\n\t</characteristic>\n"
                       "</wap-provisioningdoc>\n");
  // A DeviceInfo kept in the file is hidden by the live one.
  Reply reply = Get(Doc("<characteristic-query/>"));
  EXPECT_EQ(reply.result, QxResultOk);
  EXPECT_THAT(reply.answer, Not(HasSubstr("stale")));
  // The bare root tag directly before DeviceInfo: neither default groups nor the layout text of
  // the file get into the answer.
  EXPECT_EQ(BeforeDeviceInfo(reply.answer), "<wap-provisioningdoc>");
  EXPECT_THAT(reply.answer, HasSubstr("<parm name=\"OSName\""));
  // Nothing at all: the query leaves no layout text behind.
  EXPECT_EQ(Get("<wap-provisioningdoc>\n  <characteristic-query recursive=\"false\"/>\n</wap-provisioningdoc>").answer,
            "<wap-provisioningdoc/>");
}

// Follows one group through its life: made with a nested group in a single Set, emptied, then
// removed with everything in it.
TEST_F(ServiceTest, SetCreatesNewCharacteristicsAndRemovesSettingsAndGroups) {
  ASSERT_EQ(Set(Doc("<characteristic type=\"Vendor\"><characteristic type=\"Sub\">"
                    "<parm name=\"Level\" value=\"3\" datatype=\"integer\"/></characteristic></characteristic>")).result,
            QxResultOk);
  EXPECT_EQ(Get(Doc("<characteristic-query type=\"Vendor\"/>")).answer,
            Doc("<characteristic type=\"Vendor\"><characteristic type=\"Sub\">" + Parm("Level", "3", "integer") +
                "</characteristic></characteristic>"));

  ASSERT_EQ(Set(Doc("<characteristic type=\"Vendor\"><characteristic type=\"Sub\"><noparm name=\"Level\"/>"
                    "</characteristic></characteristic>")).result,
            QxResultOk);
  // Removing the last setting does not remove its group. Sub stays in the store, empty, and is
  // written as a self-closed element.
  EXPECT_EQ(Get(Doc("<characteristic-query type=\"Vendor\"/>")).answer,
            Doc("<characteristic type=\"Vendor\"><characteristic type=\"Sub\"/></characteristic>"));

  ASSERT_EQ(Set(Doc("<nocharacteristic type=\"Vendor\"/>")).result, QxResultOk);
  // The group is unknown to the open session at once. The check of the file further down needs the
  // session closed first.
  EXPECT_EQ(Get(Doc("<characteristic-query type=\"Vendor\"/>")).result, QxResultPartFailed);
  Uninit();  // the journal goes into the store file
  EXPECT_THAT(ReadFileText(store), Not(HasSubstr("Vendor")));
}

// The query comes before the change in the request and still answers 10, not the default 80,
// because queries in a Set wait until the changes are made. Its answer carries the datatype of the
// stored setting; the echoed parm has none, as none was sent.
TEST_F(ServiceTest, QueryInsideASetIsAnsweredAfterTheChanges) {
  Reply set = Set(Doc("<characteristic type=\"Display\"><parm-query name=\"Brightness\"/>"
                      "<parm name=\"Brightness\" value=\"10\"/></characteristic>"));
  EXPECT_EQ(set.result, QxResultOk);
  EXPECT_EQ(set.answer, Doc("<characteristic type=\"Display\">" + Parm("Brightness", "10", "integer") +
                            "<parm name=\"Brightness\" value=\"10\"/></characteristic>"));
}

// One request element that must fail, and the error expected in its place. The body is sent behind
// a query that succeeds, so a case must not rely on being the first element of the request.
struct ErrorCase {
  const char* what;
  const char* action;  // "Get" or "Set"
  const char* body;
  // The start of the error element, up to and including its name or type. The test appends the
  // code and the message, so it must stop right after the closing quote of that attribute.
  const char* errorElement;  // what stands in the answer
  // The code written on the error element. The call itself returns QxResultPartFailed in each of
  // these cases.
  uint32_t code;
};

// The same number fails in two ways here: for Brightness, an existing setting,
// 99999999999999999999 is out of range, while for a new setting of datatype integer it is a value
// mismatch. An element of unknown kind is reported by the attribute it has, a parm-error for a
// name and a characteristic-error for a type. A characteristic or characteristic-query without a
// type is reported with type="". To add a case, keep to groups and settings that the defaults
// have, or that are missing on purpose.
const ErrorCase kErrorCases[] = {
    {"missing setting", "Get", "<characteristic type=\"Display\"><parm-query name=\"Nope\"/></characteristic>",
     "<parm-error name=\"Nope\"", QxResultNotFound},
    {"missing characteristic", "Get", "<characteristic type=\"Nope\"><parm-query name=\"A\"/></characteristic>",
     "<characteristic-error type=\"Nope\"", QxResultNotFound},
    {"missing characteristic query", "Get", "<characteristic-query type=\"Nope\"/>",
     "<characteristic-error type=\"Nope\"", QxResultNotFound},
    {"noparm of a missing setting", "Set", "<characteristic type=\"Display\"><noparm name=\"Nope\"/></characteristic>",
     "<parm-error name=\"Nope\"", QxResultNotFound},
    {"nocharacteristic of a missing one", "Set", "<nocharacteristic type=\"Nope\"/>",
     "<characteristic-error type=\"Nope\"", QxResultNotFound},
    {"integer that is not", "Set", "<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"bright\"/></characteristic>",
     "<parm-error name=\"Brightness\"", QxResultValueMismatch},
    {"integer out of range", "Set",
     "<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"99999999999999999999\"/></characteristic>",
     "<parm-error name=\"Brightness\"", QxResultOutOfRange},
    {"integer out of 64 bits", "Set",
     "<characteristic type=\"X\"><parm name=\"N\" value=\"99999999999999999999\" datatype=\"integer\"/></characteristic>",
     "<parm-error name=\"N\"", QxResultValueMismatch},
    {"boolean that is not", "Set", "<characteristic type=\"Power\"><parm name=\"WakeOnCharge\" value=\"maybe\"/></characteristic>",
     "<parm-error name=\"WakeOnCharge\"", QxResultValueMismatch},
    {"new setting that does not fit its datatype", "Set",
     "<characteristic type=\"X\"><parm name=\"N\" value=\"1.5\" datatype=\"integer\"/></characteristic>",
     "<parm-error name=\"N\"", QxResultValueMismatch},
    {"datatype change", "Set",
     "<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"5\" datatype=\"string\"/></characteristic>",
     "<parm-error name=\"Brightness\"", QxResultDatatypeChange},
    {"unknown datatype", "Set", "<characteristic type=\"X\"><parm name=\"N\" value=\"1\" datatype=\"float\"/></characteristic>",
     "<parm-error name=\"N\"", QxResultUnknownDatatype},
    {"DeviceInfo setting", "Set", "<characteristic type=\"DeviceInfo\"><parm name=\"HostName\" value=\"x\"/></characteristic>",
     "<parm-error name=\"HostName\"", QxResultReadOnly},
    {"new DeviceInfo setting", "Set", "<characteristic type=\"DeviceInfo\"><parm name=\"Extra\" value=\"x\"/></characteristic>",
     "<parm-error name=\"Extra\"", QxResultReadOnly},
    {"DeviceInfo removal", "Set", "<characteristic type=\"DeviceInfo\"><noparm name=\"HostName\"/></characteristic>",
     "<parm-error name=\"HostName\"", QxResultReadOnly},
    {"DeviceInfo group removal", "Set", "<nocharacteristic type=\"DeviceInfo\"/>",
     "<characteristic-error type=\"DeviceInfo\"", QxResultReadOnly},
    {"parm in a Get", "Get", "<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"1\"/></characteristic>",
     "<parm-error name=\"Brightness\"", QxResultNotAllowed},
    {"noparm in a Get", "Get", "<characteristic type=\"Display\"><noparm name=\"Brightness\"/></characteristic>",
     "<parm-error name=\"Brightness\"", QxResultNotAllowed},
    {"nocharacteristic in a Get", "Get", "<nocharacteristic type=\"Display\"/>",
     "<characteristic-error type=\"Display\"", QxResultNotAllowed},
    {"unknown element in a Set", "Set", "<characteristic type=\"Display\"><setting name=\"Brightness\"/></characteristic>",
     "<parm-error name=\"Brightness\"", QxResultNotAllowed},
    {"unknown element in a Get", "Get", "<group type=\"Display\"/>", "<characteristic-error type=\"Display\"",
     QxResultNotAllowed},
    {"element inside a parm", "Set",
     "<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"1\"><x/></parm></characteristic>",
     "<parm-error name=\"Brightness\"", QxResultNotAllowed},
    {"unknown attribute on parm", "Set",
     "<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"1\" colour=\"red\"/></characteristic>",
     "<parm-error name=\"Brightness\"", QxResultUnknownAttribute},
    {"unknown attribute on characteristic", "Get", "<characteristic type=\"Display\" x=\"1\"/>",
     "<characteristic-error type=\"Display\"", QxResultUnknownAttribute},
    {"unknown attribute on a query", "Get", "<characteristic type=\"Display\"><parm-query name=\"Brightness\" all=\"1\"/></characteristic>",
     "<parm-error name=\"Brightness\"", QxResultUnknownAttribute},
    {"recursive that is not boolean", "Get", "<characteristic-query type=\"Display\" recursive=\"maybe\"/>",
     "<characteristic-error type=\"Display\"", QxResultValueMismatch},
    {"parm without value", "Set", "<characteristic type=\"Display\"><parm name=\"Brightness\"/></characteristic>",
     "<parm-error name=\"Brightness\"", QxResultMissingAttribute},
    {"query without type inside a group", "Get", "<characteristic type=\"Display\"><characteristic-query/></characteristic>",
     "<characteristic-error type=\"\"", QxResultMissingAttribute},
    {"whole-store query with an unknown attribute", "Get", "<characteristic-query depth=\"1\"/>",
     "<characteristic-error type=\"\"", QxResultUnknownAttribute},
    {"whole-store query with recursive that is not boolean", "Get", "<characteristic-query recursive=\"no\"/>",
     "<characteristic-error type=\"\"", QxResultValueMismatch},
    {"whole-store query holding elements", "Set", "<characteristic-query><x/></characteristic-query>",
     "<characteristic-error type=\"\"", QxResultNotAllowed},
    {"characteristic without type", "Get", "<characteristic><parm-query name=\"A\"/></characteristic>",
     "<characteristic-error type=\"\"", QxResultMissingAttribute},
};

TEST_F(ServiceTest, EveryFailingElementBecomesAnErrorInPlace) {
  for (const ErrorCase& c : kErrorCases) {
    // A missing file counts as empty text, so the comparison at the end of the loop also catches a
    // store file that a failing request creates.
    std::string before = FileExists(store) ? ReadFileText(store) : "";
    // The non-recursive Power query in front is the part that must still succeed. It shows that a
    // failure further on does not spoil the answers before it.
    Reply reply = Call(strcmp(c.action, "Get") == 0 ? KestroGetA : KestroSetA,
                       Doc("<characteristic-query type=\"Power\" recursive=\"false\"/>" + std::string(c.body)));
    EXPECT_EQ(reply.result, QxResultPartFailed) << c.what;
    char code[32];
    // Eight hex digits with leading zeros, as answers write codes. The text ends inside the open
    // desc attribute and takes 25 characters and the terminator, which fits the 32 of the buffer.
    snprintf(code, sizeof code, " code=\"0x%08X\" desc=\"", static_cast<unsigned>(c.code));
    // The message has to open the description but need not be all of it: the quote that closes
    // desc is left out of the comparison, so details may follow.
    EXPECT_THAT(reply.answer, HasSubstr(std::string(c.errorElement) + code + QX_GetResultMessage(c.code))) << c.what;
    // The rest of the request is still answered, in its place.
    EXPECT_THAT(reply.answer, HasSubstr("<wap-provisioningdoc><characteristic type=\"Power\">")) << c.what;
    EXPECT_EQ(FileExists(store) ? ReadFileText(store) : "", before) << c.what;
  }
}

TEST_F(ServiceTest, SetIsAllOrNothing) {
  // Two good changes, then two that fail, then a new group that would be good again. Valid changes
  // on both sides of the failures must be dropped.
  Reply reply = Set(Doc("<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"20\"/>"
                        "<parm name=\"Orientation\" value=\"Landscape\"/></characteristic>"
                        "<characteristic type=\"Power\"><parm name=\"SuspendTimeout\" value=\"never\"/>"
                        "<noparm name=\"Nope\"/></characteristic><characteristic type=\"New\"><parm name=\"a\" value=\"b\"/>"
                        "</characteristic>"));
  EXPECT_EQ(reply.result, QxResultPartFailed);
  EXPECT_THAT(reply.answer, HasSubstr("<parm-error name=\"SuspendTimeout\""));
  // The second failure is reported as well, so the walk goes on after the first one and the caller
  // learns of both in one call.
  EXPECT_THAT(reply.answer, HasSubstr("<parm-error name=\"Nope\""));
  EXPECT_FALSE(FileExists(store));
  // Asks the session that is still open: the changes must be gone from memory too, not just
  // missing from the file. Brightness is back at 80, Orientation at Portrait, and New was never
  // made.
  Reply get = Get(Doc("<characteristic type=\"Display\"><parm-query name=\"Brightness\"/>"
                      "<parm-query name=\"Orientation\"/></characteristic><characteristic-query type=\"New\"/>"));
  EXPECT_THAT(get.answer, HasSubstr(Parm("Brightness", "80", "integer")));
  EXPECT_THAT(get.answer, HasSubstr(Parm("Orientation", "Portrait", "string")));
  EXPECT_THAT(get.answer, HasSubstr("<characteristic-error type=\"New\""));
}

TEST_F(ServiceTest, DryRunAnswersAsIfAppliedAndStoresNothing) {
  // A real Set first, so that there is a store file to compare with and a value, 30, that differs
  // from both the default 80 and the 40 of the dry run.
  ASSERT_EQ(Set(Doc("<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"30\"/></characteristic>")).result,
            QxResultOk);
  std::string before = ReadFileText(store);
  Reply dry = Set(Doc("<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"40\"/>"
                      "<parm-query name=\"Brightness\"/></characteristic>"),
                  QX_FLAG_DRY_RUN);
  EXPECT_EQ(dry.result, QxResultOk);
  // The query inside the dry run sees the 40, so the changes are really carried out for the answer
  // before they are dropped.
  EXPECT_THAT(dry.answer, HasSubstr(Parm("Brightness", "40", "integer")));
  EXPECT_EQ(ReadFileText(store), before);
  // The unchanged file is not enough: the open session must have gone back to 30 as well.
  EXPECT_THAT(Get(Doc("<characteristic type=\"Display\"><parm-query name=\"Brightness\"/></characteristic>")).answer,
              HasSubstr(Parm("Brightness", "30", "integer")));
  // A failing dry run reports its failures as a real Set would.
  EXPECT_EQ(Set(Doc("<nocharacteristic type=\"Nope\"/>"), QX_FLAG_DRY_RUN).result, QxResultPartFailed);
}

TEST_F(ServiceTest, UnknownFlagsAreRefused) {
  // A single low bit, the highest bit, and 0x2 together with 0x1. The last one shows that an
  // unknown bit is refused in company too and not quietly masked off.
  for (uint32_t flags : {0x2u, 0x80000000u, 0x3u}) {
    Reply reply = Set(Doc("<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"1\"/></characteristic>"), flags);
    EXPECT_EQ(reply.result, QxResultUnsupportedFlags) << flags;
    EXPECT_THAT(reply.answer, HasSubstr("0xC1710006"));
  }
  // The change in the request was valid, so a store file here would mean that the flags were
  // checked after the Set was applied.
  EXPECT_FALSE(FileExists(store));
}

// Taken as markup, this text would end the value attribute, add an attribute injected and open a
// second parm named Evil. It has to go through the Set, the file and the Get as one value.
TEST_F(ServiceTest, ValuesThatLookLikeMarkupAreData) {
  const std::string value = "x\" injected=\"1\"/><parm name=\"Evil\" value=\"&<>'\"";
  // The five characters with a meaning in XML, written as entities. The answer is compared with
  // this very spelling, so the writer must escape quotes, apostrophes and both angle brackets, not
  // just what an attribute strictly needs.
  std::string escaped = "x&quot; injected=&quot;1&quot;/&gt;&lt;parm name=&quot;Evil&quot; value=&quot;&amp;&lt;&gt;&apos;&quot;";
  ASSERT_EQ(Set(Doc("<characteristic type=\"Shell\"><parm name=\"LockMessage\" value=\"" + escaped + "\"/></characteristic>"))
                .result,
            QxResultOk);
  Uninit();  // read back from the file, not from memory
  std::string request = Doc("<characteristic type=\"Shell\"><parm-query name=\"LockMessage\"/></characteristic>");
  Reply get = Get(request);
  EXPECT_EQ(get.answer, Doc("<characteristic type=\"Shell\"><parm name=\"LockMessage\" value=\"" + escaped +
                            "\" datatype=\"string\"/></characteristic>"));
  // Inside an escaped value the quotes stand as entities, so name="Evil" with plain quotes could
  // occur in the file only if the value had turned into an element.
  EXPECT_THAT(ReadFileText(store), Not(HasSubstr("name=\"Evil\"")));
  EXPECT_THAT(ReadFileText(store), Not(HasSubstr("injected=\"1\"")));
  (void)value;
}

TEST_F(ServiceTest, DeviceInfoIsAnsweredLive) {
  Reply reply = Get(Doc("<characteristic-query type=\"DeviceInfo\"/>"));
  EXPECT_EQ(reply.result, QxResultOk);
  for (const char* name : {"OSName", "OSVersion", "HostName", "ProcessorCount", "TotalMemory", "Uptime", "LibraryVersion"})
    EXPECT_THAT(reply.answer, HasSubstr(std::string("<parm name=\"") + name + "\"")) << name;
  // One byte less than the buffer is offered and the buffer starts zeroed, so the name stays
  // terminated even if gethostname cuts it short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  Reply one = Get(Doc("<characteristic type=\"DeviceInfo\"><parm-query name=\"HostName\"/></characteristic>"));
  EXPECT_EQ(one.answer, Doc("<characteristic type=\"DeviceInfo\">" + Parm("HostName", host, "string") + "</characteristic>"));
  EXPECT_FALSE(FileExists(store));
}

// The caller's buffer is checked before anything is kept: a Set whose answer cannot be delivered
// must not change the store, or the caller would take a change that was made for one that failed.
TEST_F(ServiceTest, AnswerThatDoesNotFitWritesNothingAndAppliesNothing) {
  std::string request = Doc("<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"55\"/></characteristic>");
  char buffer[16];
  // A known pattern, so that even a partial answer or a lone terminator written to the buffer is
  // noticed.
  memset(buffer, '#', sizeof buffer);
  uint32_t length = sizeof buffer;
  EXPECT_EQ(KestroSetA(request.c_str(), buffer, &length, 0), QxResultAnswerTooSmall);
  // length goes in as the capacity and comes back as the size needed, terminator included. The
  // answer to this Set is the request itself, hence its size plus one.
  EXPECT_EQ(length, request.size() + 1);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#'));
  EXPECT_FALSE(FileExists(store));
  // Exactly the size asked for is enough.
  std::vector<char> exact(length);
  // length still holds the size reported by the first call and now serves as the capacity, one
  // character short of nothing. This time the Set is applied.
  EXPECT_EQ(KestroSetA(request.c_str(), exact.data(), &length, 0), QxResultOk);
  EXPECT_EQ(std::string(exact.data()), request);
  EXPECT_EQ(length, request.size() + 1);
}

TEST_F(ServiceTest, WideGetRetriesWithTheSizeItWasGiven) {
  std::u16string request = u"<wap-provisioningdoc><characteristic-query type=\"Applications\"/></wap-provisioningdoc>";
  char16_t small[8] = {};
  // Counted in char16_t units, not bytes: the retry buffer below is made with that many elements.
  uint32_t length = 8;
  // A short buffer gives ResultBufferTooSmall here, while the Set in the test above gets
  // QxResultAnswerTooSmall. A caller that retries has to know both.
  EXPECT_EQ(KestroGetW(request.c_str(), small, &length, 0), ResultBufferTooSmall);
  ASSERT_GT(length, 100u);
  std::vector<char16_t> retry(length);
  // The call may overwrite its length argument, so it gets a copy, and length keeps the size first
  // reported for the comparison below.
  uint32_t capacity = length;
  EXPECT_EQ(KestroGetW(request.c_str(), retry.data(), &capacity, 0), QxResultOk);
  std::u16string answer(retry.data());
  EXPECT_EQ(answer.size() + 1, length);
  EXPECT_NE(answer.find(u"<characteristic type=\"Scanner\">"), std::u16string::npos);
}

// An attribute the root does not know fails the Set as a failing element would. The root cannot be
// replaced by an error, so the error becomes its first child, with an empty type, and the root
// keeps its attributes as sent.
TEST_F(ServiceTest, UnknownAttributeOfTheRootIsReportedFirst) {
  Reply reply = Set("<wap-provisioningdoc version=\"1.0\" mode=\"force\"><characteristic type=\"Display\">"
                    "<parm name=\"Brightness\" value=\"1\"/></characteristic></wap-provisioningdoc>");
  EXPECT_EQ(reply.result, QxResultPartFailed);
  EXPECT_THAT(reply.answer, HasSubstr("<wap-provisioningdoc version=\"1.0\" mode=\"force\"><characteristic-error "
                                      "type=\"\" code=\"0xC1710026\""));
  // The description names the attribute and its element. The angle brackets are escaped, since the
  // description is itself an attribute value.
  EXPECT_THAT(reply.answer, HasSubstr("mode on &lt;wap-provisioningdoc&gt;"));
  EXPECT_FALSE(FileExists(store));
  // version alone is accepted, so the error above is about mode and nothing else.
  EXPECT_EQ(Get("<wap-provisioningdoc version=\"1.0\"/>").result, QxResultOk);
}

// A well-formed document with another root is refused as a whole: the call returns the specific
// code instead of QxResultPartFailed, and the answer holds an error element instead of one error
// per request element.
TEST_F(ServiceTest, RequestsThatAreNotProvisioningDocumentsAreRefusedWhole) {
  Reply reply = Get("<Get><Node/></Get>");
  EXPECT_EQ(reply.result, QxResultNotProvisioningDocument);
  EXPECT_THAT(reply.answer, HasSubstr("<error code=\"0xC1710008\""));
}

TEST(ServiceResults, EveryCodeHasANameAndMessageAndNoneIsTheModules) {
// Turns each row of the result table into an initializer of value and name, for example {value,
// "QxResultOk"}, so a code added to the table is tested without a change here. The message is left
// out and is looked up through the library instead.
#define ROW(name, value, message) {value, #name},
  struct Row { uint32_t value; const char* name; } rows[] = {QX_RESULT_TABLE(ROW)};
#undef ROW
  for (const Row& row : rows) {
    EXPECT_STREQ(QX_GetResultName(row.value), row.name);
    // A code without a message of its own would fall back to this text.
    EXPECT_STRNE(QX_GetResultMessage(row.value), "Unknown result code") << row.name;
    // The exported functions return both families of codes through one result, as KestroGetW does
    // above, so a shared value would leave the caller unable to tell them apart.
    EXPECT_NE(row.value, ResultInvalidArgument);
    EXPECT_NE(row.value, ResultRequestFailed);
    EXPECT_NE(row.value, ResultBufferTooSmall);
    // Compares each row with the others by address, not by value, so that two rows with the same
    // code are caught and not taken for the same row.
    for (const Row& other : rows)
      if (&other != &row) {
        EXPECT_NE(other.value, row.value) << row.name << " " << other.name;
      }
  }
  EXPECT_STREQ(QX_GetResultMessage(0x12345678u), "Unknown result code");
  // An unknown code has a fallback message but no name: the name is a null pointer, which a caller
  // must check before printing it.
  EXPECT_EQ(QX_GetResultName(0x12345678u), nullptr);
}

}  // namespace

namespace {

// The example requests of examples/ against the factory defaults: each is
// carried out whole, as a configuration file (Sets) or read and sent (Gets).
TEST_F(ServiceTest, ExampleRequestsWorkAgainstTheDefaults) {
  const std::string examples = KESTRO_EXAMPLES_DIR;
  // The two files are applied one after the other to the same store, so the second must also work
  // on top of what the first has changed.
  for (const char* name : {"set-clock.xml", "set-kiosk-mode.xml"}) {
    char answer[4096];
    // Set anew for each file, so the second call starts with the full capacity whatever the first
    // one left in length.
    uint32_t length = sizeof answer;
    EXPECT_EQ(KestroConfigFromFileA((examples + "/" + name).c_str(), "", answer, &length, 0), QxResultOk)
        << name << ": " << answer;
  }
  Reply get = Get(ReadFileText(examples + "/get-network-settings.xml"));
  EXPECT_EQ(get.result, QxResultOk) << get.answer;
  EXPECT_THAT(get.answer, HasSubstr("<parm name=\"Security\" value=\"WPA2-PSK\" datatype=\"string\"/>"));
  Reply everything = Get(ReadFileText(examples + "/get-everything.xml"));
  EXPECT_EQ(everything.result, QxResultOk) << everything.answer;
  EXPECT_THAT(everything.answer, HasSubstr("<parm name=\"TimeServer\" value=\"pool.ntp.org\" datatype=\"string\"/>"));
  EXPECT_THAT(everything.answer, HasSubstr("<parm name=\"HostName\""));
  // The whole-store answer shows the TimeServer setting somewhere; this query shows that it
  // belongs to Clock.
  Reply clock = Get(Doc("<characteristic-query type=\"Clock\"/>"));
  EXPECT_THAT(clock.answer, HasSubstr("<parm name=\"TimeServer\" value=\"pool.ntp.org\" datatype=\"string\"/>"));
}

}  // namespace
