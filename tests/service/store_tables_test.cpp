// The service's look-up tables through a long run of Sets, each followed by
// a Get: after every Set the cached tables are exactly what a plain scan of
// the cached store says (tests/service/store_index_reference.h), also across
// the compactions of the strings that the Sets' bytes bring about, and every
// Get after a Set answers what a plain model of the settings holds.
#include <map>
#include <random>
#include <string>

#include "service/settings_store.h"
#include "tests/service/service_fixture.h"
#include "tests/service/store_index_reference.h"

namespace {

class StoreTablesTest : public ServiceTest {};

std::string Group(int group) { return "G" + std::to_string(group); }
std::string Name(int setting) { return "s" + std::to_string(setting); }

TEST_F(StoreTablesTest, SetsKeepTheTablesExactAndGetsRightThroughCompactions) {
  // 12 groups of 40 settings; long values, so that the Sets' records soon
  // add up to a compaction of the strings.
  std::map<std::string, std::map<std::string, std::string>> model;
  std::string first;
  for (int group = 0; group < 12; ++group) {
    first += "<characteristic type=\"" + Group(group) + "\">";
    for (int setting = 0; setting < 40; ++setting) {
      first += "<parm name=\"" + Name(setting) + "\" value=\"v\"/>";
      model[Group(group)][Name(setting)] = "v";
    }
    first += "</characteristic>";
  }
  ASSERT_EQ(Set(Doc(first)).result, 0u);
  SettingsStore& service = TheSettingsStore();
  uint64_t compactedAtStart = service.compactedBytes;
  int compactions = 0;
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    std::string group = Group(static_cast<int>(random() % 14));
    std::string name = Name(static_cast<int>(random() % 48));
    std::string request;
    switch (random() % 8) {
      case 0:
        request = "<nocharacteristic type=\"" + group + "\"/>";
        model.erase(group);
        break;
      case 1:
        request = "<characteristic type=\"" + group + "\"><noparm name=\"" + name + "\"/></characteristic>";
        if (model.count(group) != 0) model[group].erase(name);
        break;
      default: {
        std::string value = "r" + std::to_string(round) + std::string(300 + random() % 200, 'x');
        request = "<characteristic type=\"" + group + "\"><parm name=\"" + name + "\" value=\"" + value +
                  "\"/></characteristic>";
        model[group][name] = value;
      }
    }
    Reply set = Set(Doc(request));
    // A noparm of what is not there fails in place; the rest is kept.
    ASSERT_TRUE(set.result == 0 || set.result == QxResultPartFailed) << set.answer;
    if (service.setBytesSinceCompact == 0 && service.compactedBytes != compactedAtStart) compactions++;
    ASSERT_TRUE(service.cache.valid) << round;
    ASSERT_EQ(store_index_reference::Mismatch(service.cache.document, service.cache.index), "") << round;

    // A Get right after it, of a setting that may or may not be there.
    std::string askedGroup = Group(static_cast<int>(random() % 14));
    std::string asked = Name(static_cast<int>(random() % 48));
    Reply get = Get(Doc("<characteristic type=\"" + askedGroup + "\"><parm-query name=\"" + asked +
                        "\"/></characteristic>"));
    auto inGroup = model.find(askedGroup);
    bool there = inGroup != model.end() && inGroup->second.count(asked) != 0;
    if (there) {
      ASSERT_EQ(get.result, 0u) << get.answer;
      EXPECT_NE(get.answer.find("value=\"" + inGroup->second[asked] + "\""), std::string::npos) << get.answer;
    } else {
      EXPECT_NE(get.result, 0u) << get.answer;
    }
  }
  EXPECT_GE(compactions, 1);
}

}  // namespace
