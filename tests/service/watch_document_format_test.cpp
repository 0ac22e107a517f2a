// Watch documents from committed changes: which settings a watch's paths
// cover, and the document each change gives, as literal texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/watch_document.h"

using kestro::detail::CommittedChange;
using kestro::detail::ReadWatchPath;
using kestro::detail::WatchCovers;
using kestro::detail::WatchedChange;
using kestro::detail::WatchPath;
using kestro::detail::WriteChangeDocument;

namespace {

// Feeds hand-made changes to the functions behind a watch and compares the results with literal
// values, without a store, a session or another process. The tests follow the path of a change:
// texts are parsed into watch paths, the paths decide whether a changed setting is covered, and
// the covered settings become one document. Small builders make the input, one for the paths and
// one for each kind of change. Documents are compared as whole strings, so the order of attributes
// and elements counts as well as their content.
std::vector<WatchPath> Paths(const std::vector<const char*>& texts) {
  std::vector<WatchPath> paths;
  for (const char* text : texts) {
    WatchPath path;
    // EXPECT rather than ASSERT, as the function returns a value: a text that does not parse is
    // reported and its path is still added.
    EXPECT_TRUE(ReadWatchPath(text, &path)) << text;
    paths.push_back(path);
  }
  return paths;
}

// The removed and group flags keep their defaults, so the result stands for a plain setting given
// a value.
WatchedChange Set(const char* path, const char* value, bool secret = false) {
  WatchedChange change;
  change.path = path;
  change.value = value;
  change.secret = secret;
  return change;
}

// The group flag picks the element: a removed setting is written as noparm, a removed group as
// nocharacteristic.
WatchedChange Removed(const char* path, bool group = false) {
  WatchedChange change;
  change.path = path;
  change.removed = true;
  change.group = group;
  return change;
}

// A group that is not marked removed stands for one that was created; it carries no value.
WatchedChange Created(const char* path) {
  WatchedChange change;
  change.path = path;
  change.group = true;
  return change;
}

TEST(WatchPathTest, ReadsTheFormsOfAPathAndRefusesBrokenOnes) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only when the text is accepted. One slash at either end adds no name, so
    // "Network/WiFi/" gives 2 and "/" gives 0, which watches everything. An empty name in the
    // middle or a control character such as a newline or 0x7f refuses the whole text.
    size_t names;
  } cases[] = {
      {"", true, 0},          {"/", true, 0},         {"Display", true, 1},   {"/Display", true, 1},
      {"Network/WiFi/", true, 2}, {"A/B/C", true, 3}, {"A//B", false, 0},     {"A\nB", false, 0},
      {"A\x7f", false, 0},
  };
  for (const Case& test : cases) {
    WatchPath path;
    EXPECT_EQ(ReadWatchPath(test.text, &path), test.ok) << test.text;
    if (test.ok) {
      EXPECT_EQ(path.names.size(), test.names) << test.text;
    }
  }
}

TEST(WatchPathTest, CoversWhatLiesAtOrBelowAWatchedPath) {
  struct Case {
    std::vector<const char*> watched;
    const char* path;
    // Tells whether the changed path is a group. A group's change also reaches watches below it:
    // "Network" as a group is covered by a watch of "Network/WiFi/SSID", although the watched path
    // is the longer one.
    bool group;
    bool covered;
  } cases[] = {
      {{"/"}, "Display/Brightness", false, true},
      {{"Display"}, "Display/Brightness", false, true},
      {{"Display/Brightness"}, "Display/Brightness", false, true},
      {{"Display/Bright"}, "Display/Brightness", false, false},  // names, not prefixes of text
      {{"Displa"}, "Display/Brightness", false, false},
      {{"Network/WiFi"}, "Network/TCPIP/DNS", false, false},
      {{"Network/WiFi/SSID"}, "Network", true, true},  // a removed group takes its settings along
      {{"Network/WiFi"}, "Network/WiFi/Old", true, true},
      {{"Clock", "Display"}, "Display/Orientation", false, true},
  };
  // One matching path is enough: with "Clock" and "Display" watched, Clock does not fit
  // "Display/Orientation" but Display does. Names are compared whole, so "Bright" does not match
  // "Brightness".
  for (const Case& test : cases)
    EXPECT_EQ(WatchCovers(Paths(test.watched), test.path, test.group), test.covered) << test.path;
}

