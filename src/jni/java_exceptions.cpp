/*
 * Turns error records and printf-style text into pending Java exceptions through raise_java, which
 * returns normally, so the native caller must still return to Java itself.
 */
#include "jni/java_exceptions.h"

#include <cstdarg>
#include <string>

namespace zemio {

void raise_java(JNIEnv *env, const char *class_name, const char *message) {
  if (env->ExceptionCheck()) return;
  jclass found = env->FindClass(class_name);
  if (!found) return;
  env->ThrowNew(found, message ? message : class_name);
  // DeleteLocalRef is one of the few JNI calls permitted while an exception is pending.
  env->DeleteLocalRef(found);
}

void raise_javaf(JNIEnv *env, const char *class_name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string message = format_v(fmt, ap);
  va_end(ap);
  raise_java(env, class_name, message.c_str());
}

const char *exception_class_of(const ErrorSlot &error) {
  if (!error || error->domain != ZEMIO_ERROR_DOMAIN) return JAVA_EXCEPTION;
  if (error->code == ZEMIO_ERROR_INCONSISTENT) return JAVA_RUNTIME_EXCEPTION;
  return JAVA_VALIDATION_EXCEPTION;
}

void raise_error(JNIEnv *env, const ErrorSlot &error) {
  // An empty slot gives a null message, so the exception's text becomes "java/lang/Exception".
  raise_java(env, exception_class_of(error), error ? error->message.c_str() : nullptr);
}

}  // namespace zemio
