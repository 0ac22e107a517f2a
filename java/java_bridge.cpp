// Java native methods of com.tavrel.devicemanagement.orvex.KestroApi: Java
// strings become zero-terminated wide texts (JavaStringChars), the wide entry
// points do the work with a 1024-character answer buffer and at most one
// retry at the size they report, and the answer lands in element 0 of the
// caller's array. Bad arguments raise Java exceptions; nothing else here
// throws, and no C++ exception is used.
#include <jni.h>

#include <cstdint>
#include <cstring>

#include "api/kestro_api.h"
#include "platform/memory.h"

namespace {

// A Java string's characters as a zero-terminated wide text for one call.
struct JavaStringChars {
  JNIEnv* env;
  jstring string;
  const jchar* chars;
  jint length;
  KestroWideChar* copy;

  JavaStringChars(JNIEnv* env, jstring string);
  ~JavaStringChars();
  JavaStringChars(const JavaStringChars&) = delete;
  JavaStringChars& operator=(const JavaStringChars&) = delete;

  // Null when the string was null or its characters could not be copied.
  const KestroWideChar* GetCopy() const { return copy; }
};

static_assert(sizeof(jchar) == sizeof(KestroWideChar), "Java characters are UTF-16 units");

JavaStringChars::JavaStringChars(JNIEnv* env, jstring string)
    : env(env), string(string), chars(nullptr), length(-1), copy(nullptr) {
  if (env == nullptr || string == nullptr) return;
  chars = env->GetStringChars(string, nullptr);
  if (chars == nullptr) return;
  length = env->GetStringLength(string);
  copy = MemoryNewArray<KestroWideChar>(size_t(length) + 1);
  if (copy == nullptr) return;
  if (length > 0) memcpy(copy, chars, size_t(length) * sizeof(KestroWideChar));
  copy[length] = 0;
}

JavaStringChars::~JavaStringChars() {
  MemoryFree(copy);
  if (env != nullptr && string != nullptr && chars != nullptr)
    env->ReleaseStringChars(string, chars);
}

struct JavaExceptionRow {
  int kind;
  const char* className;
};

// Searched in order; the last row (kind 0) answers every kind not listed.
constexpr JavaExceptionRow JavaExceptionTable[] = {
    {1, "java/lang/OutOfMemoryError"},
    {2, "java/io/IOException"},
    {3, "java/lang/RuntimeException"},
    {4, "java/lang/IndexOutOfBoundsException"},
    {5, "java/lang/ArithmeticException"},
    {6, "java/lang/IllegalArgumentException"},
    {7, "java/lang/NullPointerException"},
    {8, "java/lang/UnknownError"},
    {0, "java/lang/UnknownError"},
};

constexpr int JavaOutOfMemory = 1;
constexpr int JavaIndexOutOfBounds = 4;
constexpr int JavaNullPointer = 7;

void ThrowJavaException(JNIEnv* env, int kind, const char* message) {
  const JavaExceptionRow* row = JavaExceptionTable;
  while (row->kind != 0 && row->kind != kind) ++row;
  env->ExceptionClear();
  jclass cls = env->FindClass(row->className);
  if (cls != nullptr) {
    env->ThrowNew(cls, message);
    env->DeleteLocalRef(cls);
  }
}

constexpr uint32_t FirstAnswerCapacity = 1024;

using OneTextCall = ResultCode(KESTRO_CALL*)(const KestroWideChar*, KestroWideChar*, uint32_t*,
                                             uint32_t);

// One wide request: Get or Set when `oneText` is set, ConfigFromFile otherwise.
struct WideRequest {
  OneTextCall oneText;
  const KestroWideChar* text1;
  const KestroWideChar* text2;
  uint32_t actionArgument;

