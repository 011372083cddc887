/* jni_md.h: the machine-dependent part of the JNI headers for 32-bit Windows,
 * for the Windows cross build of the Java binding (the build machine's JDK
 * carries only its own). Native methods use the stdcall convention there and
 * jint is a long. The functions are not marked for export: lorvi_java.def
 * exports them under the decorated names the virtual machine looks up. */
#ifndef LORVI_WIN32_JNI_MD_H
#define LORVI_WIN32_JNI_MD_H

#define JNIEXPORT
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
