// The store snapshot against the store document it was made from: every
// request answered through the snapshot is answered the same through the
// document's tables (the direct answer, itself checked against the walk),
// on generated stores with nested groups, repeated keys, settings without
// value or datatype and values the writer escapes; and a snapshot with any
// one byte changed, or cut short anywhere, never gives another setting's
// value or reads outside itself.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "service/direct_answer.h"
#include "service/provisioning.h"
#include "service/store_snapshot.h"
#include "xml/document.h"

namespace {

constexpr uint16_t kOptions = ParseCharacterReferences | WriteControlReferences;

struct Generated {
  std::string text;
  std::vector<std::vector<std::string>> paths;  // groups, then the setting's name
};

const char* const kNames[] = {"a", "b", "Wi Fi", "x/y", "S", "T", "DeviceInfo", "ab"};
const char* const kValues[] = {"", "v", "1", "caf\xC3\xA9", "t&amp;u", "line&#10;two", "sp ace", "a&lt;b"};

void GenerateGroup(std::mt19937* random, int depth, std::vector<std::string>* at, Generated* out) {
  int items = static_cast<int>((*random)() % 5);
  for (int i = 0; i < items; ++i) {
    std::string name = kNames[(*random)() % 8];
    if (depth < 3 && (*random)() % 3 == 0) {
      out->text += "<characteristic type=\"" + name + "\">";
      at->push_back(name);
      GenerateGroup(random, depth + 1, at, out);
      at->pop_back();
      out->text += "</characteristic>";
      continue;
    }
    out->text += "<parm name=\"" + name + "\"";
    if ((*random)() % 5 != 0) out->text += std::string(" value=\"") + kValues[(*random)() % 8] + "\"";
    if ((*random)() % 3 == 0) out->text += (*random)() % 2 ? " datatype=\"integer\"" : " datatype=\"a&amp;b\"";
    out->text += "/>";
    std::vector<std::string> path = *at;
    path.push_back(name);
    out->paths.push_back(path);
  }
}

Generated GenerateStore(std::mt19937* random) {
  Generated out;
  out.text = "<wap-provisioningdoc>";
  std::vector<std::string> at;
  GenerateGroup(random, 0, &at, &out);
  out.text += "</wap-provisioningdoc>";
  return out;
}

std::string QueryOf(const std::vector<std::string>& path) {
  std::string text = "<wap-provisioningdoc>";
  for (size_t i = 0; i + 1 < path.size(); ++i) text += "<characteristic type=\"" + path[i] + "\">";
  text += "<parm-query name=\"" + path.back() + "\"/>";
  for (size_t i = 0; i + 1 < path.size(); ++i) text += "</characteristic>";
  return text + "</wap-provisioningdoc>";
}

std::string KeyOf(const std::vector<std::string>& path) {
  std::string key;
  for (size_t i = 0; i + 1 < path.size(); ++i) key += path[i] + std::string(1, '\0');
  return key + path.back();
}

StoreFileIdentity SomeIdentity(uint64_t inode) {
  StoreFileIdentity identity{};
  identity.exists = true;
  identity.device = 7;
  identity.inode = inode;
  identity.size = 1234;
  identity.modifiedNs = 1700000000123456789;
  identity.changedNs = 1700000000223456789;
  return identity;
}

bool SameIdentity(const StoreFileIdentity& a, const StoreFileIdentity& b) {
  return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modifiedNs == b.modifiedNs && a.changedNs == b.changedNs;
}

bool AnswerThroughSnapshot(const std::string& snapshot, const char* request, std::string* answer, bool* damaged) {
  StoreSnapshotView view;
  if (!view.Open(MemorySnapshot(snapshot))) return false;
  SnapshotLookup lookup;
  lookup.view = &view;
  bool taken = AnswerDirectlyFrom(request, lookup.AsLookup(), answer);
  *damaged = lookup.damaged;
  return taken;
}

TEST(StoreSnapshotOracle, AnswersAsTheStoreDocumentDoes) {
  std::mt19937 random(29);
  int answered = 0, declined = 0;
  for (int round = 0; round < 400; ++round) {
    Generated generated = GenerateStore(&random);
    XmlDocument store;
    store.options = kOptions;
    ASSERT_TRUE(store.ParseText(generated.text.c_str())) << generated.text;
    std::string snapshot;
    StoreFileIdentity journal{};
    ASSERT_TRUE(BuildStoreSnapshot(store, SomeIdentity(round + 1), journal, &snapshot));
    StoreSnapshotView view;
    ASSERT_TRUE(view.Open(MemorySnapshot(snapshot)));
    EXPECT_TRUE(SameIdentity(view.storeFile, SomeIdentity(round + 1)));
    EXPECT_FALSE(view.journalFile.exists);
    // Requests for the store's own settings, one, two or three at a time,
    // and for a few that are not there.
    std::vector<std::string> requests;
    for (const auto& path : generated.paths) requests.push_back(QueryOf(path));
    for (size_t i = 0; i + 1 < generated.paths.size(); ++i) {
      std::string a = QueryOf(generated.paths[i]), b = QueryOf(generated.paths[i + 1]);
      const size_t open = sizeof "<wap-provisioningdoc>" - 1, close = sizeof "</wap-provisioningdoc>" - 1;
      requests.push_back(a.substr(0, a.size() - close) + b.substr(open));
    }
    requests.push_back(QueryOf({"nowhere", "S"}));
    requests.push_back(QueryOf({"S"}));
    requests.push_back(QueryOf({"a", "b", "zz"}));
    for (const std::string& request : requests) {
      StoreIndex index;
      std::string direct, through;
      bool damaged = false;
      bool taken = AnswerDirectly(request.c_str(), store, &index, &direct);
      ASSERT_EQ(AnswerThroughSnapshot(snapshot, request.c_str(), &through, &damaged), taken)
          << generated.text << "\n" << request;
      EXPECT_FALSE(damaged);
      if (taken) {
        EXPECT_EQ(through, direct) << generated.text << "\n" << request;
        answered++;
      } else {
        declined++;
      }
    }
  }
  EXPECT_GT(answered, 500);
  EXPECT_GT(declined, 300);
}

TEST(StoreSnapshotOracle, FindsEverySettingAndTheFirstOfTwo) {
  XmlDocument store;
  store.options = kOptions;
  ASSERT_TRUE(store.ParseText(
      "<wap-provisioningdoc><characteristic type=\"G\"><parm name=\"S\" value=\"first\"/><parm name=\"S\" "
      "value=\"second\"/><characteristic type=\"H\"><parm name=\"S\" datatype=\"integer\" value=\"5\"/>"
      "</characteristic></characteristic><parm name=\"S\"/><characteristic type=\"G\"><parm name=\"T\" "
      "value=\"hidden\"/></characteristic></wap-provisioningdoc>"));
  std::string snapshot;
  ASSERT_TRUE(BuildStoreSnapshot(store, SomeIdentity(1), SomeIdentity(2), &snapshot));
  StoreSnapshotView view;
  ASSERT_TRUE(view.Open(MemorySnapshot(snapshot)));
  EXPECT_TRUE(SameIdentity(view.journalFile, SomeIdentity(2)));
  struct Case {
    std::vector<std::string> path;
    SnapshotFind found;
    const char* value;
    bool hasValue;
    const char* datatype;
    bool hasDatatype;
  };
  // The second S of G and the second group G (with its T) are hidden
  // behind the first ones, as in the store's tables.
  const Case cases[] = {
      {{"G", "S"}, SnapshotFound, "first", true, "", false},
      {{"G", "H", "S"}, SnapshotFound, "5", true, "integer", true},
      {{"S"}, SnapshotFound, "", false, "", false},
      {{"G", "X"}, SnapshotMissing, "", false, "", false},
      {{"G", "T"}, SnapshotMissing, "", false, "", false},
      {{"H", "S"}, SnapshotMissing, "", false, "", false},
      {{"G"}, SnapshotMissing, "", false, "", false},
  };
  for (const Case& c : cases) {
    SnapshotSetting setting;
    ASSERT_EQ(view.Find(KeyOf(c.path), &setting), c.found) << c.path.back();
    if (c.found != SnapshotFound) continue;
    EXPECT_EQ(setting.value, c.value);
    EXPECT_EQ(setting.hasValue, c.hasValue);
    EXPECT_EQ(setting.datatype, c.datatype);
    EXPECT_EQ(setting.hasDatatype, c.hasDatatype);
  }
}

// Every byte changed in turn, and every length cut short: the snapshot is
// refused, or a look-up gives the setting's own value or "damaged"; never
// another value, never "missing" for a setting it holds (which would leave
// the damage unseen and the snapshot in use), never a read outside the
// bytes.
TEST(StoreSnapshotOracle, AChangedOrShortSnapshotNeverGivesAWrongValue) {
  XmlDocument store;
  store.options = kOptions;
  std::string text = "<wap-provisioningdoc>";
  std::vector<std::vector<std::string>> paths;
  for (int g = 0; g < 4; ++g) {
    text += "<characteristic type=\"G" + std::to_string(g) + "\">";
    for (int s = 0; s < 4; ++s) {
      text += "<parm name=\"S" + std::to_string(s) + "\" value=\"v" + std::to_string(g * 4 + s) + "\"/>";
      paths.push_back({"G" + std::to_string(g), "S" + std::to_string(s)});
    }
    text += "</characteristic>";
  }
  ASSERT_TRUE(store.ParseText((text + "</wap-provisioningdoc>").c_str()));
  std::string good;
  ASSERT_TRUE(BuildStoreSnapshot(store, SomeIdentity(1), StoreFileIdentity{}, &good));
  auto check = [&paths](const std::string& bytes, const std::string& what) {
    StoreSnapshotView view;
    if (!view.Open(MemorySnapshot(bytes))) return;
    for (size_t i = 0; i < paths.size(); ++i) {
      SnapshotSetting setting;
      SnapshotFind found = view.Find(KeyOf(paths[i]), &setting);
      EXPECT_NE(found, SnapshotMissing) << what << ": " << paths[i][0] << "/" << paths[i][1];
      if (found == SnapshotFound) {
        EXPECT_EQ(setting.value, "v" + std::to_string(i)) << what;
      }
    }
  };
  int refused = 0;
  for (size_t at = 0; at < good.size(); ++at) {
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ flip);
      check(bad, "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      StoreSnapshotView view;
      if (!view.Open(MemorySnapshot(bad))) refused++;
    }
  }
  EXPECT_GE(refused, static_cast<int>(3 * kSnapshotHeaderSize));  // every change of the header
  for (size_t length = 0; length < good.size(); ++length) {
    StoreSnapshotView view;
    EXPECT_FALSE(view.Open(MemorySnapshot(good.substr(0, length)))) << length;
  }
}

}  // namespace
