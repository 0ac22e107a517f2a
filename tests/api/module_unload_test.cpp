// Loading and unloading the module: it opens nothing by itself, and a session
// still open when the module is unloaded is closed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "api/kestro_api.h"
#include "tests/api/fake_qxapi.h"

namespace {

TEST(ModuleUnload, ClosesTheOpenSession) {
  FakeQxReset();
  void* module = dlopen(KESTRO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_TRUE(FakeQxCalls().empty()) << "loading alone calls the library";

  auto get = reinterpret_cast<ResultCode (*)(const char*, char*, uint32_t*, uint32_t)>(
      dlsym(module, "KestroGetA"));
  ASSERT_NE(get, nullptr) << dlerror();
  char answer[32];
  uint32_t length = sizeof answer;
  ASSERT_EQ(get("<Get/>", answer, &length, 0), 0u);
  ASSERT_EQ(FakeQxOpenSessions(), 1u);

  ASSERT_EQ(dlclose(module), 0) << dlerror();
  EXPECT_EQ(FakeQxCount(FakeQxDisconnect), 1u);
  EXPECT_EQ(FakeQxOpenSessions(), 0u);
  EXPECT_EQ(FakeQxMisuses(), 0u);
}

TEST(ModuleUnload, WithoutASessionCallsNothing) {
  FakeQxReset();
  void* module = dlopen(KESTRO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  ASSERT_EQ(dlclose(module), 0) << dlerror();
  EXPECT_TRUE(FakeQxCalls().empty());
}

}  // namespace
