// DeviceInfo: the read-only characteristic that is answered live from the
// host, never stored. One setting a row; the values are read when asked.
#pragma once

#include <string>
#include <vector>

// Type of the top-level characteristic that is answered live.
constexpr char kDeviceInfoType[] = "DeviceInfo";

struct DeviceInfoSetting {
  const char* name;
  const char* datatype;
  std::string value;
};

// The host's facts now: operating system name and version, host name,
// processor count, total memory in bytes, uptime in seconds and the
// library's version, in that order.
std::vector<DeviceInfoSetting> ReadDeviceInfo();
