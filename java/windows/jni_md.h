/* The machine-dependent part of jni.h for Windows, for building the native
 * methods against a JDK's platform-neutral jni.h where no Windows JDK is at
 * hand. The types are those of a Windows JDK; JNICALL is __stdcall as there.
 * JNIEXPORT is empty because KestroApi.dll takes its export list from its
 * module-definition file alone, which keeps the names undecorated on 32-bit
 * x86 too. */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif /* !_JAVASOFT_JNI_MD_H_ */
