// The command line's configuration record.
//
// Holds every option with its default; written by the option parser and its
// validation pass, then turned into the settings the core is handed
// (run_settings.h).  Nothing outside the command line reads it.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/tile_index.h"
#include "modules/module.h"

namespace zemio {

// Invalid-trace policies.
inline constexpr int INVALID_DEFAULT = 0;
inline constexpr int INVALID_STRICT = 1;
inline constexpr int INVALID_IGNORE = 2;

// Brick checksum policies on read.
inline constexpr int CHECKSUMS_CHECK = 0;
inline constexpr int CHECKSUMS_WARN = 1;
inline constexpr int CHECKSUMS_SKIP = 2;

struct Config {
  int verbose = 0;
  int mode = 0;
  int interactive = 0;
  double il_spacing = 0;
  double cl_spacing = 0;
  int pad_query = 0;
  int arbline_3d = 0;
  int full_headers = 0;
  int no_headers = 0;
  int checksums = CHECKSUMS_CHECK;
  std::optional<std::string> endian;  // as given
  int input_byte_order = 1234;
  int sample_size = 0;
  std::array<int, 2> tile_size{0, 0};
  int file_size = 4095;
  int invalid = INVALID_DEFAULT;
  int bin_count = 0;
  int tile_cache = 2048;
  int samples_per_brick = 0;
  int write_time = 0;
  int write_depth = 0;
  int ignore_subgrid = 0;
  std::optional<std::string> compression;
  int compression_type = COMPRESSION_NONE;
  int dct_snr_target = 60;
  int optimize_gathers = 0;
  std::optional<std::string> fold_map;
  std::optional<std::string> fourthd_field;
  int csv = 0;
  int fix_invalid_samples = 0;
  std::optional<std::string> in_file;
  std::optional<std::string> out_file;
  module_ptr input_module;
  module_ptr output_module;
  std::optional<std::string> fourthd_name;
  std::optional<std::string> type;
  std::optional<std::string> query;
  std::optional<std::string> survey;
  std::optional<std::string> subgrid;
  std::optional<std::string> line;
  std::vector<std::string> input_files;
  std::optional<std::string> key;
  int del = 0;  // md_set deletes the key ("delete" is a C++ keyword)
};

extern Config config;

// Resets every field to its start-up value (zero / absent), keeping nothing.
void config_clear();

}  // namespace zemio
