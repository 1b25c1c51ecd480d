#include "modules/segy.h"

#include <fcntl.h>

#include <cstring>

#include "base/runtime.h"

namespace zemio {

namespace {

trace_module segy_functions;

constexpr float SU_NULL_SAMPLE = -999.25f;  // the "no value" convention of some writers

// Writes through the instance's handle, so that a file output gets the
// handle's buffer and a failed write its one wording.
class fh_byte_sink final : public byte_sink {
 public:
  explicit fh_byte_sink(zemio_fh *fh) : fh_(fh) {}
  int write(const void *data, size_t length) override {
    if (zemio_fh_write(fh_, data, length, -1) == 0) return 0;
    const int err = zemio_last_error();
    return err > 0 ? -err : -EIO;
  }

 private:
  zemio_fh *fh_;
};

bool opened_for_reading(int flags) { return (flags & O_ACCMODE) == O_RDONLY; }

// The reader's messages say where in the stream; this says which stream.
void name_the_input(ErrorSlot &error, const std::string &path) {
  if (error)
    error->message = format("%s: %s", path == "-" ? "standard input" : path.c_str(),
                            error->message.c_str());
}

const segy_instance *segy_cast(const module_instance *m) {
  return dynamic_cast<const segy_instance *>(m);
}

}  // namespace

segy_instance &as_segy_instance(module_instance *m) {
  auto *s = dynamic_cast<segy_instance *>(m);
  if (!s) programmer_abort("Programmer error: module is not a SEG-Y module\n");
  return *s;
}

bool is_segy_instance(const module_instance *m) { return segy_cast(m) != nullptr; }

void segy_init() {
  segy_functions.name = "segy";
  segy_functions.brick = false;
  segy_functions.create = segy_new;
  segy_functions.destroy = segy_destroy;
  segy_functions.open = segy_open;
  segy_functions.close = segy_close;
  segy_functions.get_fh = su_get_fh;
  segy_functions.next_trace = segy_next_trace;
  segy_functions.write_trace = segy_write_trace;
  io_module_register("segy", &segy_functions);
}

std::unique_ptr<module_instance> segy_new(const trace_module *) {
  auto m = std::make_unique<segy_instance>();
  m->disk_size = SU_DISK_SIZE;
  m->disk_trace.assign(SU_HDR_BYTES, 0);  // the packed header of a trace being written
  m->header_len = SU_HDR_BYTES;
  return m;
}

void segy_destroy(module_instance *m) {
  segy_instance &s = as_segy_instance(m);
  // The reader and writer hold on to the source and sink: they go first.
  s.reader.reset();
  s.source.reset();
  s.writer.reset();
  s.sink.reset();
  su_destroy(m);
}

int segy_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error) {
  segy_instance &s = as_segy_instance(m);
  if (s.fh) {
    set_data_error(error, "programmer error: SEG-Y module opened twice");
    return -1;
  }
  s.path = path;
  fh_open_options options;
  options.buffered = true;
  s.fh = zemio_fh_open(path, flags, options, error);
  if (!s.fh) return -1;
  // Trace headers come out of the reader, and go into the writer, in this
  // machine's byte order: the SU side never swaps them, whatever endian=
  // said.  The file's own order is in its binary header.
  s.swab = 0;
  s.settings.input_byte_order = 0;
  s.first_ns = 0;
  s.first_seen = false;
  if (!opened_for_reading(flags)) {
    s.sink = std::make_unique<fh_byte_sink>(s.fh.get());
    return 0;
  }
  s.source = std::make_unique<fd_byte_source>(s.fh->fd);
  s.reader = std::make_unique<segy_reader>(*s.source);
  if (s.reader->open(error) != 0) {
    s.reader.reset();
    s.source.reset();
    (void)zemio_fh_close(std::move(s.fh));
    name_the_input(error, path);
    return -1;
  }
  return 0;
}

