// The module's dynamic symbol table holds its public names and nothing else:
// every function the public header exports, the Java native methods when the
// module is built with them, and no name of the document library, the
// runtime or the tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// The Java native methods; they have no C declaration in the public header.
const char* const kJavaNames[] = {
    "Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroGet",
    "Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroSet",
    "Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroConfigFromFile",
};

// The names of the header's KESTRO_EXPORT declarations.
std::set<std::string> HeaderNames() {
  std::ifstream header(KESTRO_API_HEADER);
  std::stringstream text;
  text << header.rdbuf();
  std::string source = text.str();
  std::set<std::string> names;
  const std::regex declaration(
      R"(KESTRO_EXPORT\s+[A-Za-z_][A-Za-z0-9_]*\s+KESTRO_CALL\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  for (std::sregex_iterator it(source.begin(), source.end(), declaration), end; it != end; ++it)
    names.insert((*it)[1]);
  return names;
}

std::set<std::string> ModuleNames() {
  std::string command = "nm -D --defined-only --format=posix '" KESTRO_MODULE_PATH "'";
  std::set<std::string> defined;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return defined;
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string entry(line);
    // Version nodes show up as absolute symbols of the version script.
    if (entry.find(" A ") != std::string::npos) continue;
    defined.insert(entry.substr(0, entry.find(' ')));
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return defined;
}

TEST(Exports, HeaderDeclaresTheNarrowAndWideFunctions) {
  EXPECT_EQ(HeaderNames(),
            (std::set<std::string>{"KestroGetA", "KestroSetA", "KestroConfigFromFileA", "Uninit",
                                   "KestroGetW", "KestroSetW", "KestroConfigFromFileW"}));
}

TEST(Exports, ModuleExportsExactlyItsNames) {
  std::set<std::string> expected = HeaderNames();
  ASSERT_FALSE(expected.empty()) << KESTRO_API_HEADER;
  if (KESTRO_MODULE_HAS_JAVA) expected.insert(std::begin(kJavaNames), std::end(kJavaNames));
  EXPECT_EQ(ModuleNames(), expected);
}

}  // namespace
