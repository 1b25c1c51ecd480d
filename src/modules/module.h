// Trace modules: named tables of operations, their instances, the trace
// record that moves between them, and the registry.
//
// The driver moves traces without calling a format directly.  It asks the
// registry for an instance by name ("su", "su-bricks") and moves traces
// through the checked dispatch functions below, which abort on misuse (a
// missing operation, no field context: programming errors) before passing
// the call on.
//
// Calling convention: operations that can fail take the caller's ErrorSlot
// and return 0, or -1 (or another negative value, as documented) with the
// record set.  Nothing here ends the process for a bad trace or a bad file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/runtime.h"

namespace zemio {

struct zemio_fh;
struct idx_hdr;

struct module_instance;
// Destroys an instance through its module's operations.
struct module_deleter {
  void operator()(module_instance *instance) const;
};
using module_ptr = std::unique_ptr<module_instance, module_deleter>;

inline constexpr uint32_t MODULE_MAGIC = 0xA55BEEF5u;
inline constexpr uint32_t MODULE_MAGIC_DESTROYED = 0x5A5A5A5Au;
inline constexpr int SU_HEADER_BYTES = 240;
// A trace record's header area: room for the longest trace header a module
// carries (USP's 260 bytes); SU modules use the first 240.
inline constexpr int TRACE_HEADER_BYTES = 260;

// One trace in transit between modules.  Allocated zero-filled by
// zemio_alloc_trace and reused trace after trace.
struct trace_record {
  int missing = 0;     // stands for a location without data
  int il = 0;          // inline (3D)
  int second = 0;      // crossline, or the 2D line's cmp/shot/channel/recst
  int fourth = 0;      // fourth-dimension value
  int trid = 0;        // trace identification code
  int ns = 0;          // number of samples
  int dt = 0;          // sample interval
  int delrt = 0;       // delay in volume units: SU delay x1000 (time) or x10 (depth)
  int pad_before = 0;  // padding samples requested before the first stored one
  int pad_after = 0;   // ... and after the last
  int is_time = 0;     // vertical unit is time (1) or depth (0)
  unsigned char header[TRACE_HEADER_BYTES] = {};
  float samples[MAX_TRACE_SAMPLES] = {};
};

std::unique_ptr<trace_record> zemio_alloc_trace();

// {second field, fourth field}: which header fields carry the second and the
// fourth indexed value.  Shared by the input and output instance of a run.
using field_context_t = std::array<int, 2>;

struct module_instance;

// The operations of a module; an absent operation is a null slot.
struct trace_module {
  const char *name = nullptr;
  bool brick = false;  // stores a brick volume: flushed on SIGHUP
  std::unique_ptr<module_instance> (*create)(const trace_module *) = nullptr;  // "new"
  void (*destroy)(module_instance *) = nullptr;  // module's own teardown before deletion
  int (*open)(module_instance *, const std::string &path, int flags, ErrorSlot &error) = nullptr;
  int (*close)(module_instance *, ErrorSlot &error) = nullptr;
  zemio_fh *(*get_fh)(module_instance *) = nullptr;
  // 0 a trace; -1 the end of the input; another negative value a trace
  // that could not be read -- a bad trace the caller counts and reads past,
  // unless `error` was set, when the input cannot go on.
  int (*next_trace)(module_instance *, trace_record *, ErrorSlot &error) = nullptr;
  // Looks at the start of an opened input before anything is made from it,
  // and refuses an input that is plainly of another format.  0, or -1 with
  // `error` set.  The bytes looked at are still delivered by next_trace.
  int (*check_input)(module_instance *, ErrorSlot &error) = nullptr;
  // 0, or -1 with `error` set.
  int (*write_trace)(module_instance *, trace_record *, ErrorSlot &error) = nullptr;
  void (*pack_trace)(module_instance *, trace_record *) = nullptr;
  // Packs the header alone (and sets packed_size), for modules whose packed
  // samples are the record's floats unchanged: a writer then takes the
  // samples from the record and saves copying every one of them.
  void (*pack_header)(module_instance *, trace_record *) = nullptr;
  // Disk trace -> record, with its header values or the samples alone.  0,
  // or -1 with `error` set when the disk trace cannot be turned into a record.
  int (*unpack_trace)(module_instance *, trace_record *, bool with_headers,
                      ErrorSlot &error) = nullptr;
  int (*set_vol_header)(module_instance *, const idx_hdr *) = nullptr;
  const idx_hdr *(*get_vol_header)(module_instance *) = nullptr;
  // Writes out whatever the instance holds in memory (SIGHUP).  0, or -1
  // with `error` set.
  int (*flush)(module_instance *, ErrorSlot &error) = nullptr;
};

// The base part every module's instance starts with.  A module's own
// instance type derives from it and adds its fields.
struct module_instance {
  virtual ~module_instance();

  uint32_t magic = 0;
  int disk_size = 0;
  std::vector<unsigned char> disk_trace;
  int header_len = 0;
  int packed_size = 0;
  int swab = 0;
  std::string path;
  field_context_t *field_context = nullptr;
  const trace_module *functions = nullptr;
};

// Registry.  Modules are registered once per process, by whoever embeds
// the core (brick/builtin_modules.h registers the built-in ones).
void io_module_init();
void io_module_register(const char *name, const trace_module *functions);
const trace_module *io_module_lookup(const std::string &name);  // nullptr if unknown
// A new instance of the named module; null when no module has that name.
module_ptr io_module_get(const std::string &name);
// Prints the input and output formats, as the unknown-format message lists them.
void io_module_list();

// Instances and checked dispatch.
module_ptr zemio_module_new(const trace_module *functions);
void zemio_module_destroy(module_instance *instance);
int zemio_module_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error);
int zemio_module_close(module_instance *m, ErrorSlot &error);
zemio_fh *zemio_module_get_fh(module_instance *m);
int zemio_module_next_trace(module_instance *m, trace_record *trace, ErrorSlot &error);
// 0 for a module that does not check its input.
int zemio_module_check_input(module_instance *m, ErrorSlot &error);
int zemio_module_write_trace(module_instance *m, trace_record *trace, ErrorSlot &error);
// 0 for a module that holds nothing back.
int zemio_module_flush(module_instance *m, ErrorSlot &error);
int zemio_module_set_vol_header(module_instance *m, const idx_hdr *header);
const idx_hdr *zemio_module_get_vol_header(module_instance *m);

}  // namespace zemio
