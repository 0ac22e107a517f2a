// The verb table of kestro fleet: each of its verbs with its help, and the
// choice among them.
#include "tools/fleet.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Dispatches the word after "kestro fleet" to the function that carries it out. One table holds,
// for each verb, its full name, its help texts and its run function, and RunFleet searches it in
// order. The same table feeds the list of verbs in the help and the suggestions for a mistyped
// word, so the three cannot drift apart. The macros ahead of the table are string literals, joined
// to their neighbours at compile time. The chosen verb gets its own table entry back, together
// with the arguments after its name.
#define KESTRO_FLEET_LINK_OPTIONS                                                          \
  "  --config FILE    the administrator's settings (default\n"                             \
  "                   $XDG_CONFIG_HOME/kestro/fleet.conf, or KESTRO_FLEET_CONFIG):\n"      \
  "                   broker, ca-file, cert, key, username, password, topic-prefix\n"      \
  "  --broker URL     mqtts://HOST[:PORT]; mqtt:// only on loopback with --insecure\n"      \
  "  --ca-file FILE, --cert FILE, --key FILE, --username NAME  as the keys of FILE\n"      \
  "  --topic-prefix P the first level of every topic (default kestro)\n"                   \
  "  --insecure       allow plain mqtt:// to a broker on this machine's loopback\n"

// Shared by push and get, whose status depends on what the devices answer. ls asks no device
// anything and so spells out its own statuses. Like the macro above, this has to stay a literal: a
// const char* could not be joined to the strings beside it.
#define KESTRO_FLEET_STATUS                                                                \
  "Exit status 0 when every device applied it, 1 when some failed or did not answer,\n"    \
  "2 for a usage error, 3 when the broker cannot be reached.\n"

// Every name here begins with "fleet ", six characters that RunFleet steps over with name + 6, so
// "fleet push" is matched and listed as "push". An entry without that prefix would be compared
// from the wrong character. The order here is the order in the help.
const Verb kFleetVerbs[] = {
    {"fleet push", "FILE (--device ID... | --group NAME) [--timeout S] [--json] [LINK OPTIONS]",
     "Sends the Set document in FILE to the devices once, over the broker, and\n"
     "collects their answers: on a terminal a progress bar counts the answers\n"
     "against the devices expected (those named, or the group's members by their\n"
     "retained status), and at the end a table gives each device, its result and\n"
     "the parts that failed. A device that is offline gets the request when it\n"
     "connects again; until --timeout passes (default 30 s) it counts as \"no answer\".\n"
     "Over plain mqtt:// a document that sets a secret is not sent.\n"
     "  --device ID    a device, by its id (kestro fleet id on the device); repeatable\n"
     "  --group NAME   every device of the group\n"
     "  --timeout S    how long to wait for the answers\n"
     "  --json         print {\"request\":...,\"devices\":[{\"device\":...,\"result\":...}]}\n"
     KESTRO_FLEET_LINK_OPTIONS KESTRO_FLEET_STATUS,
     "fleet push examples/set-kiosk-mode.xml --group warehouse", RunFleetPush},
    {"fleet ls", "[--json] [LINK OPTIONS]",
     "Lists the devices the broker knows by their retained status: id, online or\n"
     "offline, when that was last said, the version of their kestro and their groups.\n"
     "  --json         print {\"devices\":[{\"device\":...,\"status\":...}]}\n"
     KESTRO_FLEET_LINK_OPTIONS
     "Exit status 0 on success, 2 for a usage error, 3 when the broker cannot be reached.\n",
     "fleet ls", RunFleetList},
    {"fleet get", "PATH (--device ID... | --group NAME) [--timeout S] [--json] [LINK OPTIONS]",
     "Asks the devices for one setting (or a group of them, PATH ending in \"/\") and\n"
     "prints a table: each device and its value. Secrets are never sent by a device.\n"
     "  --device ID, --group NAME, --timeout S  as for fleet push\n"
     "  --json         print {\"devices\":[{\"device\":...,\"settings\":[...]}]}\n"
     KESTRO_FLEET_LINK_OPTIONS KESTRO_FLEET_STATUS,
     "fleet get Display/Brightness --group warehouse", RunFleetGet},
    {"fleet device", "[--config FILE]",
     "The device's end of the fleet, as the agent runs it: connects to the broker of\n"
     "agent.conf (/etc/kestro/agent.conf for root, else\n"
     "$XDG_CONFIG_HOME/kestro/agent.conf, or KESTRO_AGENT_CONFIG; mode 0600, owned\n"
     "by root or the user), applies the requests of the device's and its groups'\n"
     "topics through the settings service and answers them, until SIGTERM or SIGINT.\n"
     "Exit status 0 after a stop, 2 for a bad agent.conf, 3 when its record of\n"
     "applied requests cannot be used.\n",
     "fleet device --config /etc/kestro/agent.conf", RunFleetDevice},
    {"fleet id", "[--config FILE]",
     "Prints the id under which this device joins the fleet: the device-id of\n"
     "agent.conf, or an application-specific hash of /etc/machine-id (never the\n"
     "machine id itself). Its certificate's common name must be this id.\n"
     "Exit status 0 on success, 1 when there is no machine id, 2 for a usage error.\n",
     "fleet id", RunFleetId},
};
// Derived from the array, so a new entry is listed and found without a count to update.
const size_t kFleetVerbCount = sizeof kFleetVerbs / sizeof kFleetVerbs[0];

}  // namespace

// argv[0] is the verb's word, not the program's name. The argc test comes first because the
// comparisons after it read argv[0].
int RunFleet(const Verb& verb, int argc, char** argv) {
  if (argc < 1 || strcmp(argv[0], "--help") == 0 || strcmp(argv[0], "-h") == 0) {
    // Help that was asked for is output and succeeds; help shown because the verb is absent is an
    // error message and ends with ExitUsage.
    FILE* stream = argc < 1 ? stderr : stdout;
    if (argc < 1) fprintf(stream, "kestro fleet: no fleet verb given\n");
    fprintf(stream, "usage: kestro fleet VERB [OPTION]... [ARGUMENT]...\n\n%s\nverbs:\n", verb.description);
    // The column of 6 fits "device", the longest of the names.
    for (size_t i = 0; i < kFleetVerbCount; ++i)
      fprintf(stream, "  %-6s %s\n", kFleetVerbs[i].name + 6, kFleetVerbs[i].synopsis);
    fprintf(stream, "\nSee 'kestro fleet VERB --help', kestro(1) and docs/fleet.md.\n");
    return argc < 1 ? ExitUsage : ExitOk;
  }
  // Filled while searching, so it holds every verb by the time ClosestName needs it, and is thrown
  // away when a match returns early.
  std::vector<const char*> known;
  for (size_t i = 0; i < kFleetVerbCount; ++i) {
    // The verb's word is dropped from the arguments: for "push FILE --json" the function sees argc
    // 2 and argv[0] is FILE.
    if (strcmp(kFleetVerbs[i].name + 6, argv[0]) == 0)
      return kFleetVerbs[i].run(kFleetVerbs[i], argc - 1, argv + 1);
    known.push_back(kFleetVerbs[i].name + 6);
  }
  // A null result means there is no suggestion, and the message then goes without one.
  const char* closest = ClosestName(argv[0], known);
  fprintf(stderr, "kestro fleet: unknown verb \"%s\"", OneLine(argv[0]).c_str());
  if (closest != nullptr) fprintf(stderr, "; did you mean \"%s\"?", closest);
  fprintf(stderr, "\nTry 'kestro fleet --help' for the verbs.\n");
  return ExitUsage;
}