TEST(WatchDocumentTest, WritesEachCoveredChangeInItsGroupsInOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> watched;
    // Their order sets the order of the elements by first appearance. With SSID, Brightness,
    // Channel, the Network element is opened first and Display second, and Channel still goes into
    // the WiFi element already there. After a removed Kiosk, the three removals below it add
    // nothing, so four changes give a single nocharacteristic.
    std::vector<WatchedChange> settings;
    // When false, a secret setting is still named but carries secret="true" in place of its value;
    // when true, it is written like any other setting.
    bool withSecrets;
    const char* document;  // null: the watch covers nothing of it
  } cases[] = {
      {"one setting", {"Display"}, {Set("Display/Brightness", "40")}, false,
       "<wap-provisioningdoc sequence=\"7\"><characteristic type=\"Display\"><parm name=\"Brightness\" "
       "value=\"40\"/></characteristic></wap-provisioningdoc>"},
      {"settings of one group share its element, others keep their order",
       {"/"},
       {Set("Network/WiFi/SSID", "Office"), Set("Display/Brightness", "40"), Set("Network/WiFi/Channel", "6")},
       false,
       "<wap-provisioningdoc sequence=\"7\"><characteristic type=\"Network\"><characteristic type=\"WiFi\">"
       "<parm name=\"SSID\" value=\"Office\"/><parm name=\"Channel\" value=\"6\"/></characteristic>"
       "</characteristic><characteristic type=\"Display\"><parm name=\"Brightness\" value=\"40\"/>"
       "</characteristic></wap-provisioningdoc>"},
      {"removals", {"/"}, {Removed("Clock/TimeServer"), Removed("Kiosk", true)}, false,
       "<wap-provisioningdoc sequence=\"7\"><characteristic type=\"Clock\"><noparm name=\"TimeServer\"/>"
       "</characteristic><nocharacteristic type=\"Kiosk\"/></wap-provisioningdoc>"},
      {"what a removed group held is not told again", {"Kiosk/Title"},
       {Removed("Kiosk", true), Removed("Kiosk/Title"), Removed("Kiosk/Sub", true), Removed("Kiosk/Sub/X")}, false,
       "<wap-provisioningdoc sequence=\"7\"><nocharacteristic type=\"Kiosk\"/></wap-provisioningdoc>"},
      {"a created group, with a setting of it and alone", {"/"},
       {Created("Kiosk"), Set("Kiosk/HomePage", "x"), Created("Vendor/Empty")}, false,
       "<wap-provisioningdoc sequence=\"7\"><characteristic type=\"Kiosk\"><parm name=\"HomePage\" value=\"x\"/>"
       "</characteristic><characteristic type=\"Vendor\"><characteristic type=\"Empty\"/></characteristic>"
       "</wap-provisioningdoc>"},
      {"a change outside the watch", {"Clock"}, {Set("Display/Brightness", "40")}, false, nullptr},
      {"only the covered part", {"Clock"}, {Set("Display/Brightness", "40"), Set("Clock/TimeZone", "CET")}, false,
       "<wap-provisioningdoc sequence=\"7\"><characteristic type=\"Clock\"><parm name=\"TimeZone\" "
       "value=\"CET\"/></characteristic></wap-provisioningdoc>"},
      {"a secret without its value", {"/"}, {Set("Network/WiFi/Passphrase", "hunter2", true)}, false,
       "<wap-provisioningdoc sequence=\"7\"><characteristic type=\"Network\"><characteristic type=\"WiFi\">"
       "<parm name=\"Passphrase\" secret=\"true\"/></characteristic></characteristic></wap-provisioningdoc>"},
      {"a secret with its value when asked", {"/"}, {Set("Network/WiFi/Passphrase", "hunter2", true)}, true,
       "<wap-provisioningdoc sequence=\"7\"><characteristic type=\"Network\"><characteristic type=\"WiFi\">"
       "<parm name=\"Passphrase\" value=\"hunter2\"/></characteristic></characteristic></wap-provisioningdoc>"},
      {"markup in names and values is escaped", {"/"}, {Set("A&B/<x>", "\"1\" < 2\n")}, false,
       "<wap-provisioningdoc sequence=\"7\"><characteristic type=\"A&amp;B\"><parm name=\"&lt;x&gt;\" "
       "value=\"&quot;1&quot; &lt; 2&#10;\"/></characteristic></wap-provisioningdoc>"},
  };
  for (const auto& test : cases) {
    CommittedChange change;
    // Appears as sequence="7" in each expected document of the table.
    change.sequence = 7;
    change.settings = test.settings;
    // A marker to show that the output is left alone when nothing is covered: a watch of Clock
    // given a change of Display returns false and the text still reads "untouched".
    std::string text = "untouched";
    // The escaping case expects a newline in a value as &#10;, because an XML reader turns a raw
    // newline in an attribute into a space.
    bool written = WriteChangeDocument(change, Paths(test.watched), test.withSecrets, false, &text);
    EXPECT_EQ(written, test.document != nullptr) << test.name;
    EXPECT_EQ(text, test.document != nullptr ? test.document : "untouched") << test.name;
  }
}

TEST(WatchDocumentTest, FellBehindSaysSoAndIsWrittenEvenWhenEmpty) {
  CommittedChange state;
  state.sequence = 12;
  std::string text;
  // The last flag marks the document as fell-behind. An ordinary change with nothing covered gives
  // no document, but here an empty one must still be written, since it tells the reader that
  // changes were passed over.
  ASSERT_TRUE(WriteChangeDocument(state, Paths({"Clock"}), false, true, &text));
  EXPECT_EQ(text, "<wap-provisioningdoc sequence=\"12\" fell-behind=\"true\"/>");
  // The watch still filters the state: of the two settings only Clock's is expected. The text
  // holds the previous document at this point, so the second call has to replace it, not add to
  // it.
  state.settings = {Set("Clock/TimeZone", "UTC"), Set("Display/Brightness", "80")};
  ASSERT_TRUE(WriteChangeDocument(state, Paths({"Clock"}), false, true, &text));
  EXPECT_EQ(text,
            "<wap-provisioningdoc sequence=\"12\" fell-behind=\"true\"><characteristic type=\"Clock\">"
            "<parm name=\"TimeZone\" value=\"UTC\"/></characteristic></wap-provisioningdoc>");
}

}  // namespace
