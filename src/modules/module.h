// Trace modules: named tables of operations, their instances, the trace
// record that moves between them, and the registry.
//
// The driver never calls a format directly.  It asks the registry for an
// instance by name ("su", "su-bricks") and moves traces through the checked
// dispatch functions below, which stop the run on misuse (a missing
// operation, no field context) before passing the call on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "base/runtime.h"

namespace zemio {

struct zemio_fh;
struct idx_hdr;
struct query;
struct query_state;
struct line;
struct subgrid;
struct fourthD;
struct statistics;

inline constexpr uint32_t MODULE_MAGIC = 0xA55BEEF5u;
inline constexpr uint32_t MODULE_MAGIC_DESTROYED = 0x5A5A5A5Au;
inline constexpr int SU_HEADER_BYTES = 240;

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
  unsigned char header[SU_HEADER_BYTES] = {};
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
  int brick = 0;  // stores a brick volume: cannot be streamed, flushed on SIGHUP
  std::unique_ptr<module_instance> (*create)(const trace_module *) = nullptr;  // "new"
  void (*destroy)(module_instance *) = nullptr;  // module's own teardown before deletion
  int (*open)(module_instance *, const std::string &path, int flags, ErrorSlot &error) = nullptr;
  int (*close)(module_instance *, ErrorSlot &error) = nullptr;
  zemio_fh *(*get_fh)(module_instance *) = nullptr;
  int (*next_trace)(module_instance *, trace_record *) = nullptr;
  int (*read_trace)(module_instance *, trace_record *, query_state *) = nullptr;
  int (*write_trace)(module_instance *, trace_record *) = nullptr;
  void (*pack_trace)(module_instance *, trace_record *) = nullptr;
  // Packs the header alone (and sets packed_size), for modules whose packed
  // samples are the record's floats unchanged: a writer then takes the
  // samples from the record and saves copying every one of them.
  void (*pack_header)(module_instance *, trace_record *) = nullptr;
  // 0, or -1 when the disk trace cannot be turned into a record.
  int (*unpack_trace)(module_instance *, trace_record *) = nullptr;
  int (*set_vol_header)(module_instance *, const idx_hdr *) = nullptr;
  const idx_hdr *(*get_vol_header)(module_instance *) = nullptr;
  int (*check_query)(module_instance *, query *) = nullptr;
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
  int mode = 0;
  int new_survey_type = 0;  // 2 or 3 for a volume being created
  int file_size = 0;
  std::array<int, 2> tile_size{0, 0};
  int bin_count = 0;
  int vertical_dimension = 0;  // 1 time, 2 depth, 0 not given
  std::string path;
  std::optional<std::string> line_name;
  std::shared_ptr<struct line> line;
  std::shared_ptr<struct subgrid> subgrid;
  std::shared_ptr<struct fourthD> fourthD;
  field_context_t *field_context = nullptr;
  statistics *stats = nullptr;
  int counters[2] = {0, 0};
  const trace_module *functions = nullptr;
};

// Registry.
void io_module_init();
void io_module_register(const char *name, const trace_module *functions);
const trace_module *io_module_lookup(const std::string &name);  // nullptr if unknown
module_ptr io_module_get(const std::string &name);  // unknown name: lists formats, aborts
void io_module_list();
// Registers "su" and "su-bricks"; called by zemio_init.
void register_builtin_modules();

// Instances and checked dispatch.
module_ptr zemio_module_new(const trace_module *functions);
void zemio_module_destroy(module_instance *instance);
int zemio_module_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error);
int zemio_module_close(module_instance *m, ErrorSlot &error);
zemio_fh *zemio_module_get_fh(module_instance *m);
int zemio_module_next_trace(module_instance *m, trace_record *trace);
int zemio_module_read_trace(module_instance *m, trace_record *trace, query_state *request);
int zemio_module_write_trace(module_instance *m, trace_record *trace);
int zemio_module_set_vol_header(module_instance *m, const idx_hdr *header);
const idx_hdr *zemio_module_get_vol_header(module_instance *m);
int zemio_module_check_query(module_instance *m, query *q);

}  // namespace zemio
