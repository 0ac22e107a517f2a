// Shell completion of the kestro program, asked for candidates the way the
// shells ask: the bash completion sourced into a non-interactive bash with
// COMP_WORDS and COMP_CWORD set, and the zsh one's path lister run in zsh.
// The paths come from the program and its store, so they follow --store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/tools/program_run.h"

namespace {

class KestroCompletion : public testing::Test {
 protected:
  void SetUp() override {
    environment_ = {"QXAPI_STORE=" + folder_.path() + "/state/settings.xml",
                    std::string("KESTRO=") + KESTRO_PROGRAM,
                    std::string("COMPLETIONS=") + KESTRO_SOURCE + "/tools/completion"};
    ASSERT_EQ(RunProgram(KESTRO_PROGRAM, {"set", "--store", "other.xml", "Vendor/Level=1", "Vendor/Name=x"},
                         folder_.path(), nullptr, environment_)
                  .status,
              0);
  }
  ProgramRun Bash(const std::string& script) {
    return RunProgram("/bin/bash", {"-c", script}, folder_.path(), nullptr, environment_);
  }
  ScratchFolder folder_;
  std::vector<std::string> environment_;
};

TEST_F(KestroCompletion, BashOffersVerbsOptionsAndPaths) {
  struct CompletionCase {
    const char* words;  // after the program; the last is the word being completed
    const char* candidates;
  };
  const CompletionCase kCases[] = {
      {"ge", "get\n"},
      {"", "--help\n--version\nagent\ncheck\ncheck-store\nconfig\ndescribe\ndiff\nedit\nexport\nfleet\nformat\nget\n"
           "help\nimport\nlist\nlog\nquery\nrepair\nreset\nrollback\nset\nstatus\nundo\nunset\nwatch\n"},
      {"watch --on", "--once\n"},
      {"log --si", "--since\n"},
      {"import --r", "--replace\n"},
      {"log Display/Bri", "Display/Brightness\n"},
      {"desc", "describe\n"},
      {"list --j", "--json\n"},
      // The schema's names complete too, also before the store holds them.
      {"describe Network/WiFi/P", "Network/WiFi/Passphrase\n"},
      {"rep", "repair\n"},
      {"repair --d", "--discard\n"},
      {"help qu", "query\n"},
      {"get --j", "--json\n"},
      {"get --st", "--store\n"},
      {"query --c", "--count\n"},
      {"format --in", "--indent\n"},
      {"format --indent ", "2\n4\n8\ntab\n"},
      {"fleet ", "device\nget\nid\nls\npush\n"},
      {"fleet push --gr", "--group\n"},
      // Paths go a group at a time, from the store.
      {"get Net", "Network/\n"},
      {"get Network/", "Network/TCPIP/\nNetwork/WiFi/\n"},
      {"get Network/WiFi/S", "Network/WiFi/SSID\nNetwork/WiFi/Security\n"},
      {"get Display/Bri", "Display/Brightness\n"},
      {"set Display/Bri", "Display/Brightness=\n"},
      {"unset Clock/Time", "Clock/TimeServer\nClock/TimeZone\n"},
      {"get Nothing", ""},
      // The store that the line names.
      {"get --store other.xml Ven", "Vendor/\n"},
      {"get --store=other.xml Vendor/", "Vendor/Level\nVendor/Name\n"},
      {"get Ven", ""},
      // After "--" a word is a path, even one with a dash.
      {"get -- -", ""},
  };
  std::string script = "source \"$COMPLETIONS/kestro.bash\" || exit 1\n";
  for (const CompletionCase& c : kCases) {
    script += std::string("read -r -a COMP_WORDS <<< \"$KESTRO ") + c.words + "\"\n";
    std::string words = c.words;
    // A line that ends in a blank completes an empty word.
    if (words.empty() || words.back() == ' ') script += "COMP_WORDS+=('')\n";
    script +=
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kestro; "
        "((${#COMPREPLY[@]})) && printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort; echo '--'\n";
  }
  ProgramRun run = Bash(script);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  size_t at = 0;
  for (const CompletionCase& c : kCases) {
    size_t end = run.out.find("--\n", at);
    ASSERT_NE(end, std::string::npos) << c.words;
    EXPECT_EQ(run.out.substr(at, end - at), c.candidates) << c.words;
    at = end + 3;
  }
  // bash knows the function for the program's name.
  EXPECT_EQ(Bash("source \"$COMPLETIONS/kestro.bash\"; complete -p kestro").out, "complete -F _kestro kestro\n");
}

TEST_F(KestroCompletion, ZshListsPathsAndLoads) {
  if (Bash("command -v zsh > /dev/null").status != 0) GTEST_SKIP() << "zsh is not installed";
  // Under LeakSanitizer, a program that ends inside this zsh pipeline now and
  // then never finishes its leak check (the checker's tracer waits for the
  // main thread to stop, forever). The other tool tests check the same verbs
  // for leaks; here the check is left out so the run always ends.
  const char* sanitizer = getenv("ASAN_OPTIONS");
  environment_.push_back(std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0");
  ProgramRun run = RunProgram(
      "/bin/bash",
      {"-c",
       "zsh -f -c 'source \"$COMPLETIONS/_kestro\"; _kestro_path_candidates \"$KESTRO\" Network/; "
       "echo --; _kestro_path_candidates \"$KESTRO\" Ven --store other.xml' && "
       "zsh -f -c 'fpath=(\"$COMPLETIONS\" $fpath); autoload -U compinit; compinit -u -D; "
       "print -r -- ${_comps[kestro]}'"},
      folder_.path(), nullptr, environment_);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Network/WiFi/\nNetwork/TCPIP/\n--\nVendor/\n_kestro\n");
}

}  // namespace
