// kestro: the command line of the device and of the document library. This
// file holds the verb table with each verb's help, and main, which picks the
// verb and checks standard output once the verb is done. The store the
// device verbs reach is the settings service's: --store, KESTRO_STORE or
// QXAPI_STORE names it.
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "tools/cli.h"

#ifndef KESTRO_VERSION
// Used when the build defines no version of its own. A build that does must define a string
// literal, quotes included, because --version hands the macro to printf for a %s; a bare 1.2 would
// be a number there.
#define KESTRO_VERSION "0"
#endif

// The verbs' entry points share one signature, so that the table below can hold their addresses
// and Run can call whichever row was found. They receive that row, then only the arguments after
// the verb: for "kestro check --json a.xml", argc is 2 and argv[0] is "--json", not the program's
// name. The int returned is the exit status that main passes on to FinishOutput. A definition must
// keep this exact signature and stay outside an unnamed namespace, or the program does not link.
int RunCheck(const Verb& verb, int argc, char** argv);
// Takes exactly two operands, a file and a path. It returns ExitOk when at least one element or
// attribute was selected, and ExitFailed both when nothing was and when the file could not be
// loaded, so that a shell can test for a match. A path the library refuses is answered through
// UsageError instead, with the library's own error number and text.
int RunQuery(const Verb& verb, int argc, char** argv);
int RunFormat(const Verb& verb, int argc, char** argv);
int RunGet(const Verb& verb, int argc, char** argv);
int RunSet(const Verb& verb, int argc, char** argv);
int RunUnset(const Verb& verb, int argc, char** argv);
int RunConfig(const Verb& verb, int argc, char** argv);
int RunReset(const Verb& verb, int argc, char** argv);
int RunDescribe(const Verb& verb, int argc, char** argv);
int RunList(const Verb& verb, int argc, char** argv);
int RunCheckStore(const Verb& verb, int argc, char** argv);
int RunRepair(const Verb& verb, int argc, char** argv);
int RunLog(const Verb& verb, int argc, char** argv);
int RunUndo(const Verb& verb, int argc, char** argv);
int RunRollback(const Verb& verb, int argc, char** argv);
int RunExport(const Verb& verb, int argc, char** argv);
int RunImport(const Verb& verb, int argc, char** argv);
int RunDiff(const Verb& verb, int argc, char** argv);
int RunEdit(const Verb& verb, int argc, char** argv);
#ifdef KESTRO_FLEET_BUILT
// Declared under the same condition as the "fleet" row of the table, and the two conditions must
// stay alike: a row without this declaration does not compile. In a build without the fleet the
// word is in no row, so "kestro fleet" is reported as an unknown verb.
int RunFleet(const Verb& verb, int argc, char** argv);
#endif
int RunWatch(const Verb& verb, int argc, char** argv);
int RunAgent(const Verb& verb, int argc, char** argv);
int RunStatus(const Verb& verb, int argc, char** argv);

// Shared by the device verbs' help.
#define KESTRO_DEVICE_STATUS                                                              \
  "Exit status 0 on success, 1 when the request ran and some part of it failed,\n"      \
  "2 for a usage error, 3 when the settings service or its store cannot be reached.\n"
// A macro and not a constant, because the help texts are made by placing string literals side by
// side, which the language joins only for literals. It ends in a line feed, so the piece that
// follows starts on a line of its own; a piece put before it must end in one too.
#define KESTRO_STORE_OPTION \
  "  --store FILE  the settings store to use (before KESTRO_STORE and QXAPI_STORE)\n"
// Shared by get, set, unset and config, the verbs whose answer can be printed as a list of
// settings in these three forms. Verbs with a JSON form of their own, such as describe, list and
// log, spell out their --json line instead. The synopses name these options by hand, so an option
// added or renamed here needs the same change in those four rows.
#define KESTRO_PRINT_OPTIONS                                                              \
  "  -v, --value   print each value alone, as stored, then a line feed\n"               \
  "  -z, --null    print PATH, a line feed, VALUE, then a NUL (with -v: VALUE, NUL)\n"  \
  "  --json        print {\"settings\":[{\"path\":...,\"value\":...,\"datatype\":...}]}\n"

