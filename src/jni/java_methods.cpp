// The native methods of com.tarvo.experimental.zemio.ZemioJNI.
//
// Every failure becomes a Java exception and a false, null or -1 result;
// nothing here ends the process, whatever the caller passes or the volume
// holds.  Handles are checked against the live set (live_handles.h) before
// they are used.
#include <dlfcn.h>
#include <jni.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.h"
#include "brick/tile_read.h"
#include "index/fnv.h"
#include "index/index_sqlite.h"
#include "jni/java_exceptions.h"
#include "jni/java_volume_fields.h"
#include "jni/libzemio.h"
#include "jni/line_name.h"
#include "jni/live_handles.h"

using namespace zemio;

namespace {

// The characters of a Java string, handed back when done.
class java_chars {
 public:
  // A null string and a failed fetch both leave chars_ null, so a caller that treats them
  // differently tests the jstring first. After a failed fetch an exception is pending as well.
  java_chars(JNIEnv *env, jstring text)
      : env_(env), text_(text), chars_(text ? env->GetStringUTFChars(text, nullptr) : nullptr) {}
  ~java_chars() {
    if (chars_) env_->ReleaseStringUTFChars(text_, chars_);
  }
  java_chars(const java_chars &) = delete;
  java_chars &operator=(const java_chars &) = delete;
  // The pointer is valid only during this object's life; code that keeps the text copies it into a
  // std::string.
  const char *get() const { return chars_; }

 private:
  JNIEnv *env_;
  jstring text_;
  const char *chars_;
};

// The elements of a Java byte array, handed back without copying them
// back (JNI_ABORT): what the library writes into them stays native.
class java_bytes {
 public:
  // The array must not be null: its callers refuse null with their own exception before they
  // construct this.
  java_bytes(JNIEnv *env, jbyteArray array)
      : env_(env), array_(array), bytes_(env->GetByteArrayElements(array, nullptr)),
        length_(env->GetArrayLength(array)) {}
  ~java_bytes() {
    if (bytes_) env_->ReleaseByteArrayElements(array_, bytes_, JNI_ABORT);
  }
  java_bytes(const java_bytes &) = delete;
  java_bytes &operator=(const java_bytes &) = delete;
  unsigned char *get() const { return reinterpret_cast<unsigned char *>(bytes_); }
  jsize length() const { return length_; }

