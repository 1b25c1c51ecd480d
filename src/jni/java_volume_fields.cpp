/*
 * Moves a volume's description between the Java object's fields and the native header. For a new
 * volume the fields are read into the header and the create settings, then checked, before
 * libzemio_open uses them; for an existing one the opened header and brick sizes are written back.
 * Both directions lean on java_fields turning into a no-op after the first failure, so they test
 * for an exception at a few points and not after each field. Units and names converted on the way
 * in are converted back on the way out.
 */
#include "jni/java_volume_fields.h"

#include "base/query_fields.h"
#include "jni/java_exceptions.h"
#include "jni/java_fields.h"

namespace zemio {

namespace {

// Zero, negative and out-of-range numbers give an empty name, so the table is never indexed
// outside its bounds. A volume without a fourth field therefore shows Java an empty string, not
// null.
const char *short_field_name(int32_t field) {
  if (field <= 0 || static_cast<uint32_t>(field) >= QUERY_FIELD_COUNT) return "";
  return field_defns[field].name;
}

// The second dimension must be a query field: a volume without one could
// be created, but none of its tiles ever placed or found.
bool check_second_field(JNIEnv *env, const java_query_field &second) {
  if (second.field != 0) return true;
  if (second.is_null || second.text.empty())
    raise_java(env, JAVA_ILLEGAL_ARGUMENT,
               "secondField is not set: it must name the field of the second dimension (for "
               "example \"cl\", or \"cmp\" for a 2D line)");
  else
    raise_javaf(env, JAVA_ILLEGAL_ARGUMENT,
                "secondField \"%s\" is not a query field (for example \"cl\", or \"cmp\" for a "
                "2D line)",
                second.text.c_str());
  return false;
}

}  // namespace

// Reads the fields first and judges the values afterwards. The volume is changed as it goes, so
// after a false result it may hold a mixture of old and new values and must not be opened with
// them.
bool read_volume_fields(JNIEnv *env, jobject object, libzemio_volume &volume) {
  java_fields f(env, object);
  idx_hdr &h = volume.hdr();
  volume.file_size_mb = f.get_int("maxFileSize");
  volume.tile_size[0] = f.get_int("tileSizeIL");
  volume.tile_size[1] = f.get_int("tileSizeCL");
  h.sample_bytes = static_cast<uint32_t>(f.get_int("bytesPerSample"));
  h.samples_per_brick = static_cast<uint32_t>(f.get_int("samplesPerBrick"));
  // Read, but the sizes come from the header: they are worked out from it
  // before the first brick is written.
  f.get_int("headerBrickBytes");
  f.get_int("sampleBrickBytes");
  h.sg_il_min = f.get_int("sgInlineMin");
  h.sg_il_max = f.get_int("sgInlineMax");
  h.il_increment = f.get_int("sgInlineIncrement");
  h.sg_cl_min = f.get_int("sgCrosslineMin");
  h.sg_cl_max = f.get_int("sgCrosslineMax");
  h.cl_increment = f.get_int("sgCrosslineIncrement");
  const std::optional<java_query_field> second = f.get_query_field("secondField");
  // An empty optional means an exception is pending, possibly from one of the integer reads above;
  // those give 0 after a failure and are not tested one by one.
  if (!second) return false;
  h.second_field = second->field;
  const std::optional<java_query_field> fourth = f.get_query_field("fourthField");
  if (!fourth) return false;
  h.fourth_field = fourth->field;
  // The subgrid of the fourth dimension is read only when that dimension exists; otherwise the
  // header keeps the values it had.
  if (h.fourth_field != 0) {
    h.sg_fourth_min = f.get_int("sgFourthMin");
    h.sg_fourth_max = f.get_int("sgFourthMax");
    h.fourth_increment = f.get_int("sgFourthIncrement");
  }
  h.max_bin_count = static_cast<uint32_t>(f.get_int("maxBinCount"));
  h.il_min = f.get_int("dataInlineMin");
  h.il_max = f.get_int("dataInlineMax");
  h.cl_min = f.get_int("dataCrosslineMin");
  h.cl_max = f.get_int("dataCrosslineMax");
  h.fourth_min = f.get_int("dataFourthMin");
  h.fourth_max = f.get_int("dataFourthMax");
  bool time = f.get_bool("timeVolume");
  volume.vertical_dimension = time ? 1 : 2;
  // The Java field is in coarser units than the header: a first sample of 4 is stored as 4000 for
  // a time volume and as 40 otherwise. write_volume_fields divides by the same factors.
  h.trace_delrt = f.get_int("dataFirstSample") * (time ? 1000 : 10);
  // The fraction is cut off, not rounded: 2000.7 becomes 2000, and 0.5 becomes 0, which the dt
  // test below refuses.
  h.trace_dt = static_cast<uint32_t>(static_cast<int64_t>(f.get_float("dataSampleRateRaw")));
  h.trace_ns = static_cast<uint32_t>(f.get_int("dataSampleCount"));
  h.trace_count = f.get_int("dataTraceCount");
  time = f.get_bool("timeVolume");
  volume.vertical_dimension = time ? 1 : 2;
  h.brick_indexed = f.get_bool("horizontalSliceTranspose") ? 1 : 0;
  // The header length doubles as the switch for header bricks: settings_for in libzemio.cpp stores
  // headers only when hdr_bytes is not 0.
  if (f.get_bool("hasNoHeaderBrick")) h.hdr_bytes = 0;
  else h.hdr_bytes = static_cast<uint32_t>(volume.bricks->header_len);
  // Must come before the value checks. After a failed read the remaining fields are 0, and a check
  // would then raise a misleading second exception over the one pending.
  if (!f.ok()) return false;

  if (!check_second_field(env, *second)) return false;
  // A volume without samples or without an interval has no bricks to
  // write: refused before anything is created.
  if (h.trace_ns == 0) {
    raise_java(env, JAVA_ILLEGAL_ARGUMENT, "ns = 0");
    return false;
  }
  if (h.trace_dt == 0) {
    raise_java(env, JAVA_ILLEGAL_ARGUMENT, "dt = 0");
    return false;
  }
  // A negative Java value became a large unsigned number in the cast above and is refused here
  // too.
  if (h.sample_bytes != 1 && h.sample_bytes != 2 && h.sample_bytes != 4) {
    raise_java(env, JAVA_RUNTIME_EXCEPTION, "invalid bytesPerSample");
    return false;
  }
  if (h.samples_per_brick == 0) {
    raise_java(env, JAVA_RUNTIME_EXCEPTION, "samplesPerBrick == 0");
    return false;
  }
  return true;
}

// The volume must have been opened for its bricks, since brick sizes are written as well as header
// values. A failure part way leaves the earlier fields already changed in the Java object; the
// caller closes the volume again.
bool write_volume_fields(JNIEnv *env, jobject object, const libzemio_volume &volume) {
  java_fields f(env, object);
  const idx_hdr &h = volume.bricks->hdr;
  const brick_geometry &g = volume.geometry();
  const bool time = h.vertical_dimension == 1;
  f.set_int("fileVersion", static_cast<int32_t>(h.version));
  f.set_int("maxFileSize", static_cast<int32_t>(h.max_file_size));
  f.set_int("tileSizeIL", static_cast<int32_t>(h.il_tile_width));
  f.set_int("tileSizeCL", static_cast<int32_t>(h.cl_tile_width));
  f.set_int("bytesPerSample", static_cast<int32_t>(h.sample_bytes));
  f.set_int("samplesPerBrick", static_cast<int32_t>(h.samples_per_brick));
  f.set_int("headerBrickBytes", g.hdr_brick_bytes);
  f.set_int("sampleBrickBytes", g.ns_brick_bytes);
  f.set_int("sgInlineMin", h.sg_il_min);
  f.set_int("sgInlineMax", h.sg_il_max);
  f.set_int("sgInlineIncrement", h.il_increment);
  f.set_int("sgCrosslineMin", h.sg_cl_min);
  f.set_int("sgCrosslineMax", h.sg_cl_max);
  f.set_int("sgCrosslineIncrement", h.cl_increment);
  f.set_int("sgFourthMin", h.sg_fourth_min);
  f.set_int("sgFourthMax", h.sg_fourth_max);
  f.set_int("sgFourthIncrement", h.fourth_increment);
  f.set_string("secondField", short_field_name(h.second_field));
  f.set_string("fourthField", short_field_name(h.fourth_field));
  f.set_int("maxBinCount", static_cast<int32_t>(h.max_bin_count));
  f.set_int("dataInlineMin", h.il_min);
  f.set_int("dataInlineMax", h.il_max);
  f.set_int("dataCrosslineMin", h.cl_min);
  f.set_int("dataCrosslineMax", h.cl_max);
  f.set_int("dataFourthMin", h.fourth_min);
  f.set_int("dataFourthMax", h.fourth_max);
  // Integer division drops any remainder: a time volume's 4500 reaches Java as 4.
  f.set_int("dataFirstSample", time ? h.trace_delrt / 1000 : h.trace_delrt / 10);
  f.set_float("dataSampleRateRaw", static_cast<float>(h.trace_dt));
  f.set_int("dataSampleCount", static_cast<int32_t>(h.trace_ns));
  f.set_int("dataTraceCount", static_cast<int32_t>(h.trace_count));
  f.set_bool("timeVolume", time);
  f.set_bool("horizontalSliceTranspose", h.brick_indexed != 0);
  f.set_bool("hasNoHeaderBrick", h.hdr_bytes == 0);
  return f.ok();
}

}  // namespace zemio
