/*
 * Guards the volumes Java refers to by number. A volume is adopted into a live table, borrowed by
 * one call at a time through a handle_use, and finally retired, which hands ownership back to the
 * caller. One mutex covers both the live map and the set of destroyed addresses, and it is held
 * only for the lookups, not while the borrowed volume is in use.
 */
#include "jni/live_handles.h"

#include <cinttypes>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/runtime.h"
#include "jni/java_exceptions.h"

namespace zemio {

namespace {

struct handle_table {
  std::mutex mutex;
  // Live volumes, and whether a call is using each.
  std::unordered_map<libzemio_volume *, bool> live;
  // Addresses of destroyed volumes, for the warning; forgotten when the
  // address is handed out again.
  std::unordered_set<uintptr_t> destroyed;
};

handle_table &table() {
  static handle_table *t = new handle_table;  // outlives every Java call
  return *t;
}

libzemio_volume *as_volume(jlong handle) {
  return reinterpret_cast<libzemio_volume *>(static_cast<uintptr_t>(handle));
}

}  // namespace

jlong adopt_handle(std::unique_ptr<libzemio_volume> volume) {
  handle_table &t = table();
  std::lock_guard lock(t.mutex);
  libzemio_volume *raw = volume.release();
  // The allocator may reuse the address of a destroyed volume; erasing it keeps an address from
  // being listed as both live and destroyed.
  t.destroyed.erase(reinterpret_cast<uintptr_t>(raw));
  t.live.emplace(raw, false);
  return static_cast<jlong>(reinterpret_cast<uintptr_t>(raw));
}

handle_use handle_use::acquire(JNIEnv *env, jlong handle) {
  if (handle == 0) {
    print_warning("disaster: module is null\n");
    raise_java(env, JAVA_EXCEPTION, "null module pointer");
    return handle_use(nullptr);
  }
  handle_table &t = table();
  std::unique_lock lock(t.mutex);
  const auto found = t.live.find(as_volume(handle));
  if (found == t.live.end()) {
    const bool freed = t.destroyed.contains(static_cast<uintptr_t>(handle));
    // The lock goes before the warning and the Java exception, so other threads' calls don't wait
    // on them; `freed` was already read under it.
    lock.unlock();
    if (freed)
      print_warning("disaster: module pointer %p ALREADY FREED\n", as_volume(handle));
    else
      print_warning("disaster: module pointer %p is not a live handle\n", as_volume(handle));
    raise_java(env, JAVA_EXCEPTION, "invalid module pointer");
    return handle_use(nullptr);
  }
  if (found->second) {
    lock.unlock();
    raise_java(env, JAVA_EXCEPTION,
               "module pointer in use by another thread: calls on one handle must not overlap");
    return handle_use(nullptr);
  }
  // Set under the same lock as the test above, so two threads can't both find the volume idle.
  found->second = true;
  return handle_use(found->first);
}

handle_use::~handle_use() {
  if (!volume_) return;
  handle_table &t = table();
  std::lock_guard lock(t.mutex);
  const auto found = t.live.find(volume_);
  if (found != t.live.end()) found->second = false;
}

std::unique_ptr<libzemio_volume> handle_use::retire() {
  handle_table &t = table();
  std::lock_guard lock(t.mutex);
  libzemio_volume *volume = volume_;
  // Emptying volume_ makes the destructor do nothing. The address enters `destroyed` before the
  // caller can free the volume, so a later adopt_handle that gets the same address is sure to find
  // and erase the entry. Expects a non-empty use.
  volume_ = nullptr;
  t.live.erase(volume);
  t.destroyed.insert(reinterpret_cast<uintptr_t>(volume));
  return std::unique_ptr<libzemio_volume>(volume);
}

}  // namespace zemio
