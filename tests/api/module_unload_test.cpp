// Loading and unloading the module: it opens nothing by itself, and a session
// still open when the module is unloaded is closed.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

#include "api/kestro_api.h"
#include "tests/api/fake_qxapi.h"

namespace {

// The system's loader calls, and what it says when one fails.
#ifdef _WIN32
// The build puts a copy of the module beside this program, where the loader
// looks first.
void* OpenModule() { return LoadLibraryW(L"KestroApi.dll"); }
void* FindFunction(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
bool CloseModule(void* module) { return FreeLibrary(static_cast<HMODULE>(module)) != 0; }
std::string LoaderError() { return "error " + std::to_string(GetLastError()); }
#else
void* OpenModule() { return dlopen(KESTRO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL); }
void* FindFunction(void* module, const char* name) { return dlsym(module, name); }
bool CloseModule(void* module) { return dlclose(module) == 0; }
std::string LoaderError() { return dlerror(); }
#endif

TEST(ModuleUnload, ClosesTheOpenSession) {
  FakeQxReset();
  void* module = OpenModule();
  ASSERT_NE(module, nullptr) << LoaderError();
  EXPECT_TRUE(FakeQxCalls().empty()) << "loading alone calls the library";

  auto get = reinterpret_cast<ResultCode(KESTRO_CALL*)(const char*, char*, uint32_t*, uint32_t)>(
      FindFunction(module, "KestroGetA"));
  ASSERT_NE(get, nullptr) << LoaderError();
  char answer[32];
  uint32_t length = sizeof answer;
  ASSERT_EQ(get("<Get/>", answer, &length, 0), 0u);
  ASSERT_EQ(FakeQxOpenSessions(), 1u);

  ASSERT_TRUE(CloseModule(module)) << LoaderError();
  EXPECT_EQ(FakeQxCount(FakeQxDisconnect), 1u);
  EXPECT_EQ(FakeQxOpenSessions(), 0u);
  EXPECT_EQ(FakeQxMisuses(), 0u);
}

TEST(ModuleUnload, WithoutASessionCallsNothing) {
  FakeQxReset();
  void* module = OpenModule();
  ASSERT_NE(module, nullptr) << LoaderError();
  ASSERT_TRUE(CloseModule(module)) << LoaderError();
  EXPECT_TRUE(FakeQxCalls().empty());
}

}  // namespace