// A row holds the verb's name, its synopsis, its help text, an example command line without the
// leading "kestro", and the function to run. The row order is the order of the usage listing.
// Names must be unique, since FindVerb stops at the first match and a second row of that name
// would not be reached. A help text is many adjacent literals joined into one: each line needs its
// own \n, and a comma lost between two fields would join them silently and shift the fields after
// it. "help" has no row; Run handles that word itself.
const Verb kVerbs[] = {
    {"get", "[--xml|--json|-v|-z] [--show-secrets] [--store FILE] [--] PATH... | -r REQUEST",
     "Asks the device for settings through the module's KestroGetA. PATH names a\n"
     "setting (Network/WiFi/SSID), a group (Network, or Network/WiFi/) or, as \"/\",\n"
     "every setting of the store and then the live DeviceInfo; each setting found\n"
     "prints as \"PATH = VALUE\", with C escapes (\\\\, \\n, \\t, \\xHH) for the bytes that\n"
     "would make it ambiguous. A name that is no setting is tried as a group.\n"
     "The value of a setting the schema calls secret prints as \"(secret)\".\n"
     "  -r, --request FILE  send the Get request in FILE (\"-\": standard input) and\n"
     "                      print its answer as it comes\n"
     "  --xml         print the answer document instead of PATH = VALUE lines\n"
     "  --show-secrets  print secret values too\n"
     KESTRO_PRINT_OPTIONS KESTRO_STORE_OPTION
     "An operand is a settings path; for now one that names an existing .xml file\n"
     "is still read as a request file, with a warning. After \"--\" it is a path.\n"
     "On failure the result code's name, value and message go to standard error,\n"
     "with each failing element of the answer by its path.\n" KESTRO_DEVICE_STATUS,
     "get -v Display/Brightness", RunGet},
    {"set", "[--dry-run] [--xml|--json|-v|-z] [--store FILE] [--] GROUP/NAME=VALUE... | -r REQUEST",
     "Changes settings through the module's KestroSetA, all in one request: when\n"
     "any part fails, nothing is stored and each failing part is named. A new\n"
     "setting, or a new group, is made as needed. A value may hold tabs and line\n"
     "breaks, no other control character.\n"
     "  -r, --request FILE  send the Set request in FILE (\"-\": standard input)\n"
     "                      and print its answer\n"
     "  --dry-run     check the request and answer it, store nothing; prints the\n"
     "                settings it would store\n"
     "With -v, -z or --json, set prints the settings it stored (or would store).\n"
     "  --xml         print the answer document\n"
     KESTRO_PRINT_OPTIONS KESTRO_STORE_OPTION KESTRO_DEVICE_STATUS,
     "set Network/WiFi/SSID=Office Display/Brightness=60", RunSet},
    {"unset", "[--dry-run] [--xml|--json|-v|-z] [--store FILE] [--] GROUP/NAME... | GROUP/...",
     "Removes settings, or with a final \"/\" whole groups, in one Set request.\n"
     "  --dry-run     check only, store nothing\n"
     "  --xml         print the answer document\n"
     KESTRO_PRINT_OPTIONS KESTRO_STORE_OPTION KESTRO_DEVICE_STATUS,
     "unset Clock/TimeServer", RunUnset},
    {"config", "[--dry-run] [--json|-v|-z] [--store FILE] [--] IN [OUT]",
     "Configuration from a file through KestroConfigFromFileA: the settings\n"
     "service applies the Set document in the file IN (\"-\": standard input, kept\n"
     "in a temporary file of mode 0600 while the service reads it) and writes its\n"
     "answer to the file OUT as well, when given. The answer is printed, or its\n"
     "settings in the form asked for.\n"
     "  --dry-run     check and answer, store nothing\n"
     KESTRO_PRINT_OPTIONS KESTRO_STORE_OPTION KESTRO_DEVICE_STATUS,
     "config examples/set-clock.xml answer.xml", RunConfig},
    {"reset", "[--yes] [--store FILE]",
     "Puts every setting back to the factory defaults, durably, through the\n"
     "settings service's QX_ResetStore; a store that does not parse is replaced\n"
     "too. Asks first when standard input is a terminal.\n"
     "  --yes         do not ask\n"
     KESTRO_STORE_OPTION
     "Exit status 0 on success, 1 when the answer was no or the reset failed,\n"
     "2 for a usage error, 3 when the settings service or its store cannot be reached.\n",
     "reset --yes", RunReset},
    {"describe", "[--json] [--store FILE] [--] GROUP/NAME",
     "Tells what the schema says of one setting: its type (and the kind that\n"
     "refines it), default, range and unit or choices or longest length, access,\n"
     "whether it is secret, its description, and its value in the store (a\n"
     "secret's is not shown).\n"
     "  --json        print {\"path\":...,\"datatype\":...} with the schema's attributes\n"
     KESTRO_STORE_OPTION KESTRO_DEVICE_STATUS,
     "describe Display/Brightness", RunDescribe},
    {"list", "[--json] [--store FILE] [--] [GROUP]",
     "Lists the settings the schema knows below GROUP (every one without it), one a\n"
     "line as \"PATH (TYPE)\", whether the store holds them or not.\n"
     "  --json        print {\"settings\":[{\"path\":...,\"datatype\":...,\"secret\":...}]}\n"
     KESTRO_STORE_OPTION
     KESTRO_DEVICE_STATUS,
     "list Network/WiFi", RunList},
    {"check-store", "[--store FILE]",
     "Checks the store file (--store, KESTRO_STORE, QXAPI_STORE, or the default)\n"
     "schema: each value outside its setting's type, range, choices or length, and\n"
     "each setting or group a closed group does not declare, goes to standard\n"
     "error as STORE:LINE:COLUMN: PATH: why. Such values are served as they stand\n"
     "and nothing is changed; a new Set of them is refused. Prints \"STORE: ok\"\n"
     "when all fit. A schema file that cannot be read is reported too.\n" KESTRO_STORE_OPTION
     KESTRO_DEVICE_STATUS,
     "check-store", RunCheckStore},
    {"repair", "[--keep | --discard] [--store FILE]",
     "Looks at the journal beside the settings store, where each Set goes until\n"
     "it is folded into the store file. A damaged journal (a header or record that\n"
     "does not check out with good records after it, a file cut short) is reported\n"
     "on every request, and Sets are refused, until you decide here:\n"
     "  --keep     keep the records before the damage, which then stand\n"
     "  --discard  drop every record of the journal\n"
     "Either way the damaged journal is first kept aside, whole, as\n"
     "settings.xml.journal.damaged-TIME (UTC). Without an option, says what is\n"
     "damaged and changes nothing (exit status 1 when something is). A store file\n"
     "that does not parse, or holds a group or setting twice, is left alone: an\n"
     "edit by hand made it, and one mends it.\n" KESTRO_STORE_OPTION KESTRO_DEVICE_STATUS,
     "repair --keep", RunRepair},
    // The history and the backup verbs (tools/history_verbs.cpp,
    // tools/backup_verbs.cpp, tools/edit_verb.cpp).
    {"log", "[-n N] [--since TIME] [--json] [--store FILE] [--] [PATH...]",
     "Shows the store's changes, newest first: who made each (user, pid, program,\n"
     "session), when (UTC), where from (a remote requester and its request id),\n"
     "its kind when it is not a Set, and each setting it touched as\n"
     "\"PATH: OLD -> NEW\" ((none) for a setting made or removed, (secret) for a\n"
     "secret's values, which are never recorded). With PATH, only the changes\n"
     "that touched it or a setting below it.\n"
     "  -n, --max-count N  the N newest changes only\n"
     "  --since TIME  changes since TIME: UTC in ISO 8601 (2026-12-25T10:00:00Z,\n"
     "                2026-12-25) or a time ago (30m, 2h, 3d, 1w)\n"
     "  --json        print {\"current\":N,\"oldest\":N,\"changes\":[{\"seq\":...}]}\n"
     KESTRO_STORE_OPTION KESTRO_DEVICE_STATUS,
     "log -n 5 Display", RunLog},
    {"undo", "[--yes] [--dry-run] [--store FILE]",
     "Takes back the most recent change that is not itself an undo (a second undo\n"
     "takes back the change before), as one new Set: each setting it touched goes\n"
     "back to its old value, a setting it made is removed. When a setting was\n"
     "changed again since, says so and asks first. Secret settings are left as\n"
     "they are (their old values are not recorded) and named.\n"
     "  --yes         do not ask\n"
     "  --dry-run     check only, store nothing\n" KESTRO_STORE_OPTION KESTRO_DEVICE_STATUS,
     "undo", RunUndo},
    {"rollback", "[--yes] [--dry-run] [--store FILE] SEQ",
     "Puts every setting that change SEQ (as \"kestro log\" numbers them) touched\n"
     "back to what it was before SEQ, as one new Set; later changes of other\n"
     "settings are kept. Asks first when one of its settings was changed again\n"
     "since; secret settings are left as they are and named.\n"
     "  --yes         do not ask\n"
     "  --dry-run     check only, store nothing\n" KESTRO_STORE_OPTION KESTRO_DEVICE_STATUS,
     "rollback 42", RunRollback},
    {"export", "[--secrets] [-o FILE] [--store FILE] [--] [PATH]",
     "Writes the store's settings (below PATH, or all) as a Set document that\n"
     "\"kestro import\" restores exactly: every setting with its datatype, without\n"
     "DeviceInfo or other read-only settings. Secret settings are left out unless\n"
     "--secrets is given.\n"
     "  --secrets     export secret settings too; a file written is then mode 0600\n"
     "  -o, --output FILE  write FILE (whole, through a new file renamed into place)\n"
     "                instead of standard output\n" KESTRO_STORE_OPTION KESTRO_DEVICE_STATUS,
     "export -o backup.xml", RunExport},
    {"import", "[--replace] [--yes] [--dry-run] [--store FILE] [--] FILE",
     "Applies the settings of FILE, as \"kestro export\" writes it, as one Set: all\n"
     "or nothing. Read-only settings (DeviceInfo) and secrets written as \"(secret)\"\n"
     "are skipped, so that a \"kestro get --xml /\" dump imports too.\n"
     "  --replace     make the store hold exactly FILE: every other setting goes\n"
     "                back to its factory default, or is removed when it has none\n"
     "                (asks first, unless --yes); secrets FILE lacks are kept\n"
     "  --yes         do not ask\n"
     "  --dry-run     check only, store nothing\n" KESTRO_STORE_OPTION
     "Exit status 0 on success, 1 when the Set failed, 2 for a usage error or a\n"
     "file that cannot be read, 3 when the settings service or its store cannot be\n"
     "reached.\n",
     "import --replace backup.xml", RunImport},
    {"diff", "[--defaults | FILE] [--store FILE]",
     "Prints the settings that differ between the store and the factory defaults\n"
     "(--defaults, or no operand) or an exported FILE, one a line as\n"
     "\"PATH: STORED -> OTHER\" ((none) where one side lacks it; a secret's values\n"
     "show as (secret)).\n" KESTRO_STORE_OPTION
     "Exit status 0 when they are the same, 1 when they differ, 2 for a usage error\n"
     "or a file that cannot be read, 3 when the settings service or its store\n"
     "cannot be reached.\n",
     "diff backup.xml", RunDiff},
    {"edit", "[--yes] [--store FILE] [--] [PATH]",
     "Opens the settings below PATH (all without it) in $VISUAL, $EDITOR or vi, in\n"
     "a temporary file of mode 0600, and applies what the editor changed as one\n"
     "Set: changed and added settings, and deleted ones after a confirmation.\n"
     "Changes others made meanwhile to other settings are kept; a setting the\n"
     "edit changed that someone else changed too stops the edit, nothing applied.\n"
     "When the Set fails the editor opens again with the errors at the top; a\n"
     "file left as it was changes nothing. Secret settings are not shown.\n"
     "  --yes         remove deleted settings without asking\n" KESTRO_STORE_OPTION KESTRO_DEVICE_STATUS,
     "edit Display", RunEdit},
    {"check", "[--json] [--] FILE...",
     "Parses each FILE (\"-\" reads standard input) as the module checks a Get or Set\n"
     "request. Prints \"FILE: ok\" on standard output for a file it would send; for\n"
     "one it would refuse, prints on standard error\n"
     "  FILE:LINE:COLUMN: error: MESSAGE (code N): DETAIL\n"
     "then the line with a caret under the column; for a mismatched end tag also\n"
     "  note: FILE:LINE:COLUMN: <name> opened here\n"
     "  --json  print {\"files\":[{\"file\":...,\"ok\":...,\"error\":{...}}]} instead\n"
     "Exit status 0 when every file passes, 1 when any fails, 2 for a usage error.\n",
     "check examples/*.xml", RunCheck},
    {"watch", "[--json|--xml] [--once] [--timeout SECONDS] [--show-secrets] [--store FILE] [--] [PATH]...",
     "Prints each change of the settings below PATH (a setting, a group, or \"/\" or\n"
     "nothing for every setting) the moment any program commits it, as get prints\n"
     "settings: \"PATH = VALUE\", a removal as \"PATH (removed)\" (a removed group's\n"
     "PATH ends in \"/\"). Standard output is flushed after each change. A watch that\n"
     "missed changes (it was stopped long enough) says so on standard error and\n"
     "prints the current values instead. Ctrl-C or a closed pipe ends it.\n"
     "  --json        one object a line: {\"sequence\":N,\"path\":...,\"value\":...}\n"
     "                (\"removed\":true for a removal, \"fellBehind\":true after missed changes)\n"
     "  --xml         print the watch's documents, one per committed change\n"
     "  --once        end after the first change\n"
     "  --timeout SECONDS  end after SECONDS; status 1 when nothing changed by then\n"
     "  --show-secrets  print secret values too\n"
     KESTRO_STORE_OPTION
     "Exit status 0 after Ctrl-C, a closed pipe, --once's change or a timeout after\n"
     "a change, 1 when --timeout passed with no change, 2 for a usage error, 3 when\n"
     "the settings service or its store cannot be reached.\n",
     "watch --once Network/WiFi && echo changed", RunWatch},
    {"agent", "[--hooks FOLDER] [--hook-timeout SECONDS] [--store FILE]",
     "The device agent: watches the store and, after each committed change, runs\n"
     "the apply hook of each group the change touched: the executable named by the\n"
     "group's path below the hooks folder (the hook of Network/WiFi is the file\n"
     "Network/WiFi), the innermost group with one. A hook runs without a shell, with\n"
     "the group's settings as a provisioning document on standard input and\n"
     "KESTRO_GROUP, KESTRO_CHANGED (the changed names below the group, one a line)\n"
     "and KESTRO_SEQUENCE in its environment; what it prints goes to the agent's\n"
     "standard error. Hooks run one at a time in commit order; changes that come\n"
     "while one runs are applied after it, several changes of a group by one run.\n"
     "A hook that is not owned by the agent's user (root for the system agent) or\n"
     "can be written by others is not run, and is reported. At start the hooks of\n"
     "the groups changed since the agent last applied a change are run. kestro\n"
     "status shows how each hook went. Where the program has the fleet and agent.conf\n"
     "is there (KESTRO_AGENT_CONFIG; else /etc/kestro/agent.conf for root,\n"
     "$XDG_CONFIG_HOME/kestro/agent.conf for a user), the agent is also the device's\n"
     "end of the fleet (kestro fleet device --help) and republishes the device's\n"
     "state topic after each committed change. Linux only.\n"
     "  --hooks FOLDER  the hooks (KESTRO_HOOKS_PATH; else /etc/kestro/hooks.d for\n"
     "                  root, $XDG_CONFIG_HOME/kestro/hooks.d for a user)\n"
     "  --hook-timeout SECONDS  a hook still running then is killed (10 unless set)\n"
     KESTRO_STORE_OPTION
     "Exit status 0 after SIGTERM or Ctrl-C, 1 when it cannot start, 2 for a usage\n"
     "error or a bad agent.conf, 3 when the settings service or its store cannot be reached.\n",
     "agent --hooks ~/.config/kestro/hooks.d", RunAgent},
    {"status", "[--json] [--store FILE]",
     "Tells how the device agent of the store is doing: running or not, since when,\n"
     "which store and hooks, the last change it applied, and for each group's hook\n"
     "the last run: when, how it ended (exit status, signal, killed after the\n"
     "timeout, refused) and the last line it wrote to standard error.\n"
     "  --json        print {\"agent\":{...},\"hooks\":[{...}]}\n"
     KESTRO_STORE_OPTION
     "Exit status 0 when the agent is running, 1 when it is not, 2 for a usage\n"
     "error.\n",
     "status", RunStatus},
    {"query", "[--count] [--json] [--] FILE PATH",
     "Runs the path query PATH (the document library's subset of XPath) from the\n"
     "root element of FILE and prints each selected element on a line of its own:\n"
     "a path that selects it alone, such as g[@type='Net']/p, or where the path\n"
     "language cannot say it, its place FILE:LINE:COLUMN; then \" = \" and its text.\n"
     "When PATH ends in an attribute step, \"/@NAME = VALUE\" follows the place.\n"
     "Texts are shown with C escapes (\\\\, \\n, \\r, \\t, \\xHH).\n"
     "  --count  print only the number of selected elements\n"
     "  --json   print {\"matches\":[{\"path\":...,\"location\":...,\"text\":...}]}\n"
     "           (with --count: {\"count\":N})\n"
     "Exit status 0 when something was selected, 1 when nothing was (or FILE is\n"
     "not well-formed), 2 for a usage error or a bad path.\n",
     "query examples/set-clock.xml '//parm[@name=\"TimeZone\"]/@value'", RunQuery},
    {"format", "[--indent tab|N] [--crlf] [--no-declaration] [--] FILE",
     "Writes FILE back through the document library's writer: the XML declaration,\n"
     "then the elements with the kind of line break and indentation character that\n"
     "FILE used, one per level, and a final line break. Comments, processing\n"
     "instructions and the text that follows a child element are not kept.\n"
     "  --indent tab|N    indent each level by a tab or by N spaces (0 to 16)\n"
     "  --crlf            end lines with carriage return and line feed\n"
     "  --no-declaration  leave out the XML declaration\n"
     "Exit status 0 when FILE was written, 1 when it cannot be read or is not\n"
     "well-formed, 2 for a usage error.\n",
     "format --indent 2 examples/get-network-settings.xml", RunFormat},
#ifdef KESTRO_FLEET_BUILT
    {"fleet", "push|ls|get|id|device ...",
     "Settings for a fleet of devices over an MQTT 5 broker: push sends a Set\n"
     "document to devices or a group and shows who applied it, ls lists the devices,\n"
     "get shows one setting across devices, id prints this device's id, and device\n"
     "is the device's end without the agent (kestro agent runs it from agent.conf).\n"
     "See docs/fleet.md for the topics,\n"
     "the broker's configuration and how a device is enrolled.\n",
     "fleet push examples/set-kiosk-mode.xml --group warehouse", RunFleet},
#endif
};
// Counted from the array, so a row added or removed needs no other change, and the fleet row
// counts only in builds that have it. The division gives the number of rows only where kVerbs is
// seen as an array with its full size; on a pointer it would give a meaningless number.
const size_t kVerbCount = sizeof kVerbs / sizeof kVerbs[0];

