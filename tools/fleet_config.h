// The settings of a fleet link: the agent's /etc/kestro/agent.conf (or a
// user's $XDG_CONFIG_HOME/kestro/agent.conf), and the administrator's
// fleet.conf beside it, both "key = value" lines. The file may hold a
// password, so it is read only when it is a regular file of mode 0600 (or
// stricter) owned by root or by the user who runs the program.
#pragma once

#include <string>
#include <vector>

struct BrokerAddress {
  bool tls = true;  // mqtts://
  std::string host;
  int port = 8883;
};

struct FleetConfig {
  std::string file;  // where it was read from; empty when none was
  std::string broker;
  BrokerAddress address;
  std::string deviceId;  // empty: derived from the machine id (DeviceIdFromMachine)
  std::vector<std::string> groups;
  std::string topicPrefix = "kestro";
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string username;
  std::string password;
  // Plain mqtt:// is taken only with this set, and only to a broker on this
  // machine's loopback.
  bool insecure = false;
  std::string answersFile;  // the agent's record of applied requests
};

// The agent's file: /etc/kestro/agent.conf when run as root, else
// $XDG_CONFIG_HOME/kestro/agent.conf (~/.config/...). KESTRO_AGENT_CONFIG
// names another.
std::string DefaultAgentConfigPath();
// The administrator's: $XDG_CONFIG_HOME/kestro/fleet.conf;
// KESTRO_FLEET_CONFIG names another.
std::string DefaultAdminConfigPath();

// Reads and checks path. False with "FILE:LINE:COLUMN: message" (or
// "FILE: message" for the file as a whole) in *error. A missing file is
// no error when mayBeMissing; the defaults then stand.
bool ReadFleetConfig(const std::string& path, bool mayBeMissing, FleetConfig* config,
                     std::string* error);
// Checks what the keys say together (an address, TLS or an allowed plain
// link, a certificate with its key); also after options changed them.
bool CheckFleetConfig(FleetConfig* config, std::string* error);

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (HOST may be [IPv6]).
bool ParseBrokerUrl(const std::string& url, BrokerAddress* address, std::string* error);
bool IsLoopbackHost(const std::string& host);
// A device id, group or prefix part: printable ASCII without "/", "+",
// "#" or blanks, at most 64 bytes.
bool IsTopicWord(const std::string& word);

// The device id of this machine: an application-specific hash of
// /etc/machine-id (HMAC-SHA256 keyed by the machine id), as 32 hexadecimal
// digits, so that the machine id itself never leaves the device.
bool DeviceIdFromMachine(std::string* id, std::string* error);
// The same for a given machine id text (32 hexadecimal digits).
bool DeviceIdFromMachineId(const std::string& machineId, std::string* id);
