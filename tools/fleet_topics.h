// The topics of a fleet, below the prefix (default "kestro"):
//
//   PREFIX/device/ID/request     requests to one device (the device reads)
//   PREFIX/group/GROUP/request   requests to every device of a group (the device reads)
//   PREFIX/device/ID/answer      the device's answers (the device writes)
//   PREFIX/device/ID/state       its settings without secrets, retained (the device writes)
//   PREFIX/device/ID/status      online or offline and its version, retained (the device writes)
//
// A request is a provisioning document with the MQTT 5 user properties
// "action" (Get or Set) and "request-id"; its answer carries the request's
// correlation data, the user properties "request-id", "result"
// ("0x%08X") and "device", and the answer document.
#pragma once

#include <string>

std::string DeviceRequestTopic(const std::string& prefix, const std::string& device);
std::string GroupRequestTopic(const std::string& prefix, const std::string& group);
std::string DeviceAnswerTopic(const std::string& prefix, const std::string& device);
std::string DeviceStateTopic(const std::string& prefix, const std::string& device);
std::string DeviceStatusTopic(const std::string& prefix, const std::string& device);
// PREFIX/device/+/WHAT, for the administrator's subscriptions.
std::string EveryDeviceTopic(const std::string& prefix, const char* what);
// The device id in PREFIX/device/ID/WHAT; empty when topic is not one.
std::string DeviceOfTopic(const std::string& prefix, const std::string& topic, const char* what);
