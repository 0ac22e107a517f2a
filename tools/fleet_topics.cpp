// The fleet's topic names, in one place, so that the agent, kestro fleet,
// docs/fleet.md and the example ACL say the same.
#include "tools/fleet_topics.h"

std::string DeviceRequestTopic(const std::string& prefix, const std::string& device) {
  return prefix + "/device/" + device + "/request";
}

std::string GroupRequestTopic(const std::string& prefix, const std::string& group) {
  return prefix + "/group/" + group + "/request";
}

std::string DeviceAnswerTopic(const std::string& prefix, const std::string& device) {
  return prefix + "/device/" + device + "/answer";
}

std::string DeviceStateTopic(const std::string& prefix, const std::string& device) {
  return prefix + "/device/" + device + "/state";
}

std::string DeviceStatusTopic(const std::string& prefix, const std::string& device) {
  return prefix + "/device/" + device + "/status";
}

// "+" is the MQTT wildcard for exactly one level, so the filter matches one id per topic, the
// shape DeviceOfTopic takes apart again.
std::string EveryDeviceTopic(const std::string& prefix, const char* what) {
  return prefix + "/device/+/" + what;
}

std::string DeviceOfTopic(const std::string& prefix, const std::string& topic, const char* what) {
  std::string head = prefix + "/device/";
  std::string tail = std::string("/") + what;
  // The length test has to come first: for a topic shorter than tail, the subtraction in the last
  // compare would wrap around. Equal lengths are refused too, since they leave no room for an id.
  if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
    return std::string();
  std::string device = topic.substr(head.size(), topic.size() - head.size() - tail.size());
  // With prefix "kestro" and what "state", "kestro/device/cam7/state" gives "cam7", while
  // "kestro/device/a/b/state" leaves "a/b" and is refused.
  return device.find('/') == std::string::npos ? device : std::string();
}
