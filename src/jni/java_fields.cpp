/*
 * Reads and writes the fields of one Java object through JNI, giving lookup and read failures a
 * Java exception with a fixed message. The class is fetched once at construction, and field ids
 * are looked up again on each access. The pending exception is the shared error state: once one is
 * set, later getters return zero, false or an empty optional and setters do nothing. A caller can
 * therefore run a long list of accesses and test ok() once at the end.
 */
#include "jni/java_fields.h"

#include "base/query_fields.h"
#include "jni/java_exceptions.h"

namespace zemio {

// Keeps the object reference it is given without taking a new one, so the object must stay valid
// for as long as this lives. A null object leaves the class null, and the first lookup then
// raises.
java_fields::java_fields(JNIEnv *env, jobject object)
    : env_(env), object_(object), class_(object ? env->GetObjectClass(object) : nullptr) {}

java_fields::~java_fields() {
  // DeleteLocalRef is one of the JNI calls allowed while an exception is pending, so the reference
  // is freed after a failed access too.
  if (class_) env_->DeleteLocalRef(class_);
}

bool java_fields::ok() const { return !env_->ExceptionCheck(); }

jfieldID java_fields::find(const char *name, const char *signature) {
  // The setters rely on this test alone: GetFieldID must not run with an exception pending, and
  // the first exception must not be replaced by a later one.
  if (!ok()) return nullptr;
  jfieldID id = class_ ? env_->GetFieldID(class_, name, signature) : nullptr;
  if (id) return id;
  // The JVM's NoSuchFieldError gives way to the message callers know.
  env_->ExceptionClear();
  raise_javaf(env_, JAVA_EXCEPTION, "failed to look up object member \"%s\" of type \"%s\"", name,
              signature);
  return nullptr;
}

// A returned 0 may be a stored 0 or a failure; only ok() tells them apart.
int32_t java_fields::get_int(const char *name) {
  if (!ok()) return 0;
  const jfieldID id = find(name, "I");
  if (!id) return 0;
  const jint value = env_->GetIntField(object_, id);
  if (!ok()) {
    env_->ExceptionClear();
    raise_java(env_, JAVA_EXCEPTION, "failed to retrieve int field value");
    return 0;
  }
  return value;
}

float java_fields::get_float(const char *name) {
  if (!ok()) return 0;
  const jfieldID id = find(name, "F");
  if (!id) return 0;
  const jfloat value = env_->GetFloatField(object_, id);
  if (!ok()) {
    env_->ExceptionClear();
    raise_java(env_, JAVA_EXCEPTION, "failed to retrieve float field value");
    return 0;
  }
  return value;
}

bool java_fields::get_bool(const char *name) {
  if (!ok()) return false;
  const jfieldID id = find(name, "Z");
  if (!id) return false;
  const jboolean value = env_->GetBooleanField(object_, id);
  if (!ok()) {
    env_->ExceptionClear();
    raise_java(env_, JAVA_EXCEPTION, "failed to retrieve boolean field");
    return false;
  }
  return value == 1;
}

std::optional<java_query_field> java_fields::get_query_field(const char *name) {
  if (!ok()) return std::nullopt;
  jfieldID id = class_ ? env_->GetFieldID(class_, name, "Ljava/lang/String;") : nullptr;
  if (!id) {
    env_->ExceptionClear();
    raise_java(env_, JAVA_EXCEPTION, "failed to find field");
    return std::nullopt;
  }
  auto text = static_cast<jstring>(env_->GetObjectField(object_, id));
  java_query_field result;
  // A null string is a valid answer: is_null stays true, field stays 0 and no exception is raised.
  if (!text) return result;
  const char *chars = env_->GetStringUTFChars(text, nullptr);
  if (!chars) {
    env_->DeleteLocalRef(text);
    env_->ExceptionClear();
    raise_java(env_, JAVA_EXCEPTION, "failed GetUTFChars");
    return std::nullopt;
  }
  result.is_null = false;
  // Copied into the result before the release below, after which chars may no longer be used.
  result.text = chars;
  result.field = static_cast<int32_t>(string_to_query_field(result.text));
  env_->ReleaseStringUTFChars(text, chars);
  env_->DeleteLocalRef(text);
  if (!ok()) {
    env_->ExceptionClear();
    raise_java(env_, JAVA_EXCEPTION, "failed ReleaseUTFChars");
    return std::nullopt;
  }
  return result;
}

void java_fields::set_int(const char *name, int32_t value) {
  if (const jfieldID id = find(name, "I")) env_->SetIntField(object_, id, value);
}

void java_fields::set_float(const char *name, float value) {
  if (const jfieldID id = find(name, "F")) env_->SetFloatField(object_, id, value);
}

void java_fields::set_bool(const char *name, bool value) {
  if (const jfieldID id = find(name, "Z"))
    env_->SetBooleanField(object_, id, value ? JNI_TRUE : JNI_FALSE);
}

void java_fields::set_string(const char *name, const char *value) {
  const jfieldID id = find(name, "Ljava/lang/String;");
  if (!id) return;
  jstring text = env_->NewStringUTF(value);
  if (!text) {
    env_->ExceptionClear();
    raise_java(env_, JAVA_OUT_OF_MEMORY);
    return;
  }
  env_->SetObjectField(object_, id, text);
  env_->DeleteLocalRef(text);
}

}  // namespace zemio
