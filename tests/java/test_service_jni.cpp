// The native half of the Java tests' TestService: the recording stand-in for
// the management library, and the native heap in use, for code running in a
// virtual machine. It shares the one stand-in that libkestroapi.so calls,
// since both need the same libqxapi.so.
#include <jni.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/kestro_api.h"
#include "tests/api/fake_qxapi.h"

// Present when the process runs under AddressSanitizer, whose allocator
// glibc's statistics do not see.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

std::string ToBytes(JNIEnv* env, jbyteArray bytes) {
  std::string text(size_t(env->GetArrayLength(bytes)), '\0');
  env->GetByteArrayRegion(bytes, 0, jsize(text.size()), reinterpret_cast<jbyte*>(&text[0]));
  return text;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_tavrel_devicemanagement_orvex_TestService_reset(JNIEnv*, jclass) {
  // The module's session goes first, so that it never holds a handle the
  // stand-in has forgotten.
  Uninit();
  FakeQxReset();
  FakeQxSetAnswer("", 0);
}

JNIEXPORT void JNICALL Java_com_tavrel_devicemanagement_orvex_TestService_answerWith(
    JNIEnv* env, jclass, jbyteArray answer) {
  FakeQxSetAnswer(ToBytes(env, answer).c_str(), 0);
}

JNIEXPORT void JNICALL Java_com_tavrel_devicemanagement_orvex_TestService_failConnects(
    JNIEnv*, jclass, jint count, jint code) {
  FakeQxFailConnects(uint32_t(count), uint32_t(code), false);
}

JNIEXPORT jbyteArray JNICALL Java_com_tavrel_devicemanagement_orvex_TestService_lastRequest(
    JNIEnv* env, jclass) {
  std::string request;
  for (const FakeQxCall& call : FakeQxCalls()) {
    if (call.function == FakeQxDoAction) request = call.text2;
    if (call.function == FakeQxDoConfigFromFile) request = call.text1;
  }
  jbyteArray bytes = env->NewByteArray(jsize(request.size()));
  if (bytes == nullptr) return nullptr;
  env->SetByteArrayRegion(bytes, 0, jsize(request.size()),
                          reinterpret_cast<const jbyte*>(request.data()));
  return bytes;
}

JNIEXPORT jint JNICALL Java_com_tavrel_devicemanagement_orvex_TestService_requestCalls(JNIEnv*,
                                                                                       jclass) {
  return jint(FakeQxCount(FakeQxDoAction) + FakeQxCount(FakeQxDoConfigFromFile));
}

JNIEXPORT jint JNICALL Java_com_tavrel_devicemanagement_orvex_TestService_misuses(JNIEnv*, jclass) {
  return jint(FakeQxMisuses());
}

JNIEXPORT jlong JNICALL Java_com_tavrel_devicemanagement_orvex_TestService_heapInUse(JNIEnv*,
                                                                                    jclass) {
  if (__sanitizer_get_current_allocated_bytes != nullptr)
    return jlong(__sanitizer_get_current_allocated_bytes());
  struct mallinfo2 info = mallinfo2();
  return jlong(info.uordblks + info.hblkhd);
}

}  // extern "C"
