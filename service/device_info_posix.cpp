// DeviceInfo on POSIX hosts: uname, sysconf and the monotonic clock since
// boot. Every value is read at the moment of the request.
#include "service/device_info.h"

#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {
constexpr char kLibraryVersion[] = "1.0.0";
}  // namespace

std::vector<DeviceInfoSetting> ReadDeviceInfo() {
  struct utsname host {};
  bool named = uname(&host) == 0;
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  unsigned long long memory =
      pages > 0 && pageSize > 0
          ? static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize)
          : 0;
  struct timespec sinceBoot {};
  clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
  return {
      {"OSName", "string", named ? host.sysname : ""},
      {"OSVersion", "string", named ? host.release : ""},
      {"HostName", "string", named ? host.nodename : ""},
      {"ProcessorCount", "integer", std::to_string(processors > 0 ? processors : 0)},
      {"TotalMemory", "integer", std::to_string(memory)},
      {"Uptime", "integer", std::to_string(static_cast<long long>(sinceBoot.tv_sec))},
      {"LibraryVersion", "string", kLibraryVersion},
  };
}
