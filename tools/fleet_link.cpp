// The MQTT 5 link of kestro fleet and of the agent, on libmosquitto. The
// client is driven by mosquitto_loop from the caller's own thread, so the
// callbacks below only note what happened (state, acknowledgements, copies
// of messages) and the caller acts on it between pumps.
//
// The broker's certificate is always checked, against ca-file or the
// system's CAs, host name included; there is no switch that turns this off.
// Plain mqtt:// is reached only on loopback with insecure = yes, which
// CheckFleetConfig enforces before a link is opened.
#include "tools/fleet_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tools/fleet_libraries.h"

namespace {

// The object is the FleetLink that Open passed to mosquitto_new. The client keeps that address, so
// a link must stay where it is while it has a client; its deleted copy operations help to keep it
// there.
FleetLink* LinkOf(void* object) { return static_cast<FleetLink*>(object); }

// Runs inside mosquitto_loop when the CONNACK arrives, and ends the wait in WaitForConnack by
// moving state away from LinkConnecting. A refusal keeps its reason for RefusalText.
void OnConnect(mosquitto*, void* object, int reason, int flags, const mosquitto_property*) {
  FleetLink* link = LinkOf(object);
  if (reason == 0) {
    link->state = LinkConnected;
    // Bit 0 of the CONNACK flags says that the broker still had this client's session.
    link->sessionPresent = (flags & 1) != 0;
    ++link->connections;
  } else {
    link->state = LinkLost;
    link->refusal = reason;
  }
}

void OnDisconnect(mosquitto*, void* object, int, const mosquitto_property*) {
  FleetLink* link = LinkOf(object);
  // Close sets LinkClosed before it disconnects, so a wanted end is not mistaken for a lost link.
  if (link->state != LinkClosed) link->state = LinkLost;
}

void OnPublish(mosquitto*, void* object, int mid, int, const mosquitto_property*) {
  // Erasing an id that is not in the set does nothing, so a repeated notice is harmless.
  LinkOf(object)->unacknowledged.erase(mid);
}

// Copies everything out, because the message and its properties belong to the library and are gone
// after the callback. The copy waits in received until the caller takes it.
void OnMessage(mosquitto*, void* object, const mosquitto_message* message,
               const mosquitto_property* properties) {
  FleetMessage copy;
  copy.topic = message->topic != nullptr ? message->topic : "";
  if (message->payload != nullptr && message->payloadlen > 0)
    copy.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  copy.retained = message->retain;
  void* data = nullptr;
  uint16_t length = 0;
  // The read functions allocate what they return, so each value is freed here after copying. The
  // length is used for the copy because correlation data may contain zero bytes.
  if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &length, false) != nullptr) {
    if (data != nullptr) copy.correlation.assign(static_cast<const char*>(data), length);
    free(data);
  }
  char* text = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &text, false) != nullptr) {
    // Set apart from the text, so that an empty response topic can be told from none.
    copy.hasResponseTopic = true;
    if (text != nullptr) copy.responseTopic = text;
    free(text);
  }
  char* name = nullptr;
  char* value = nullptr;
  bool skipFirst = false;
  const mosquitto_property* at = properties;
  // Each read returns the property it found, and the next search starts at that one. Without
  // skipFirst the same pair would be found for ever; on the first round it must be false, or a
  // pair at the head of the list would be missed.
  while ((at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &name, &value, skipFirst)) != nullptr) {
    copy.properties.emplace_back(name != nullptr ? name : "", value != nullptr ? value : "");
    free(name);
    free(value);
    name = value = nullptr;
    skipFirst = true;
  }
  LinkOf(object)->received.push_back(std::move(copy));
}

// The properties of an outgoing message; null when there are none.
mosquitto_property* PropertiesOf(const FleetOutgoing& message) {
  // The first add allocates the list and sets this pointer. The caller owns the result: Publish
  // frees it after the call, while Open gives it up to the client once the will is accepted.
  mosquitto_property* properties = nullptr;
  if (!message.correlation.empty())
    mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, message.correlation.data(),
                                  static_cast<uint16_t>(message.correlation.size()));
  if (!message.responseTopic.empty())
    mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, message.responseTopic.c_str());
  for (const auto& pair : message.properties)
    mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, pair.first.c_str(),
                                       pair.second.c_str());
  return properties;
}

