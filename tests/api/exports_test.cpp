// The module's dynamic symbol table holds its public names and nothing else:
// no name of the document library, the runtime or the tests leaks out.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// One row per exported name.
const char* const kExportedNames[] = {
    "KestroGetA",
    "KestroSetA",
    "KestroConfigFromFileA",
    "Uninit",
    "KestroGetW",
    "KestroSetW",
    "KestroConfigFromFileW",
    "Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroGet",
    "Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroSet",
    "Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroConfigFromFile",
};

TEST(Exports, ModuleExportsExactlyItsNames) {
  std::string command = "nm -D --defined-only --format=posix '" KESTRO_MODULE_PATH "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> defined;
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string entry(line);
    std::string name = entry.substr(0, entry.find(' '));
    // Version nodes show up as absolute symbols of the version script.
    if (entry.find(" A ") != std::string::npos) continue;
    defined.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0) << command;
  std::set<std::string> expected(std::begin(kExportedNames), std::end(kExportedNames));
  EXPECT_EQ(defined, expected);
}

}  // namespace