namespace {

// The caller picks the stream by why the usage is shown: standard output when the user asked for
// it, so that it can be piped to a pager, and standard error when it accompanies a complaint, so
// that a script reading the output does not take it for a result.
void PrintUsage(FILE* stream) {
  fprintf(stream, "usage: kestro VERB [OPTION]... [ARGUMENT]...\n");
  fprintf(stream, "       kestro VERB --help\n       kestro --version\n\nverbs:\n");
  // The name is padded to 11 characters, the length of "check-store", the longest name in the
  // table, so that the synopses line up: "get" is followed by 8 spaces of padding and the one
  // separating space. A longer name would not be cut, but would push its own synopsis out of the
  // column; widen the field if one is added.
  for (size_t i = 0; i < kVerbCount; ++i)
    fprintf(stream, "  %-11s %s\n", kVerbs[i].name, kVerbs[i].synopsis);
}

// Finds a verb by its exact name, case included; an abbreviation does not match, so "che" finds
// neither "check" nor "check-store". The result points into kVerbs itself, so it stays valid for
// the whole run and must not be freed. Null means no such verb, and callers have to test for it
// before they use the row.
const Verb* FindVerb(const char* name) {
  for (size_t i = 0; i < kVerbCount; ++i)
    if (strcmp(kVerbs[i].name, name) == 0) return &kVerbs[i];
  return nullptr;
}

// Decides what the command line asks for, in this order: no argument, general help, the version,
// help on one verb, then a verb to run. The special words are tested before the table is searched,
// so a row named like one of them would be hidden. It returns a status on every path rather than
// ending the process, so that main still gets to FinishOutput.
int Run(int argc, char** argv) {
  // This has to come before argv[1] is read: with only the program's name given, argv[1] is the
  // null pointer that ends the list, and strcmp must not be given that. The test also covers an
  // argc of 0, which a caller of exec can produce.
  if (argc < 2) {
    fprintf(stderr, "kestro: no verb given\n");
    PrintUsage(stderr);
    return ExitUsage;
  }
  const char* first = argv[1];
  // The bare word "help" means general help only when it stands alone; with a name after it, it is
  // left for the test further down. The two option forms take no notice of what follows, so
  // "kestro --help get" prints the general usage. "kestro get --help" does not come here: its
  // first word is "get", and the option reaches that verb's function as argv[0].
  if (strcmp(first, "--help") == 0 || strcmp(first, "-h") == 0 ||
      (strcmp(first, "help") == 0 && argc == 2)) {
    PrintUsage(stdout);
    // Printed here and not by PrintUsage, so that it appears only when help was asked for and not
    // below the "no verb given" complaint, which shares that listing.
    printf("\nSee 'kestro VERB --help' and kestro(1) for each verb.\n");
    return ExitOk;
  }
  // Arguments after --version are ignored. No verb is looked up and no store is touched on this
  // path, so it works on a device whose settings service is down.
  if (strcmp(first, "--version") == 0) {
    printf("kestro %s\n", KESTRO_VERSION);
    return ExitOk;
  }
  // Handles "kestro help VERB" with exactly one name after "help".
  if (strcmp(first, "help") == 0 && argc == 3) {
    // Overwriting first matters when the name is unknown: control then falls through to the lookup
    // below, which reports the name asked about. "kestro help gett" thus complains of "gett", with
    // a suggestion if one is near, just as "kestro gett" does.
    first = argv[2];
    if (const Verb* verb = FindVerb(first)) {
      PrintVerbHelp(*verb);
      return ExitOk;
    }
  }
  // After a failed "help VERB" this repeats a search that has already found nothing, and so leads
  // straight into the error branch. In the ordinary case it is the first and only search.
  const Verb* verb = FindVerb(first);
  if (verb == nullptr) {
    // "help" is put in by hand because it is a word the program accepts that the table does not
    // hold; without it a slip such as "hlep" could not be led back to it. The list holds pointers
    // to string literals only, so nothing in it needs freeing.
    std::vector<const char*> known{"help"};
    // A word that starts with "-" is taken for a mistyped option and compared with the options
    // alone; the assignment drops "help" from the list. Anything else is compared with "help" and
    // the verbs. An empty argument is fine here: its first character is the terminating NUL, so it
    // counts as an unknown verb.
    if (first[0] == '-') known = {"--help", "--version"};
    else
      for (size_t i = 0; i < kVerbCount; ++i) known.push_back(kVerbs[i].name);
    const char* closest = ClosestName(first, known);
    // Both formats take exactly one string, so the same argument serves either; keep it so when
    // one is reworded. The string OneLine returns is a temporary that lives until the end of this
    // statement, long enough for fprintf to read it. There is no line feed yet, because a
    // suggestion may follow on the same line.
    fprintf(stderr, first[0] == '-' ? "kestro: unknown option \"%s\"" : "kestro: unknown verb \"%s\"",
            OneLine(first).c_str());
    // ClosestName can return null, and the message then ends without a suggestion. The line feed
    // that opens the next message closes the line in both cases.
    if (closest != nullptr) fprintf(stderr, "; did you mean \"%s\"?", closest);
    fprintf(stderr, "\nTry 'kestro --help' for the verbs.\n");
    return ExitUsage;
  }
  // Drops the program's name and the verb. argc is at least 2 here, so the count cannot go below
  // 0; for "kestro status" it is 0 and argv + 2 points at the null that ends the list. The row
  // goes along so that the function can name its verb in messages, as RunQuery does through
  // UsageError.
  return verb->run(*verb, argc - 2, argv + 2);
}

}  // namespace

int main(int argc, char** argv) {
  // The verbs' own strings and tables throw when memory runs out: the
  // program says so and fails rather than aborting.
  int status = ExitFailed;
  // If Run throws, the assignment inside does not take place and status keeps the ExitFailed it
  // was given above, so the handlers only have to print. Only the two types below are caught; an
  // exception of another type would leave main and end in std::terminate, so a verb has to handle
  // its others itself.
  try {
    status = Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // A fixed text written with fputs: building a message in a std::string here would ask for
    // memory again just after a request for it failed, and could throw out of the handler.
    fputs("kestro: out of memory\n", stderr);
  } catch (const std::length_error&) {
    // std::string and std::vector throw this when asked to grow past their largest possible size,
    // before any memory is requested. To the user it comes to the same thing, so the message is
    // the same.
    fputs("kestro: out of memory\n", stderr);
  }
  // Reached after a normal return and after either handler, so output written before memory ran
  // out is dealt with too. Standard output is buffered, and a full disk or a closed pipe may show
  // only when the buffer is written; that is why the status goes through this call last and its
  // result, not status itself, is what the process returns.
  return FinishOutput(status);
}