 private:
  JNIEnv *env_;
  jbyteArray array_;
  jbyte *bytes_;
  jsize length_;
};

void debug_returning(long rc) {
  ZEMIO_DEBUG("Returning (rc=%lu : %ld : %lx)\n", static_cast<unsigned long>(rc), rc,
              static_cast<unsigned long>(rc));
}

bool pending(JNIEnv *env) { return env->ExceptionCheck(); }

// The volume must be open, and open for its bricks (not its metadata alone).
bool check_bricks_usable(JNIEnv *env, libzemio_volume &volume) {
  // The open check comes first so that a closed or unopened volume gets that message. The geometry
  // call then refuses a metadata-only open and a volume whose bricks have no size yet, and works
  // out the brick sizes the callers go on to use.
  ErrorSlot error;
  if (libzemio_check_open(volume, error) == 0 && libzemio_geometry(volume, error) == 0) return true;
  raise_error(env, error);
  return false;
}

// A metadata key: null is refused.
bool key_text(JNIEnv *env, jstring key, std::string &out) {
  if (!key) {
    raise_java(env, JAVA_NULL_POINTER, "key == null");
    return false;
  }
  const java_chars chars(env, key);
  if (!chars.get()) {
    // The JVM's own exception is cleared first because a new one may not be raised while another
    // is pending.
    env->ExceptionClear();
    raise_java(env, JAVA_OUT_OF_MEMORY);
    return false;
  }
  out = chars.get();
  return true;
}

// Metadata changes need the index open for writing.
bool check_metadata_writable(JNIEnv *env, libzemio_volume &volume) {
  ErrorSlot error;
  if (libzemio_check_open(volume, error) != 0) {
    raise_error(env, error);
    return false;
  }
  // A null index.db is taken as the sign of a read-only open, whatever the mode says; the metadata
  // calls below need the database handle.
  if (!volume.bricks->index.db) {
    raise_java(env, JAVA_VALIDATION_EXCEPTION,
               "the volume was opened for reading: its metadata cannot be changed");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Sets up logging and the module registry before any volume is made, then pins the library in
// memory. A missing path or a failed dlopen gives only a warning, and the library still works;
// running out of memory for the path raises.
JNIEXPORT void JNICALL Java_com_tarvo_experimental_zemio_ZemioJNI_zemioJNI_1init(
    JNIEnv *env, jobject, jstring library_path, jboolean verbose) {
  zemio_init("zemioJNI");
  set_verbose(verbose == JNI_TRUE);
  libzemio_register_modules();
  if (!library_path) {
    print_warning("failed to dlopen myself; may crash on shutdown!\n");
    return;
  }
  const java_chars path(env, library_path);
  if (!path.get()) {
    env->ExceptionClear();
    raise_java(env, JAVA_OUT_OF_MEMORY);
    return;
  }
  // Kept for the life of the process: the library stays loaded until the
  // exit handlers have run, whatever the class loader does.
  static void *self = nullptr;
  // The static is filled once, so repeated calls do not raise the library's reference count again.
  // After a failed attempt it stays null, and the next call tries again.
  if (!self) self = dlopen(path.get(), RTLD_LAZY | RTLD_LOCAL);
  if (!self) print_warning("failed to dlopen myself; may crash on shutdown!\n");
}

// Ownership of the volume passes to the handle table here and comes back only through retire() in
// the destroy method. A refused mode or survey type raises and returns -1.
JNIEXPORT jlong JNICALL Java_com_tarvo_experimental_zemio_ZemioJNI__1zemioJNI_1new(
    JNIEnv *env, jobject, jint mode, jint survey_type) {
  ErrorSlot error;
  std::unique_ptr<libzemio_volume> volume = libzemio_new(mode, survey_type, error);
  if (!volume) {
    raise_error(env, error);
    return -1;
  }
  return adopt_handle(std::move(volume));
}

// The direction of the field traffic depends on the mode. Write mode reads the Java fields into
// the volume first, because libzemio_open builds the new file's layout from them; read and update
// modes open first and then fill the Java fields from the volume. Metadata mode leaves the Java
// fields alone.
JNIEXPORT jboolean JNICALL Java_com_tarvo_experimental_zemio_ZemioJNI__1zemioJNI_1open(
    JNIEnv *env, jobject object, jlong handle, jstring volume_path, jstring line_name) {
  const handle_use use = handle_use::acquire(env, handle);
  if (!use) return JNI_FALSE;
  libzemio_volume &volume = use.volume();
  if (!volume_path) {
    raise_java(env, JAVA_EXCEPTION, "volume == NULL");
    return JNI_FALSE;
  }
  // Before the fields are read: they would overwrite the open volume's.
  if (volume.opened) {
    ErrorSlot twice;
    set_data_error(twice, "the volume was opened already; a volume is opened once");
    raise_error(env, twice);
    return JNI_FALSE;
  }
  const java_chars path(env, volume_path);
  if (!path.get()) {
    env->ExceptionClear();
    raise_java(env, JAVA_OUT_OF_MEMORY);
    return JNI_FALSE;
  }
  // A name left by an earlier failed attempt on this handle must not be used for this one.
  volume.line_name.reset();
  if (line_name) {
    const java_chars line(env, line_name);
    if (!line.get()) {
      env->ExceptionClear();
      raise_java(env, JAVA_OUT_OF_MEMORY);
      return JNI_FALSE;
    }
    volume.line_name = line.get();
    ErrorSlot refused;
    // The name is checked here, although libzemio_open checks it too, so that a bad one gives an
    // illegal-argument exception before any field is read or file opened.
    if (check_line_name(*volume.line_name, refused) != 0) {
      raise_java(env, JAVA_ILLEGAL_ARGUMENT, refused->message.c_str());
      volume.line_name.reset();
      return JNI_FALSE;
    }
  }
  ErrorSlot error;
  bool opened = false;
  switch (volume.mode) {
    case MODE_WRITE:
      // On failure the exception is already raised by the reader, so breaking out with opened
      // still false is enough.
      if (!read_volume_fields(env, object, volume)) break;
      if (libzemio_open(volume, path.get(), error) != 0) {
        raise_error(env, error);
        break;
      }
      opened = true;
      break;
    case MODE_READ:
    case MODE_UPDATE:
    case MODE_METADATA:
      if (libzemio_open(volume, path.get(), error) != 0) {
        raise_error(env, error);
        break;
      }
      opened = true;
      // The caller will see a failed open, so the files are closed again at once. The volume's
      // opened flag stays set, which means this handle cannot be opened a second time; it can only
      // be destroyed.
      if (volume.mode != MODE_METADATA && !write_volume_fields(env, object, volume)) {
        ErrorSlot ignored;
        libzemio_close(&volume, ignored);
      }
      break;
    default:
      raise_java(env, JAVA_ILLEGAL_ARGUMENT, "unhandled or unknown mode");
      break;
  }
  // The pending test catches the case where the volume opened but its fields could not be written
  // to the Java object: opened is true there, yet the result must be false.
  if (!opened || pending(env)) {
    volume.line_name.reset();
    return JNI_FALSE;
  }
  return JNI_TRUE;
}

// Closes the files but keeps the handle alive until the destroy method retires it. libzemio_close
// quietly accepts a second close, so the open check here is what makes one raise an exception.
JNIEXPORT jboolean JNICALL Java_com_tarvo_experimental_zemio_ZemioJNI__1zemioJNI_1close(
    JNIEnv *env, jobject, jlong handle) {
  const handle_use use = handle_use::acquire(env, handle);
  ZEMIO_DEBUG("zemioJNI_close(%p)\n", reinterpret_cast<void *>(static_cast<uintptr_t>(handle)));
  if (!use) return JNI_FALSE;
  libzemio_volume &volume = use.volume();
  ErrorSlot error;
  if (libzemio_check_open(volume, error) != 0) {
    raise_error(env, error);
    return JNI_FALSE;
  }
  const int rc = libzemio_close(&volume, error);
  // Dropped whether or not the close succeeded, since the volume counts as closed either way.
  volume.line_name.reset();
  if (rc != 0) {
    raise_error(env, error);
    return JNI_FALSE;
  }
  debug_returning(rc);
  return JNI_TRUE;
}

JNIEXPORT void JNICALL Java_com_tarvo_experimental_zemio_ZemioJNI__1zemioJNI_1destroy(
    JNIEnv *env, jobject, jlong handle) {
  handle_use use = handle_use::acquire(env, handle);
  if (!use) return;
  // retire() hands the volume over, and libzemio_destroy closes it first if it is still open.
  // Errors from that close are dropped, so a caller who needs to hear of them calls close before
  // destroy.
  libzemio_destroy(use.retire());
  ZEMIO_DEBUG("Returning\n");
}

// Reads consecutive bricks of one tile into a scratch buffer, checks their checksums, and copies
// them to the Java array only when everything passed, so a failed read leaves the array as it was.
// The arguments are tested before the buffer is sized, because the size is computed from them.
JNIEXPORT jboolean JNICALL Java_com_tarvo_experimental_zemio_ZemioJNI__1zemioJNI_1read_1bricks(
    JNIEnv *env, jobject, jlong handle, jint inline_number, jint crossline, jint fourth,
    jint start_brick, jint brick_count, jbyteArray out) {
  const handle_use use = handle_use::acquire(env, handle);
  if (!use) return JNI_FALSE;
  libzemio_volume &volume = use.volume();
  if (!check_bricks_usable(env, volume)) return JNI_FALSE;
  const idx_hdr &h = volume.hdr();
  if (h.brick_indexed && brick_count != 1) {
    raise_java(env, JAVA_ILLEGAL_ARGUMENT,
               "reading bricks contigiously vertically frombrick indexed volume is currently not "
               "permitted");
    return JNI_FALSE;
  }
  tile_t key;
  if (libzemio_tile_key(h, key, inline_number, crossline, fourth, 0) != 0) {
    raise_java(env, JAVA_ILLEGAL_ARGUMENT, "requested trace is not on the subgrid");
    return JNI_FALSE;
  }
  ZEMIO_DEBUG("reading tile=%s, %d bricks starting at %d\n", tile_string(key).c_str(), brick_count,
              start_brick);
  // Brick 0 is the header brick and sample bricks count from 1, so this is both the number of
  // sample bricks and the highest brick number. A tile has last + 1 brick numbers in all.
  const int32_t last = libzemio_sample_bricks(volume);
  if (brick_count < 1) {
    raise_java(env, JAVA_ILLEGAL_ARGUMENT, "brickCount must be at least 1");
    return JNI_FALSE;
  }
  // Added in 64 bits so that large arguments cannot wrap round. With last = 4, start 3 and count 2
  // give 5, which fits; start 4 and count 2 give 6 and are refused. A negative start can pass here
  // and is caught by the next test.
  if (int64_t{start_brick} + brick_count > int64_t{last} + 1) {
    raise_java(env, JAVA_ILLEGAL_ARGUMENT,
               "startBrick + brickCount is larger than the total number of bricks");
    return JNI_FALSE;
  }
  if (start_brick < 0 || start_brick > last) {
    raise_javaf(env, JAVA_ILLEGAL_ARGUMENT, "bad startBrick(%d) -- must be between 0 and %d",
                start_brick, last);
    return JNI_FALSE;
  }
  if (!out) {
    raise_java(env, JAVA_NULL_POINTER, "out == null");
    return JNI_FALSE;
  }
  const uint32_t bytes = get_brick_read_bytes(volume, start_brick, brick_count);
  if (static_cast<uint64_t>(env->GetArrayLength(out)) < bytes) {
    raise_java(env, JAVA_INDEX_OUT_OF_BOUNDS, "brick output array too small");
    return JNI_FALSE;
  }
  std::vector<unsigned char> scratch;
  try {
    // A bad_alloc must not leave a native method, as C++ exceptions cannot cross into the JVM; it
    // is turned into a Java exception here.
    scratch.assign(bytes, 0);
  } catch (const std::bad_alloc &) {
    raise_java(env, JAVA_OUT_OF_MEMORY, "Unable to get input array; probably out of memory!");
    return JNI_FALSE;
  }
  ErrorSlot error;
  // A tile that is not in the index gives -1 with no error set, so the error test below does not
  // catch it and rc has to be tested again before the copy.
  const int rc = libzemio_read_tile_region(volume, key, get_brick_start(volume, start_brick),
                                           bytes, scratch.data(), error);

  // A read that failed part way left bytes that no checksum describes: its
  // own error says what happened.
  if (error) {
    raise_error(env, error);
    return JNI_FALSE;
  }
  // Every brick read is checked: the header brick first when the read
  // starts at it in a tile-indexed volume, then the sample bricks.
  const brick_geometry &g = volume.geometry();
  size_t at = 0;
  int32_t checked = 0;
  uint32_t calculated = 0, stored = 0;
  // The header brick has its own size, so it is checked apart from the loop, which steps by the
  // sample brick size. With a 1000-byte header brick, at becomes 1000 and checked becomes 1.
  if (start_brick == 0 && !h.brick_indexed && g.hdr_brick_bytes > 0) {
    if (brick_validate_checksum(*volume.bricks, scratch.data(), g.hdr_brick_bytes, calculated,
                                stored) != 0) {
      raise_java(env, JAVA_EXCEPTION, "Brick failed checksum");
      return JNI_FALSE;
    }
    at = static_cast<size_t>(g.hdr_brick_bytes);
    checked = 1;
  }
  for (; checked < brick_count; ++checked, at += static_cast<size_t>(g.ns_brick_bytes)) {
    // With no header brick, brick 0 takes no bytes, so a read from 0 holds one brick fewer than
    // was asked for. A count of 3 gives 2 bricks of data, and the third pass stops here.
    if (at + static_cast<size_t>(g.ns_brick_bytes) > scratch.size()) break;
    if (brick_validate_checksum(*volume.bricks, scratch.data() + at, g.ns_brick_bytes, calculated,
                                stored) != 0) {
      raise_java(env, JAVA_EXCEPTION, "Brick failed checksum");
      return JNI_FALSE;
    }
  }
  if (rc == 0 && !pending(env))
    env->SetByteArrayRegion(out, 0, static_cast<jsize>(bytes),
                            reinterpret_cast<const jbyte *>(scratch.data()));
  debug_returning(rc);
  return rc == 0 && !pending(env) ? JNI_TRUE : JNI_FALSE;
}

// Hands one whole brick to libzemio_write_brick, which requires the array to be exactly one sample
// brick long. A request for brick 0 succeeds without writing anything.
JNIEXPORT jboolean JNICALL Java_com_tarvo_experimental_zemio_ZemioJNI__1zemioJNI_1write_1brick(
    JNIEnv *env, jobject, jlong handle, jint inline_number, jint crossline, jint fourth,
    jint brick, jbyteArray data) {
  const handle_use use = handle_use::acquire(env, handle);
  if (!use) return JNI_FALSE;
  libzemio_volume &volume = use.volume();
  // Refused before the open check, so a volume in one of these modes gets this message even when
  // it is not open. Metadata mode passes here and is stopped by check_bricks_usable.
  if (volume.mode == MODE_READ || volume.mode == MODE_UPDATE) {
    raise_java(env, JAVA_VALIDATION_EXCEPTION,
               "attempt to write brick when mode is READ or UPDATE (not currently supported)");
    return JNI_FALSE;
  }
  if (!check_bricks_usable(env, volume)) return JNI_FALSE;
  tile_t key;
  if (libzemio_tile_key(volume.hdr(), key, inline_number, crossline, fourth, 0) != 0) {
    raise_java(env, JAVA_ILLEGAL_ARGUMENT, "attempting to write brick with bounds outside subgrid");
    return JNI_FALSE;
  }
  if (!data) {
    raise_java(env, JAVA_NULL_POINTER, "data == null");
    return JNI_FALSE;
  }
  const java_bytes bytes(env, data);
  if (!bytes.get()) {
    env->ExceptionClear();
    raise_java(env, JAVA_OUT_OF_MEMORY, "Unable to get input array; probably out of memory!");
    return JNI_FALSE;
  }
  ErrorSlot error;
  const int rc = libzemio_write_brick(volume, key, brick, bytes.get(), bytes.length(), error);
  // Failures of the write all reach Java as validation exceptions, unlike the reads, which go
  // through raise_error.
  if (rc != 0) raise_java(env, JAVA_VALIDATION_EXCEPTION, error ? error->message.c_str() : nullptr);
  debug_returning(rc);
  return rc == 0 && !pending(env) ? JNI_TRUE : JNI_FALSE;
}

// Returns a new Java array holding a copy of the value. Any mode will do, as long as the volume is
// open; a failed lookup raises the no-such-element exception.
JNIEXPORT jbyteArray JNICALL Java_com_tarvo_experimental_zemio_ZemioJNI__1zemioJNI_1md_1get(
    JNIEnv *env, jobject, jlong handle, jstring key) {
  const handle_use use = handle_use::acquire(env, handle);
  if (!use) return nullptr;
  libzemio_volume &volume = use.volume();
  ErrorSlot error;
  if (libzemio_check_open(volume, error) != 0) {
    raise_error(env, error);
    return nullptr;
  }
  std::string name;
  if (!key_text(env, key, name)) return nullptr;
  std::string_view value;
  if (zemsql_metadata_get(volume.bricks->index, name, value) != 0) {
    raise_java(env, JAVA_NO_SUCH_ELEMENT);
    return nullptr;
  }
  jbyteArray result = env->NewByteArray(static_cast<jsize>(value.size()));
  if (!result) return nullptr;  // OutOfMemoryError pending
  env->SetByteArrayRegion(result, 0, static_cast<jsize>(value.size()),
                          reinterpret_cast<const jbyte *>(value.data()));
  return result;
}

JNIEXPORT void JNICALL Java_com_tarvo_experimental_zemio_ZemioJNI__1zemioJNI_1md_1set(
    JNIEnv *env, jobject, jlong handle, jstring key, jbyteArray value) {
  const handle_use use = handle_use::acquire(env, handle);
  if (!use) return;
  libzemio_volume &volume = use.volume();
  if (!check_metadata_writable(env, volume)) return;
  std::string name;
  if (!key_text(env, key, name)) return;
  if (!value) {
    raise_java(env, JAVA_NULL_POINTER, "value == null");
    return;
  }
  // Must outlive the set call below, because the string view points into these bytes. The view
  // carries its length, so zero bytes inside the value are kept and an empty array gives an empty
  // value.
  const java_bytes bytes(env, value);
  if (!bytes.get()) {
    env->ExceptionClear();
    raise_java(env, JAVA_OUT_OF_MEMORY);
    return;
  }
  ErrorSlot error;
  const std::string_view stored(reinterpret_cast<const char *>(bytes.get()),
                                static_cast<size_t>(bytes.length()));
  if (zemsql_metadata_set(volume.bricks->index, name, stored, error) != 0)
    raise_java(env, JAVA_VALIDATION_EXCEPTION, error ? error->message.c_str() : nullptr);
}

JNIEXPORT void JNICALL Java_com_tarvo_experimental_zemio_ZemioJNI__1zemioJNI_1md_1delete(
    JNIEnv *env, jobject, jlong handle, jstring key) {
  const handle_use use = handle_use::acquire(env, handle);
  if (!use) return;
  libzemio_volume &volume = use.volume();
  if (!check_metadata_writable(env, volume)) return;
  std::string name;
  if (!key_text(env, key, name)) return;
  ErrorSlot error;
  const int rc = zemsql_metadata_delete(volume.bricks->index, name, error);
  // -2 is the code for a key that is not there, and Java callers get the same exception for it as
  // from a get. Other non-zero codes are real failures and carry a message.
  if (rc == -2)
    raise_java(env, JAVA_NO_SUCH_ELEMENT);
  else if (rc != 0)
    raise_java(env, JAVA_VALIDATION_EXCEPTION, error ? error->message.c_str() : nullptr);
}

JNIEXPORT jint JNICALL
Java_com_tarvo_experimental_zemio_ZemioJNI__1zemioJNI_1get_1contemporary_1file_1version(JNIEnv *,
                                                                                        jobject) {
  return 8;
}

JNIEXPORT jint JNICALL Java_com_tarvo_experimental_zemio_ZemioJNI__1zemioJNI_1get_1trace(JNIEnv *,
                                                                                        jobject) {
  return 255;
}

JNIEXPORT jint JNICALL Java_com_tarvo_experimental_zemio_ZemioJNI__1zemioJNI_1is_1a_1ts(JNIEnv *,
                                                                                       jobject) {
  return 0;
}

JNIEXPORT jint JNICALL
Java_com_tarvo_experimental_zemio_ZemioJNI__1zemioJNI_1is_132_1bit_1on_164_1bit(JNIEnv *, jobject) {
  return 0;
}

// Returns the result of kill() unchanged, -1 for failure, and raises no Java exception.
JNIEXPORT jint JNICALL Java_com_tarvo_experimental_zemio_ZemioJNI__1zemioJNI_1request_1stacks(
    JNIEnv *, jobject, jint pid) {
  return libzemio_request_stacks(pid);
}

}  // extern "C"
