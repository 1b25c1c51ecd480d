/*
 * Translates the global configuration record into the separate settings structures that the
 * volume, SU, SEG-Y and query code take. Each function builds a fresh structure by value and
 * leaves the configuration as it is, so the options must be complete before the first call.
 * Integer flags become booleans here, and numeric choices become enumerators.
 */
#include "cli/run_settings.h"

#include <ctime>

#include "cli/config.h"

namespace zemio {

namespace {

vertical_unit unit_from_options() {
  // Time wins if both flags are set; with neither, the unit stays unspecified.
  if (config.write_time) return vertical_unit::time;
  if (config.write_depth) return vertical_unit::depth;
  return vertical_unit::unspecified;
}

}  // namespace

volume_settings volume_settings_from_options() {
  volume_settings s;
  s.mode = config.mode;
  s.line_name = config.line;
  s.tile_cache_mb = config.tile_cache;
  // Any value other than warn or skip ends up as check, the strict default; the invalid-trace
  // choice below falls back to keep in the same way.
  s.checksums = config.checksums == CHECKSUMS_WARN   ? checksum_policy::warn
                : config.checksums == CHECKSUMS_SKIP ? checksum_policy::skip
                                                     : checksum_policy::check;
  s.invalid = config.invalid == INVALID_STRICT   ? invalid_trace_policy::strict
              : config.invalid == INVALID_IGNORE ? invalid_trace_policy::ignore
                                                 : invalid_trace_policy::keep;
  s.ignore_subgrid = config.ignore_subgrid != 0;
  s.unit = unit_from_options();
  s.compression = config.compression_type;
  s.dct_snr_target = config.dct_snr_target;
  s.sample_bits = config.sample_size;
  s.samples_per_brick = config.samples_per_brick;
  // The sense turns round here: the option says to leave headers out, the setting says to store
  // them.
  s.store_headers = !config.no_headers;
  s.file_size_mb = config.file_size;
  return s;
}

su_settings su_input_settings_from_options() {
  su_settings s;
  s.input_byte_order = config.input_byte_order;
  s.unit = unit_from_options();
  s.fix_invalid_samples = config.fix_invalid_samples != 0;
  // A plain uncompressed write keeps the second core busy converting and
  // writing tiles; a reading thread would then cost more than it saves.
  s.read_ahead_thread = !(config.mode == MODE_WRITE && config.compression_type == COMPRESSION_NONE);
  return s;
}

su_settings su_output_settings_from_options() {
  su_settings s;
  s.no_headers = config.no_headers != 0;
  s.interactive = config.interactive;
  return s;
}

segy_output_settings segy_output_settings_from_options() {
  segy_output_settings s;
  s.volume = config.in_file.value_or("");
  if (config.line) s.volume += " LINE " + *config.line;
  s.query = config.query.value_or("");
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char text[32] = "";
  // If the time cannot be broken down, the buffer keeps its empty text and the date stays blank.
  // The formatted date takes 23 characters and a terminator, which fits the 32 bytes.
  if (gmtime_r(&now, &utc)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  s.date = text;
  return s;
}

read_settings read_settings_from_options() {
  read_settings s;
  s.pad_query = config.pad_query != 0;
  s.interactive = config.interactive;
  // A session asks the one open volume again and again.
  s.keep_tiles = config.interactive != 0;
  s.il_spacing = config.il_spacing;
  s.cl_spacing = config.cl_spacing;
  s.arbline_nearby_points = config.arbline_3d != 0;
  return s;
}

// The volume supplies the base description; the two values set afterwards depend on the run and
// replace whatever that description held.
query_volume query_volume_for_options(const brick_module &volume) {
  query_volume v = query_volume_of(volume);
  v.interactive = config.interactive;
  v.full_headers = config.full_headers != 0;
  return v;
}

}  // namespace zemio
