// Small volumes written and read through the core the way a program that
// embeds it does: settings passed in, error records back, no command line.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/data_file.h"
#include "base/error.h"

namespace zemio::testing {

// A 3D grid of inlines il0..il1 and crosslines cl0..cl1 (step cl_step),
// every location holding one trace of `ns` samples.
struct small_grid {
  int il0 = 1, il1 = 12;
  int cl0 = 10, cl1 = 30, cl_step = 2;
  int ns = 50;
  std::array<int, 2> tile{5, 4};
  int compression = 0;  // COMPRESSION_NONE or COMPRESSION_ZLIB
  int locations() const { return (il1 - il0 + 1) * ((cl1 - cl0) / cl_step + 1); }
};

// Sample s of the trace at (il, cl): exact in 32-bit samples.
float synthetic_sample(int il, int cl, int s);

// What writing a volume came to: the first failure and where it was met
// ("write" of a trace, "close"), or none.
struct write_result {
  ErrorSlot error;
  std::string stage;
  int traces_written = 0;  // traces accepted before the failure
};

// Creates `dir` and writes every location of the grid, inline by inline,
// through the data files of `files` (POSIX when null).  A failed trace
// stops the writing; the volume is closed either way, as a host would.
write_result write_small_volume(const std::string &dir, const small_grid &grid,
                                file_system *files = nullptr);

// One trace as a query returned it.
struct read_trace_result {
  int il = 0;
  int cl = 0;
  std::vector<float> samples;
};

// What reading came to: the traces, or the first failure and where it was
// met ("open", "parse", "read", "close").
struct read_result {
  std::vector<read_trace_result> traces;
  ErrorSlot error;
  std::string stage;
};

// Opens the volume at `dir` for reading through `files` (POSIX when null)
// and runs `query_text` against it.
read_result read_small_volume(const std::string &dir, const std::string &query_text,
                              file_system *files = nullptr);

// Every trace of the grid, checked sample by sample; "" when all are there
// and right, else what was wrong.
std::string check_whole_grid(const small_grid &grid, const read_result &read);

}  // namespace zemio::testing
