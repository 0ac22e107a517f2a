// One MQTT 5 connection to the fleet's broker, on libmosquitto: TLS with the
// broker's certificate checked (the system's CAs, or ca-file), a client
// certificate or user name and password, QoS 1 throughout. The link runs in
// the caller's thread: Pump reads and writes for a while and keeps what
// arrived in received, for the caller to take.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/fleet_config.h"

struct mosquitto;

struct FleetMessage {
  std::string topic;
  std::string payload;
  std::string correlation;  // MQTT 5 correlation data, as bytes
  std::string responseTopic;
  bool hasResponseTopic = false;
  bool retained = false;
  std::vector<std::pair<std::string, std::string>> properties;  // user properties

  // The value of the user property name, or null.
  const std::string* Property(const char* name) const;
};

// A message to publish, with its MQTT 5 properties.
struct FleetOutgoing {
  std::string topic;
  std::string payload;
  bool retain = false;
  std::string correlation;
  std::string responseTopic;
  std::vector<std::pair<std::string, std::string>> properties;
};

enum FleetLinkState { LinkClosed, LinkConnecting, LinkConnected, LinkLost };

struct FleetLink {
  mosquitto* client = nullptr;
  FleetLinkState state = LinkClosed;
  bool sessionPresent = false;
  int refusal = 0;                 // the broker's CONNACK reason when it refused us
  std::vector<FleetMessage> received;
  std::set<int> unacknowledged;    // ids of QoS 1 publishes without their PUBACK yet
  int connections = 0;             // how many CONNACKs of success so far

  FleetLink() = default;
  FleetLink(const FleetLink&) = delete;
  FleetLink& operator=(const FleetLink&) = delete;
  ~FleetLink() { Close(); }

  // Makes the client and connects, waiting up to timeoutMs for the broker's
  // CONNACK. A persistent session (the agent's) lives on at the broker for a
  // week while the client is away, with its subscriptions and the QoS 1
  // messages sent to them; will, when given, is published retained by the
  // broker when the link breaks without a DISCONNECT. False with a message.
  bool Open(const FleetConfig& config, const std::string& clientId, bool persistentSession,
            const FleetOutgoing* will, int timeoutMs, std::string* error);
  // Connects again after a lost link, waiting as Open does.
  bool Reconnect(int timeoutMs, std::string* error);
  // Runs the network for up to milliseconds; false when the link is lost.
  bool Pump(int milliseconds);
  bool Subscribe(const std::string& filter, std::string* error);
  // QoS 1; the message stays in the client until the broker acknowledges
  // it, also across a reconnect.
  bool Publish(const FleetOutgoing& message, std::string* error);
  // Pumps until every publish is acknowledged or timeoutMs passed.
  bool Flush(int timeoutMs);
  // DISCONNECT (the broker then publishes no will), and the client freed.
  void Close();
};

// Why the broker refused a CONNECT, in words.
std::string RefusalText(int reason);