int segy_close(module_instance *m, ErrorSlot &error) {
  segy_instance &s = as_segy_instance(m);
  if (!s.fh) {
    print_warning("Programmer error: closing module that isn't open.\n");
    return 0;
  }
  int result = 0;
  if (s.reader && s.reader->stale_sample_counts() > 0)
    print_notice(
        "%lld SEG-Y trace headers gave %d samples per trace; every trace was read with the "
        "binary header's %d.\n",
        static_cast<long long>(s.reader->stale_sample_counts()),
        s.reader->first_stale_sample_count(), s.reader->samples());
  if (s.writer && s.writer->finish(error) != 0) result = -1;
  s.reader.reset();
  s.source.reset();
  s.writer.reset();
  s.sink.reset();
  const std::string name = s.fh->name;
  const int rc = zemio_fh_close(std::move(s.fh));
  if (rc != 0 && result == 0) {
    set_system_error(error, "error closing file '%s': %s", name.c_str(),
                     zemio_strerror(-rc).c_str());
    result = -1;
  }
  return result;
}

int segy_next_trace(module_instance *m, trace_record *trace, ErrorSlot &error) {
  segy_instance &s = as_segy_instance(m);
  if (!s.reader) programmer_abort("Programmer error: reading a SEG-Y module not open for it\n");
  const int64_t offset = s.reader->offset();
  const int rc = s.reader->next_trace(trace->header, trace->samples, error);
  if (rc == -1) return -1;
  if (rc != 0) {
    if (error)
      name_the_input(error, s.path);
    else
      set_data_error(error, "the SEG-Y input cannot be read on");
    return -3;
  }
  // The reader gives every trace the stream's sample count, within the
  // limit, so the SU checks pass; they stay as a guard.
  if (su_unpack_hdr(m, trace, offset) != 0) return -2;
  const size_t ns = static_cast<size_t>(trace->ns);
  if (s.settings.fix_invalid_samples) {
    for (size_t i = 0; i < ns; ++i)
      if (trace->samples[i] == SU_NULL_SAMPLE) store<uint32_t>(&trace->samples[i], NAN_WORD);
  }
  trace->missing = 0;
  s.packed_size = SU_HDR_BYTES + 4 * trace->ns;
  return 0;
}

int segy_write_trace(module_instance *m, trace_record *trace, ErrorSlot &error) {
  segy_instance &s = as_segy_instance(m);
  if (!s.sink) programmer_abort("Programmer error: writing a SEG-Y module not open for it\n");
  if (!s.writer) {
    // The first trace of the answer fixes the file's trace length and
    // interval: those of the time window asked for.
    segy_writer_settings settings;
    settings.samples = trace->ns;
    settings.interval = trace->dt;
    settings.volume = s.output.volume;
    settings.query = s.output.query;
    settings.date = s.output.date;
    s.writer = std::make_unique<segy_writer>(*s.sink, std::move(settings));
    if (s.writer->write_file_header(error) != 0) return -1;
  }
  unsigned char *header = s.disk_trace.data();
  su_pack_header(m, header, trace);

  // segyio finds a file's geometry by the line numbers at bytes 189 and 193.
  // A 2D line stores none there (its traces are numbered by CMP, shot, ...);
  // a trace that has none gets line 1 and its own number along the line, so
  // that the file opens like a single inline.  Numbers that are there stay.
  std::optional<segy_line_numbers> line_numbers;
  const field_context_t *context = m->field_context;
  if (context && (*context)[0] != 2 && su_get_i32(header, SU_INLINE) == 0 &&
      su_get_i32(header, SU_CROSSLINE) == 0)
    line_numbers = segy_line_numbers{1, trace->second};

  const float *samples = trace->missing ? nan_buffer : trace->samples;
  if (s.writer->write_trace(header, samples, trace->ns, line_numbers, error) != 0) return -1;
  s.packed_size = SU_HDR_BYTES + 4 * trace->ns;
  return 0;
}

}  // namespace zemio
