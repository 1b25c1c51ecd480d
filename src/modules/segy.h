// "segy": SEG-Y files, read and written front to back.
//
// The input of write, update and analyse runs with type=segy, and the output
// of read runs with type=segy.  A SEG-Y trace header is an SU header in the
// SEG-Y byte order (segy_layout.h), so a SEG-Y trace becomes the SU trace a
// field-by-field conversion gives, and from there on everything is as for
// "su": the same key mapping, vertical unit and settings (the instance is an
// SU instance), and volumes written from SEG-Y are ordinary SU brick volumes.
//
// Reading: the file headers are read by open(), so a file that is not SEG-Y
// at all, or ends inside its headers, fails there; the byte order is the
// file's own (from its binary header), whatever endian= said.  A failure
// inside the traces stops the input: next_trace sets the error and every
// later call fails the same way.
//
// Writing: the textual and binary headers go out with the first trace, whose
// sample count and interval they carry; an answer without traces writes
// nothing, as it does for SU.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/byte_stream.h"
#include "modules/segy_reader.h"
#include "modules/segy_writer.h"
#include "modules/su.h"

namespace zemio {

// What the textual header of a written file says.
struct segy_output_settings {
  std::string volume;  // the volume the traces come from
  std::string query;
  std::string date;
};

struct segy_instance : su_instance {
  segy_output_settings output;
  // Reading.
  std::unique_ptr<byte_source> source;
  std::unique_ptr<segy_reader> reader;
  // Writing.
  std::unique_ptr<byte_sink> sink;
  std::unique_ptr<segy_writer> writer;
};

// Registers the "segy" module.
void segy_init();

// The SEG-Y instance behind a module instance (which must be one).
segy_instance &as_segy_instance(module_instance *m);
// Whether a module instance is a SEG-Y one.
bool is_segy_instance(const module_instance *m);

std::unique_ptr<module_instance> segy_new(const trace_module *functions);
void segy_destroy(module_instance *m);
// Opens the file or stream; for reading, reads the file headers too.  0, or
// -1 with `error` set.
int segy_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error);
// For reading, says how many trace headers gave a stale sample count; for
// writing, hands the last traces on.  0, or -1 with `error` set.
int segy_close(module_instance *m, ErrorSlot &error);
// 0 a trace; -1 the end of the file; -3 with `error` set when the file
// cannot be read on (cut short, or traces that are not where the binary
// header puts them).
int segy_next_trace(module_instance *m, trace_record *trace, ErrorSlot &error);
// 0, or -1 with `error` set.
int segy_write_trace(module_instance *m, trace_record *trace, ErrorSlot &error);

}  // namespace zemio
