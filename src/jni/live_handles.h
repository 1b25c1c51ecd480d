// The handles Java holds: addresses of library volumes, checked against
// the set of live ones before any is used.
//
// A handle is never dereferenced unless it is in the set, so a stale,
// destroyed or made-up handle is an exception, not a crash.  A volume is
// used by one call at a time: a second call on it while the first runs (from
// another thread) is refused instead of corrupting the volume's state.
#pragma once

#include <jni.h>

#include <memory>

#include "jni/libzemio.h"

namespace zemio {

// Makes `volume` live and returns its handle.
jlong adopt_handle(std::unique_ptr<libzemio_volume> volume);

// A volume in use by one call.  Empty (with the exception raised) when the
// handle is 0, not live, or in use by another call.
class handle_use {
 public:
  static handle_use acquire(JNIEnv *env, jlong handle);
  handle_use(handle_use &&other) noexcept : volume_(other.volume_) { other.volume_ = nullptr; }
  handle_use(const handle_use &) = delete;
  handle_use &operator=(const handle_use &) = delete;
  ~handle_use();

  explicit operator bool() const { return volume_ != nullptr; }
  libzemio_volume &volume() const { return *volume_; }
  // Takes the volume out of the live set for destruction; the handle is
  // refused from then on.
  std::unique_ptr<libzemio_volume> retire();

 private:
  explicit handle_use(libzemio_volume *volume) : volume_(volume) {}
  libzemio_volume *volume_ = nullptr;
};

}  // namespace zemio
