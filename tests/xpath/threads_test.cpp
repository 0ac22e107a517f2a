// One set of compiled paths run by eight threads at once, each on its own
// document: every run must give what a run on the main thread gave. The
// suite also builds this file with ThreadSanitizer (xpath_threads_tsan),
// the library's sources included, which reports any write a run makes to
// the shared paths.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "xml/cursor.h"
#include "xml/nodelist.h"
#include "xpath/query.h"

namespace {

// Sections of groups of settings, each element with an id.
std::string Text() {
  std::string text = "<config id=\"0\">";
  int id = 1;
  for (int s = 0; s < 6; ++s) {
    text += "<section id=\"" + std::to_string(id++) + "\">";
    for (int g = 0; g < 4; ++g) {
      text += "<group id=\"" + std::to_string(id++) + "\" policy=\"" + (g % 2 ? "open" : "closed") + "\">";
      for (int k = 0; k < 5; ++k) {
        text += "<setting id=\"" + std::to_string(id++) + "\" type=\"" + (k % 3 ? "int" : "hex") + "\">" +
                std::to_string(k) + "</setting>";
      }
      text += "</group>";
    }
    text += "<setting id=\"" + std::to_string(id++) + "\" type=\"hex\"/></section>";
  }
  return text + "</config>";
}

const char* const kPaths[] = {
    "section/group/setting", "//setting",           "section/setting[@type='hex']", "section/group/@policy",
    "//group[@policy='open']/setting[@type='int']", "//setting/..", "//*//setting", "section[group]/*/@id",
    "descendant::group",     "section/*/setting/../@policy",
};

// A run's answer: the id and depth of each entry, in order, and the code.
std::string Answer(const CompiledPath& path, XmlDocument& doc) {
  XmlCursor at(&doc);
  XmlNodeList* list = path.SelectNodes(at);
  std::string answer = std::to_string(doc.lastPathError) + ":";
  if (list == nullptr) return answer;
  for (XmlListCell* cell = list->first; cell != nullptr; cell = cell->next) {
    XmlCursor entry = *cell->position;
    answer += std::string(entry.GetAttributeValue("id")) + "/" + std::to_string(entry.depth) + " ";
  }
  delete list;
  XmlCursor first = path.SelectFirstNode(at);
  answer += first.node != nullptr ? first.GetAttributeValue("id") : "-";
  return answer;
}

TEST(CompiledPathThreads, EightThreadsShareOnePathOnTheirOwnDocuments) {
  const std::string text = Text();
  std::vector<CompiledPath> paths(sizeof kPaths / sizeof kPaths[0]);
  std::vector<std::string> expected;
  {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(text.c_str()));
    for (size_t i = 0; i < paths.size(); ++i) {
      ASSERT_EQ(paths[i].Compile(kPaths[i]), PathErrorNone) << kPaths[i];
      expected.push_back(Answer(paths[i], doc));
      EXPECT_EQ(expected.back().substr(0, 2), "0:") << kPaths[i];
    }
  }
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      XmlDocument doc;
      if (!doc.ParseText(text.c_str())) {
        mismatches[t] = -1;
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < paths.size(); ++i) {
          // Each thread starts at another path, so different paths overlap.
          size_t p = (i + static_cast<size_t>(t)) % paths.size();
          if (Answer(paths[p], doc) != expected[p]) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
