#include "index/header_check.h"

#include <climits>
#include <cstdint>

#include "base/query_fields.h"
#include "base/runtime.h"

namespace zemio {

namespace {

// Fields a volume can be indexed on in its second dimension: the crossline
// of a 3D volume, or the field a 2D line is numbered by.
bool is_second_dimension_field(int32_t f) {
  return f == TRACE_CL || f == TRACE_CHANNEL || f == TRACE_CMP || f == TRACE_SHOT ||
         f == TRACE_RECST;
}

// The first value that fails, with what is wrong with it.
struct refusal {
  const char *field = nullptr;
  long long value = 0;
  const char *why = "";
};

std::optional<refusal> first_unusable_value(const idx_hdr &h) {
  auto refuse = [](const char *field, long long value, const char *why = "") {
    return std::optional<refusal>(refusal{field, value, why});
  };
  if (h.version > 9) return refuse("version", h.version);
  if (h.survey_type != 2 && h.survey_type != 3) return refuse("survey_type", h.survey_type);
  if (h.sample_bytes != 1 && h.sample_bytes != 2 && h.sample_bytes != 4)
    return refuse("sample_bytes", h.sample_bytes);
  if (h.samples_per_brick == 0) return refuse("samples_per_brick", h.samples_per_brick);
  // Widths and steps are multiplied and divided by in signed arithmetic.
  if (h.il_tile_width == 0 || h.il_tile_width > INT32_MAX)
    return refuse("il_tile_width", h.il_tile_width);
  if (h.cl_tile_width == 0 || h.cl_tile_width > INT32_MAX)
    return refuse("cl_tile_width", h.cl_tile_width);
  if (h.il_increment < 1) return refuse("il_increment", h.il_increment);
  if (h.cl_increment < 1) return refuse("cl_increment", h.cl_increment);
  // 0 is how volumes of version 7 and older said "the usual one".
  if (h.second_field != 0 && !is_second_dimension_field(h.second_field))
    return refuse("second_field", h.second_field);
  if (h.fourth_field != 0) {
    if (h.fourth_field < 0 || !is_fourth_dimension_field(static_cast<uint32_t>(h.fourth_field)))
      return refuse("fourth_field", h.fourth_field);
    if (h.fourth_increment < 1) return refuse("fourth_increment", h.fourth_increment);
    if (h.sg_fourth_max < h.sg_fourth_min)
      return refuse("sg_fourth_max", h.sg_fourth_max, ", below sg_fourth_min");
  }
  if (h.survey_type == 3) {
    if (h.sg_il_max < h.sg_il_min) return refuse("sg_il_max", h.sg_il_max, ", below sg_il_min");
    if (h.sg_cl_max < h.sg_cl_min) return refuse("sg_cl_max", h.sg_cl_max, ", below sg_cl_min");
  }
  // Every location is read bin by bin; bin numbers are 32-bit.
  if (h.max_bin_count == 0 || h.max_bin_count > INT32_MAX)
    return refuse("max_bin_count", h.max_bin_count);
  if (h.trace_ns > static_cast<uint32_t>(MAX_TRACE_SAMPLES))
    return refuse("trace_ns", h.trace_ns, ", more than a trace can hold");
  if (h.trace_count < 0) return refuse("trace_count", h.trace_count);
  // Only a volume that holds no trace yet has no trace length.
  if (h.trace_ns == 0 && h.trace_count != 0)
    return refuse("trace_ns", h.trace_ns, " in a volume of traces");
  if (h.vertical_dimension > 2) return refuse("vertical_dimension", h.vertical_dimension);
  if (h.compression > 2) return refuse("compression", h.compression);
  // Every tile was placed in data files of at most this many MB.
  if (h.max_file_size == 0) return refuse("max_file_size", 0);
  return std::nullopt;
}

}  // namespace

int index_check_header(const idx_hdr &hdr, ErrorSlot &error) {
  if (hdr.version == 0) return 0;
  const std::optional<refusal> bad = first_unusable_value(hdr);
  if (!bad) return 0;
  set_system_error(error, "volume index is corrupt: unusable volume header (%s is %lld%s)",
                   bad->field, bad->value, bad->why);
  return -1;
}

}  // namespace zemio
