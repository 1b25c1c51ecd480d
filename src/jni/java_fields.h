// Fields of the Java object a volume is described by, looked up by name
// and type each time they are used.
//
// Every accessor does nothing once an exception is pending (JNI allows no
// further calls then): the first failure stops the field traffic, and the
// method that started it returns with that exception.
#pragma once

#include <jni.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zemio {

// A query-field string field: its text and its field number (0 for a null
// string or a name that is no field).
struct java_query_field {
  bool is_null = true;
  std::string text;
  int32_t field = 0;
};

class java_fields {
 public:
  java_fields(JNIEnv *env, jobject object);
  ~java_fields();
  java_fields(const java_fields &) = delete;
  java_fields &operator=(const java_fields &) = delete;

  // False once an exception is pending.
  bool ok() const;

  int32_t get_int(const char *name);
  float get_float(const char *name);
  bool get_bool(const char *name);  // true only when the stored byte is 1
  // Empty when the field could not be read (the exception is pending).
  std::optional<java_query_field> get_query_field(const char *name);

  void set_int(const char *name, int32_t value);
  void set_float(const char *name, float value);
  void set_bool(const char *name, bool value);
  void set_string(const char *name, const char *value);

 private:
  jfieldID find(const char *name, const char *signature);
  JNIEnv *env_;
  jobject object_;
  jclass class_;
};

}  // namespace zemio
