// Who changes the store, on Windows: the token's user name, the process and
// the name of its executable. Windows has no uid; the entry says 0.
#include <windows.h>

#include <ctime>
#include <string>

#include "service/change_entry.h"

namespace kestro {
namespace detail {

void FillChangeAuthor(ChangeEntry* entry) {
  entry->time = static_cast<int64_t>(time(nullptr));
  entry->uid = 0;
  entry->pid = GetCurrentProcessId();
  char name[257] = "";
  DWORD length = sizeof name;
  entry->user = GetUserNameA(name, &length) ? name : "";
  char module[MAX_PATH] = "";
  DWORD got = GetModuleFileNameA(nullptr, module, sizeof module);
  std::string program(module, got < sizeof module ? got : 0);
  size_t slash = program.find_last_of("\\/");
  if (slash != std::string::npos) program.erase(0, slash + 1);
  if (program.size() > 4 && _stricmp(program.c_str() + program.size() - 4, ".exe") == 0)
    program.resize(program.size() - 4);
  entry->program = program;
}

}  // namespace detail
}  // namespace kestro