  ResultCode Run(KestroWideChar* buffer, uint32_t* capacity) const {
    if (oneText != nullptr) return oneText(text1, buffer, capacity, actionArgument);
    return KestroConfigFromFileW(text1, text2, buffer, capacity, actionArgument);
  }
};

// Runs the request with the first buffer and, when the answer did not fit,
// once more with a buffer of the size reported; stores what the last attempt
// left in the buffer in answer[0]. A buffer that cannot be allocated raises
// OutOfMemoryError and stores nothing.
jint RunAndStore(JNIEnv* env, const WideRequest& request, jobjectArray answer) {
  uint32_t capacity = FirstAnswerCapacity;
  KestroWideChar* buffer = static_cast<KestroWideChar*>(MemoryAllocateZeroed(capacity, sizeof(KestroWideChar)));
  if (buffer == nullptr) {
    ThrowJavaException(env, JavaOutOfMemory, "answer buffer allocation failed");
    return -1;
  }
  ResultCode result = request.Run(buffer, &capacity);
  if (result == ResultBufferTooSmall) {
    MemoryFree(buffer);
    buffer = static_cast<KestroWideChar*>(MemoryAllocateZeroed(capacity, sizeof(KestroWideChar)));
    if (buffer == nullptr) {
      ThrowJavaException(env, JavaOutOfMemory, "answer buffer allocation failed");
      return -1;
    }
    result = request.Run(buffer, &capacity);
  }
  // A string whose characters the virtual machine could not hand out leaves
  // its own exception pending; no further JNI call may be made then.
  if (env->ExceptionCheck()) {
    MemoryFree(buffer);
    return -1;
  }
  jsize length = 0;
  while (uint32_t(length) < capacity && buffer[length] != 0) ++length;
  jstring text = env->NewString(reinterpret_cast<const jchar*>(buffer), length);
  MemoryFree(buffer);
  if (text == nullptr) return -1;
  env->SetObjectArrayElement(answer, 0, text);
  env->DeleteLocalRef(text);
  return jint(result);
}

// The checks every native method makes before it looks at its texts; false
// when an exception has been raised.
bool AnswerArrayUsable(JNIEnv* env, jobjectArray answer) {
  if (answer == nullptr) {
    ThrowJavaException(env, JavaNullPointer, "array null");
    return false;
  }
  if (env->GetArrayLength(answer) == 0) {
    ThrowJavaException(env, JavaIndexOutOfBounds, "Array must contain at least 1 element");
    return false;
  }
  return true;
}

jint OneTextRequest(JNIEnv* env, OneTextCall call, jstring request, jobjectArray answer,
                    jint actionArgument) {
  if (!AnswerArrayUsable(env, answer)) return -1;
  JavaStringChars* chars = MemoryNew<JavaStringChars>(env, request);
  if (chars == nullptr) {
    ThrowJavaException(env, JavaNullPointer, "string convert failed");
    return -1;
  }
  WideRequest wide = {call, chars->GetCopy(), nullptr, uint32_t(actionArgument)};
  jint result = RunAndStore(env, wide, answer);
  MemoryDelete(chars);
  return result;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroGet(
    JNIEnv* env, jclass, jstring request, jobjectArray answer, jint actionArgument) {
  return OneTextRequest(env, KestroGetW, request, answer, actionArgument);
}

JNIEXPORT jint JNICALL Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroSet(
    JNIEnv* env, jclass, jstring request, jobjectArray answer, jint actionArgument) {
  return OneTextRequest(env, KestroSetW, request, answer, actionArgument);
}

JNIEXPORT jint JNICALL Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroConfigFromFile(
    JNIEnv* env, jclass, jstring configText1, jstring configText2, jobjectArray answer,
    jint actionArgument) {
  if (!AnswerArrayUsable(env, answer)) return -1;
  JavaStringChars* chars1 = MemoryNew<JavaStringChars>(env, configText1);
  if (chars1 == nullptr) {
    ThrowJavaException(env, JavaNullPointer, "string convert failed");
    return -1;
  }
  JavaStringChars* chars2 = MemoryNew<JavaStringChars>(env, configText2);
  if (chars2 == nullptr) {
    MemoryDelete(chars1);
    ThrowJavaException(env, JavaNullPointer, "string convert failed");
    return -1;
  }
  WideRequest wide = {nullptr, chars1->GetCopy(), chars2->GetCopy(), uint32_t(actionArgument)};
  jint result = RunAndStore(env, wide, answer);
  MemoryDelete(chars2);
  MemoryDelete(chars1);
  return result;
}

}  // extern "C"
