// Raising Java exceptions from native methods, and the exception an error
// record becomes.
#pragma once

#include <jni.h>

#include "base/error.h"

namespace zemio {

// Exception classes the native methods raise (JNI names).
inline constexpr const char *JAVA_EXCEPTION = "java/lang/Exception";
inline constexpr const char *JAVA_OUT_OF_MEMORY = "java/lang/OutOfMemoryError";
inline constexpr const char *JAVA_ILLEGAL_ARGUMENT = "java/lang/IllegalArgumentException";
inline constexpr const char *JAVA_RUNTIME_EXCEPTION = "java/lang/RuntimeException";
inline constexpr const char *JAVA_INDEX_OUT_OF_BOUNDS = "java/lang/ArrayIndexOutOfBoundsException";
inline constexpr const char *JAVA_NO_SUCH_ELEMENT = "java/util/NoSuchElementException";
inline constexpr const char *JAVA_NULL_POINTER = "java/lang/NullPointerException";
inline constexpr const char *JAVA_VALIDATION_EXCEPTION = "com/tarvo/util/ValidationException";

// Raises `class_name` with `message` (the class name when there is none).
// An exception already pending is kept: JNI allows no second one, and the
// first says best what went wrong.  A class that cannot be found leaves
// the JVM's NoClassDefFoundError pending instead.
void raise_java(JNIEnv *env, const char *class_name, const char *message = nullptr);
// printf-style message.
void raise_javaf(JNIEnv *env, const char *class_name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The class an error record is raised as: none -> Exception; another
// domain -> Exception; code 1041 -> RuntimeException; any other code ->
// ValidationException.
const char *exception_class_of(const ErrorSlot &error);
// Raises the record's exception with its message.
void raise_error(JNIEnv *env, const ErrorSlot &error);

}  // namespace zemio