// The steady clock does not jump when the system time is set, so deadlines hold. The values only
// mean something compared with each other.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Drives the client until OnConnect or OnDisconnect changes state, or time runs out. Callers must
// first set LinkConnecting, zero refusal and clear error, since the outcome is read from all
// three. It waits in slices of up to 100 ms, so it can overrun: with 250 ms, slices may start at
// 0, 100 and 200 and end at 300.
bool WaitForConnack(FleetLink* link, int timeoutMs, std::string* error) {
  int64_t deadline = NowMs() + timeoutMs;
  while (link->state == LinkConnecting && NowMs() < deadline) {
    int rc = mosquitto_loop(link->client, 100, 1);
    // If a callback has already changed state during this pass, the code below explains the
    // outcome better than the loop's error, for instance with the broker's refusal.
    if (rc != MOSQ_ERR_SUCCESS && link->state == LinkConnecting) {
      link->state = LinkLost;
      *error = std::string("the connection to the broker broke: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  if (link->state == LinkConnected) return true;
  if (link->refusal != 0) {
    *error = RefusalText(link->refusal);
  } else if (link->state == LinkConnecting) {
    // Marks the attempt as over, so that Pump and Flush do not go on with a connection that never
    // completed.
    link->state = LinkLost;
    *error = "the broker did not answer the connection within " + std::to_string(timeoutMs / 1000) + " s";
  } else if (error->empty()) {
    *error = "the broker closed the connection";
  }
  return false;
}

// Initialises the library once per process and keeps the answer, so after a failure every later
// Open fails in the same way.
bool LibraryReady() {
  static const bool ready = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
  return ready;
}

}  // namespace

// With duplicate names the first one wins. The pointer leads into this message and lasts only as
// long as its properties are unchanged.
const std::string* FleetMessage::Property(const char* name) const {
  for (const auto& pair : properties)
    if (pair.first == name) return &pair.second;
  return nullptr;
}

std::string RefusalText(int reason) {
  // A broker of MQTT 3.1.1 answers a version 5 CONNECT with its own code 1.
  if (reason == 1 || reason == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION)
    return "the broker does not speak MQTT 5, which the fleet's requests and answers need "
           "(correlation data, response topics); use a broker of MQTT 5";
  // 4 and 5 are the MQTT 3.1.1 codes for bad credentials and for not authorised; the named
  // constants are their version 5 counterparts.
  if (reason == 4 || reason == 5 || reason == MQTT_RC_BAD_USERNAME_OR_PASSWORD ||
      reason == MQTT_RC_NOT_AUTHORIZED)
    return std::string("the broker refused our credentials: ") + mosquitto_reason_string(reason);
  return std::string("the broker refused the connection: ") + mosquitto_reason_string(reason);
}

bool FleetLink::Open(const FleetConfig& config, const std::string& clientId, bool persistentSession,
                     const FleetOutgoing* will, int timeoutMs, std::string* error) {
  // Frees the client of an earlier Open, so a link can be opened again.
  Close();
  if (!LibraryReady()) {
    const char* problem = FleetLibrariesProblem();
    *error = problem != nullptr ? std::string("cannot load the MQTT library: ") + problem
                                : std::string("libmosquitto cannot be initialised");
    return false;
  }
  // The third argument comes back as the object of each callback. The second is the clean-session
  // flag, hence the negation.
  client = mosquitto_new(clientId.c_str(), !persistentSession, this);
  if (client == nullptr) {
    *error = "cannot make an MQTT client (out of memory?)";
    return false;
  }
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // Requests and answers are small packets that wait for each other:
  // Nagle's delay would hold each one back for the peer's delayed ACK.
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  // Set before connecting: without OnConnect in place, WaitForConnack would never see the CONNACK.
  mosquitto_connect_v5_callback_set(client, OnConnect);
  mosquitto_disconnect_v5_callback_set(client, OnDisconnect);
  mosquitto_publish_v5_callback_set(client, OnPublish);
  mosquitto_message_v5_callback_set(client, OnMessage);
  int rc = MOSQ_ERR_SUCCESS;
  if (config.address.tls) {
    // mosquitto_tls_set needs a CA file or a CA directory, so without a ca-file the system's
    // directory is passed along with this option.
    if (config.caFile.empty()) mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    rc = mosquitto_tls_set(client, config.caFile.empty() ? nullptr : config.caFile.c_str(),
                           config.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                           config.certFile.empty() ? nullptr : config.certFile.c_str(),
                           config.keyFile.empty() ? nullptr : config.keyFile.c_str(), nullptr);
    // 1 demands that the broker's certificate is verified; the nulls keep the library's default
    // TLS version and ciphers.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(client, 1, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = std::string("TLS: ") + mosquitto_strerror(rc) + " (ca-file \"" + config.caFile +
               "\", cert \"" + config.certFile + "\", key \"" + config.keyFile + "\")";
      // The failure returns from here on leave the client in place; the next Open, Close or the
      // destructor frees it.
      return false;
    }
  }
  // Without a user name the password is not used either; an empty password is passed as null,
  // meaning none.
  if (!config.username.empty()) {
    rc = mosquitto_username_pw_set(client, config.username.c_str(),
                                   config.password.empty() ? nullptr : config.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = std::string("credentials: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  // The will travels in the CONNECT packet, so it must be set before connecting.
  if (will != nullptr) {
    mosquitto_property* properties = PropertiesOf(*will);
    rc = mosquitto_will_set_v5(client, will->topic.c_str(), static_cast<int>(will->payload.size()),
                               will->payload.data(), 1, will->retain, properties);
    if (rc != MOSQ_ERR_SUCCESS) {
      // Only on failure is the list still ours; on success the client has taken it over and frees
      // it itself.
      mosquitto_property_free_all(&properties);
      *error = std::string("last will: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  mosquitto_property* connectProperties = nullptr;
  // In MQTT 5 a session without an expiry interval ends with its connection, so clearing the
  // clean-session flag is not enough. The value is in seconds: 7 * 24 * 3600 = 604800.
  if (persistentSession)
    mosquitto_property_add_int32(&connectProperties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 7 * 24 * 3600);
  state = LinkConnecting;
  refusal = 0;
  error->clear();
  rc = mosquitto_connect_bind_v5(client, config.address.host.c_str(), config.address.port, 30, nullptr,
                                 connectProperties);
  mosquitto_property_free_all(&connectProperties);
  if (rc != MOSQ_ERR_SUCCESS) {
    state = LinkLost;
    *error = std::string("cannot connect to ") + config.broker + ": " +
             (rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
    if (rc == MOSQ_ERR_TLS) *error += " (the broker's certificate was not accepted, or ours was refused)";
    return false;
  }
  // After a refusal or a timeout the client stays, so Reconnect can try again with the same
  // settings.
  if (!WaitForConnack(this, timeoutMs, error)) {
    *error = config.broker + ": " + *error;
    return false;
  }
  return true;
}

// Reuses the client with its callbacks, credentials and queued messages, so unacknowledged is kept
// too. It does not subscribe again; sessionPresent tells the caller whether the broker kept the
// session. Without a client it returns false and leaves error untouched.
bool FleetLink::Reconnect(int timeoutMs, std::string* error) {
  if (client == nullptr) return false;
  state = LinkConnecting;
  refusal = 0;
  error->clear();
  int rc = mosquitto_reconnect(client);
  if (rc != MOSQ_ERR_SUCCESS) {
    state = LinkLost;
    *error = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
    return false;
  }
  return WaitForConnack(this, timeoutMs, error);
}

// Makes at least one pass, even for 0 ms. The result speaks of the link only: a message can arrive
// in the pass that loses it, so received is worth checking after false as well.
bool FleetLink::Pump(int milliseconds) {
  if (client == nullptr || state != LinkConnected) return false;
  int64_t deadline = NowMs() + milliseconds;
  do {
    int64_t left = deadline - NowMs();
    // Pump(250) waits at most about 100, 100 and 50 ms. The floor of 0 matters because
    // mosquitto_loop takes a negative timeout as its default of one second.
    int rc = mosquitto_loop(client, static_cast<int>(left > 0 ? (left < 100 ? left : 100) : 0), 1);
    if (rc != MOSQ_ERR_SUCCESS) state = LinkLost;
    // Returns early so that a message is handled at once. Messages left in received cut each later
    // Pump to a single pass.
    if (!received.empty()) break;
  } while (state == LinkConnected && NowMs() < deadline);
  return state == LinkConnected;
}

// Asks for QoS 1. True means that the client accepted the request; the broker's answer is not
// awaited.
bool FleetLink::Subscribe(const std::string& filter, std::string* error) {
  int rc = mosquitto_subscribe_v5(client, nullptr, filter.c_str(), 1, 0, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "cannot subscribe to " + filter + ": " + mosquitto_strerror(rc);
    return false;
  }
  return true;
}

bool FleetLink::Publish(const FleetOutgoing& message, std::string* error) {
  mosquitto_property* properties = PropertiesOf(message);
  int mid = 0;
  int rc = mosquitto_publish_v5(client, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                message.payload.data(), 1, message.retain, properties);
  mosquitto_property_free_all(&properties);
  // A publish while the link is down is kept by the client and sent on the
  // next connection.
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    *error = "cannot publish to " + message.topic + ": " + mosquitto_strerror(rc);
    return false;
  }
  // Inserting after the publish is early enough, since the PUBACK is only read in a later
  // mosquitto_loop on this same thread.
  unacknowledged.insert(mid);
  return true;
}

// True at once when nothing is outstanding, even on a lost link. If the link breaks, the remaining
// ids stay in the set for a Flush after Reconnect.
bool FleetLink::Flush(int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  while (!unacknowledged.empty() && state == LinkConnected && NowMs() < deadline)
    if (mosquitto_loop(client, 50, 1) != MOSQ_ERR_SUCCESS) state = LinkLost;
  return unacknowledged.empty();
}

void FleetLink::Close() {
  if (client == nullptr) return;
  if (state == LinkConnected) {
    // Must come before the disconnect, whose callback would otherwise set LinkLost.
    state = LinkClosed;
    mosquitto_disconnect_v5(client, 0, nullptr);
    // One short pass gives the DISCONNECT a chance to leave before the client is destroyed.
    mosquitto_loop(client, 50, 1);
  }
  state = LinkClosed;
  mosquitto_destroy(client);
  // Makes a second Close, such as the destructor's, do nothing. Messages already in received
  // remain readable.
  client = nullptr;
}
