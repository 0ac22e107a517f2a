// DeviceInfo on Windows: the system's version, computer name, processors,
// physical memory and the tick count since boot. Every value is read at the
// moment of the request.
#include "service/device_info.h"

#include <windows.h>

#include <string>

namespace {
constexpr char kLibraryVersion[] = "1.0.0";

// The version as the system reports it to a program without a manifest that
// names newer versions (so possibly older than the real one, as on any
// Windows).
std::string SystemVersion() {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExW(&version)) return "";
  return std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
         "." + std::to_string(version.dwBuildNumber);
}

std::string ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = sizeof name;
  if (!GetComputerNameA(name, &length)) return "";
  return std::string(name, length);
}
}  // namespace

std::vector<DeviceInfoSetting> ReadDeviceInfo() {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  unsigned long long totalMemory = GlobalMemoryStatusEx(&memory) ? memory.ullTotalPhys : 0;
  return {
      {"OSName", "string", "Windows"},
      {"OSVersion", "string", SystemVersion()},
      {"HostName", "string", ComputerName()},
      {"ProcessorCount", "integer", std::to_string(system.dwNumberOfProcessors)},
      {"TotalMemory", "integer", std::to_string(totalMemory)},
      {"Uptime", "integer", std::to_string(GetTickCount64() / 1000)},
      {"LibraryVersion", "string", kLibraryVersion},
  };
}
