// The commit ring read from a page in memory, written here by hand in the
// layout the lock file's comment gives: what a watch may skip and what it
// must read, against a plain reference of which changes a watch covers, on
// a table of cases and on generated commits.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "service/change_entry.h"
#include "service/commit_ring.h"
#include "service/watch_document.h"

using namespace kestro::detail;

namespace {

constexpr uint64_t kIncarnation = 0x5EED;

struct Page {
  alignas(4096) uint64_t words[512] = {};

  uint64_t* Slot(uint64_t g) { return &words[(288 + (g % 119) * 32) / 8]; }
  // What a committer does: the slot, then the counter.
  void Commit(uint64_t g, const CommitMark& mark) {
    uint64_t* slot = Slot(g);
    slot[0] = g;
    slot[1] = mark.sequence | (mark.confirmed ? uint64_t{1} << 63 : 0);
    slot[2] = mark.groups.words[0];
    slot[3] = mark.groups.words[1];
    words[0] = g;
  }
  // What a library without the ring does: the counter alone.
  void RaiseOnly(uint64_t g) { words[0] = g; }
};

CommitMark MarkOf(const std::vector<std::string>& paths, uint64_t sequence, bool confirmed = true) {
  std::vector<SettingChange> settings;
  for (const std::string& path : paths) {
    SettingChange change;
    change.path = path;
    settings.push_back(change);
  }
  CommitMark mark = MarkOfChanges(settings, sequence);
  mark.confirmed = confirmed;
  return mark;
}

std::vector<WatchPath> Watching(const std::vector<const char*>& texts) {
  std::vector<WatchPath> paths;
  for (const char* text : texts) {
    WatchPath path;
    EXPECT_TRUE(ReadWatchPath(text, &path)) << text;
    paths.push_back(path);
  }
  return paths;
}

CommitRingVerdict Read(Page* page, const CommitRingPosition& from, const std::vector<const char*>& watched,
                       CommitRingPosition* to = nullptr, uint64_t* sequence = nullptr) {
  CommitRingPosition at;
  uint64_t vouched = 0;
  CommitRingVerdict verdict = ReadCommitRing(page->words, from, GroupsOfWatch(Watching(watched)), &at, &vouched);
  if (to != nullptr) *to = at;
  if (sequence != nullptr) *sequence = vouched;
  return verdict;
}

TEST(CommitRingFormat, SkipsOnlyWhatItCanVouchFor) {
  Page page;
  page.words[2] = kIncarnation;
  const CommitRingPosition start = {kIncarnation, 10};
  page.words[0] = 10;
  EXPECT_EQ(Read(&page, start, {"Display"}), CommitRingNothingNew);
  for (uint64_t g = 11; g <= 15; ++g) page.Commit(g, MarkOf({"Network/WiFi/SSID"}, g + 100));
  CommitRingPosition to;
  uint64_t sequence = 0;
  EXPECT_EQ(Read(&page, start, {"Display", "/Clock/TimeZone"}, &to, &sequence), CommitRingUntouched);
  EXPECT_EQ(to.counter, 15u);
  EXPECT_EQ(sequence, 115u);
  // Any watch that covers what a commit touched reads, whatever it names
  // below or above it; so does a watch of everything.
  for (const char* watched : {"Network", "Network/WiFi", "/Network/Ethernet/Mode", "/", ""})
    EXPECT_EQ(Read(&page, start, {"Display", watched}), CommitRingRead) << watched;

  struct Case {
    const char* what;
    void (*spoil)(Page*);
  };
  const Case cases[] = {
      {"a raise by a library that writes no slot", [](Page* p) { p->RaiseOnly(16); }},
      {"a slot being written", [](Page* p) {
         p->Commit(16, MarkOf({"Kiosk"}, 116));
         p->Slot(16)[0] = 0;
       }},
      {"a slot of another commit", [](Page* p) {
         p->Commit(16, MarkOf({"Kiosk"}, 116));
         p->Slot(16)[0] = 16 + 119;
       }},
      {"a raise that says nothing of what it touched", [](Page* p) { p->Commit(16, CommitMark()); }},
      {"the page made again", [](Page* p) { p->words[2] = kIncarnation + 1; }},
      {"a page without incarnation", [](Page* p) { p->words[2] = 0; }},
      {"the counter gone back", [](Page* p) { p->words[0] = 9; }},
      {"more commits than the ring holds", [](Page* p) {
         for (uint64_t g = 16; g <= 10 + 120; ++g) p->Commit(g, MarkOf({"Kiosk"}, g));
       }},
  };
  for (const Case& c : cases) {
    Page spoilt = page;
    c.spoil(&spoilt);
    EXPECT_EQ(Read(&spoilt, start, {"Display"}), CommitRingRead) << c.what;
  }
  // A full ring that holds every commit since is read through.
  Page full = page;
  for (uint64_t g = 16; g <= 10 + 119; ++g) full.Commit(g, MarkOf({"Kiosk"}, g + 100));
  EXPECT_EQ(Read(&full, start, {"Display"}, &to, &sequence), CommitRingUntouched);
  EXPECT_EQ(to.counter, 129u);
}

TEST(CommitRingFormat, VouchesForASequenceOnlyOnceItIsDurable) {
  Page page;
  page.words[2] = kIncarnation;
  page.words[0] = 3;
  page.Commit(4, MarkOf({"Kiosk/Home"}, 41, false));
  CommitRingPosition to;
  uint64_t sequence = 0;
  // Until the commit is confirmed, only the sequence before it is sure: a
  // commit that failed leaves its number to the next one.
  ASSERT_EQ(Read(&page, {kIncarnation, 3}, {"Display"}, &to, &sequence), CommitRingUntouched);
  EXPECT_EQ(sequence, 40u);
  // Confirmed after the watch passed it: the next look at the ring says so.
  page.Slot(4)[1] = 41 | uint64_t{1} << 63;
  EXPECT_EQ(Read(&page, to, {"Display"}, &to, &sequence), CommitRingNothingNew);
  EXPECT_EQ(sequence, 41u);
}

TEST(CommitRingFormat, GroupsAreTheTopLevelNames) {
  GroupBits network;
  network.AddPath("Network");
  for (const char* same : {"Network/WiFi/SSID", "/Network", "//Network/x"}) {
    GroupBits other;
    other.AddPath(same);
    EXPECT_EQ(std::memcmp(other.words, network.words, sizeof network.words), 0) << same;
  }
  GroupBits empty;
  empty.AddPath("/");
  EXPECT_EQ(empty.words[0] & empty.words[1], ~uint64_t{0});
  EXPECT_FALSE(GroupBits().Meets(GroupBits::All()));
}

// The plain reference: a change at path is covered by a watched path at or
// above it, or by one below a group it removed, name by name.
std::vector<std::string> Names(const std::string& path) {
  std::vector<std::string> names;
  std::string name;
  for (char c : path + "/") {
    if (c != '/') {
      name += c;
    } else if (!name.empty()) {
      names.push_back(name);
      name.clear();
    }
  }
  return names;
}

bool Within(const std::vector<std::string>& names, const std::vector<std::string>& above) {
  if (above.size() > names.size()) return false;
  for (size_t i = 0; i < above.size(); ++i)
    if (names[i] != above[i]) return false;
  return true;
}

TEST(CommitRingFormat, NeverSkipsACoveredChangeOnGeneratedCommits) {
  std::mt19937 random(27);
  const std::vector<std::string> groups = {"Display", "Network", "Clock", "Kiosk", "Vendor", "Audio", "A", "B"};
  const std::vector<std::string> below = {"", "/WiFi", "/WiFi/SSID", "/Brightness", "/Sub/Deep/Name"};
  auto path = [&] { return groups[random() % groups.size()] + below[random() % below.size()]; };
  int skipped = 0;
  for (int round = 0; round < 3000; ++round) {
    Page page;
    page.words[2] = kIncarnation;
    uint64_t base = random() % 1000;
    page.words[0] = base;
    std::vector<std::string> watchedTexts = {path()};
    if (random() % 3 == 0) watchedTexts.push_back(path());
    bool covered = false;
    int commits = 1 + static_cast<int>(random() % 6);
    for (int c = 1; c <= commits; ++c) {
      std::vector<std::string> touched = {path()};
      if (random() % 2 == 0) touched.push_back(path());
      bool removedGroup = random() % 4 == 0;
      for (const std::string& at : touched)
        for (const std::string& watched : watchedTexts)
          covered = covered || Within(Names(at), Names(watched)) || (removedGroup && Within(Names(watched), Names(at)));
      page.Commit(base + c, MarkOf(touched, base + c));
    }
    std::vector<const char*> watched;
    for (const std::string& text : watchedTexts) watched.push_back(text.c_str());
    CommitRingVerdict verdict = Read(&page, {kIncarnation, base}, watched);
    if (covered) {
      EXPECT_EQ(verdict, CommitRingRead) << watchedTexts[0];
    }
    skipped += verdict == CommitRingUntouched;
  }
  // The ring is worth having: most commits of other groups are skipped.
  EXPECT_GT(skipped, 300);
}

}  // namespace
