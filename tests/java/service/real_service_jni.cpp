// The native half of the Java end-to-end tests' RealService: the store's
// path and the messages of the real libqxapi.so.
#include <jni.h>
#include <stdlib.h>

#include <string>

#include "platform/qxapi.h"

extern "C" {

JNIEXPORT void JNICALL Java_com_tavrel_devicemanagement_orvex_RealService_useStore(JNIEnv* env, jclass,
                                                                                  jstring path) {
  const char* text = env->GetStringUTFChars(path, nullptr);
  if (text == nullptr) return;
  unsetenv("KESTRO_STORE");  // it would come first
  setenv("QXAPI_STORE", text, 1);
  env->ReleaseStringUTFChars(path, text);
}

JNIEXPORT jstring JNICALL Java_com_tavrel_devicemanagement_orvex_RealService_resultMessage(JNIEnv* env, jclass,
                                                                                          jint code) {
  return env->NewStringUTF(QX_GetResultMessage(static_cast<uint32_t>(code)));
}

}  // extern "C"
