/*
 * Prints what an open volume's index header and brick geometry say about it, either as an aligned
 * table for people or as comma-separated rows for programs. Both printers take the scale from
 * units_of and the vertical range from axis_of, then write general facts first and the value range
 * of each indexed field last. They only read the volume, and both stop before the ranges when it
 * holds no traces.
 */
#include "cli/summary.h"

#include <cstdio>

#include "base/byteorder.h"
#include "base/query_fields.h"
#include "index/fnv.h"

namespace zemio {

namespace {

// The volume's own byte order: this machine's, unless its data is swapped.
const char *stored_byte_order(const brick_module &bm) {
  return volume_byte_order_name(HOST_BYTE_ORDER, bm.swab != 0);
}

// The label tails are padded to the same width, so the table's columns line up for time and depth
// alike.
struct summary_units {
  bool time;
  float scale;  // volume units to ms or m
  const char *unit;
};

summary_units units_of(const idx_hdr &hdr) {
  // Only the value 1 means time; every other value is shown as depth. A stored 4000 becomes 4 ms
  // on a time axis, and a stored 50 becomes 5 m on a depth axis.
  const bool time = hdr.vertical_dimension == 1;
  return {time, time ? 0.001f : 0.1f, time ? "(ms):" : "(m): "};
}

std::string trace_count_text(const idx_hdr &hdr) {
  // A negative count stands for a number not known. It differs from zero: the printers still show
  // the ranges for an unknown count, but not for an empty volume.
  if (hdr.trace_count < 0) return "UNKNOWN";
  return format("%llu", static_cast<unsigned long long>(hdr.trace_count));
}

const char *short_name(int32_t field) { return index_field_name(field); }
const char *su_name(int32_t field) {
  // The negative test must come before the cast, which would turn -1 into a huge index; together
  // the two tests keep the table lookup in bounds.
  if (field < 0 || static_cast<uint32_t>(field) >= QUERY_FIELD_COUNT) return "unknown";
  // A field without an SU name of its own is shown under its general name.
  const char *n = field_defns[field].su_name;
  return n ? n : field_defns[field].name;
}
const char *upper_name(int32_t field) {
  if (field < 0 || static_cast<uint32_t>(field) >= QUERY_FIELD_COUNT) return "UNKNOWN";
  return field_defns[field].upper_name;
}

// First, last and step of the vertical axis in ms or m, computed in single
// precision as the volume's readers have always shown them.
struct vertical_axis {
  float first, last, step;
};
vertical_axis axis_of(const idx_hdr &hdr, float s) {
  const float first = static_cast<float>(hdr.trace_delrt) * s;
  // The offset of the last sample is worked out in 64-bit integers, since interval times count can
  // pass 32 bits, and becomes a float only at the end. With start 0, interval 4000, 1501 samples
  // and scale 0.001, it is 4000 * 1500 = 6000000, shown as 6000 ms.
  const float last = static_cast<float>(static_cast<int64_t>(hdr.trace_delrt) +
                                        static_cast<int64_t>(hdr.trace_dt) *
                                            (static_cast<int64_t>(hdr.trace_ns) - 1)) *
                     s;
  return {first, last, static_cast<float>(hdr.trace_dt) * s};
}

void print_table(const brick_module &bm) {
  const idx_hdr &h = bm.hdr;
  const brick_geometry &g = bm.geom;
  const summary_units u = units_of(h);
  const vertical_axis axis = axis_of(h, u.scale);
  std::printf("Format:         %-15s # of Samples:         %d\n", bm.functions->name,
              static_cast<int>(h.trace_ns));
  // The interval is printed as stored, in microseconds or decimetres, which is why the format
  // string changes with the axis. The first and last samples below are scaled to ms or m.
  std::printf(u.time ? "Traces:         %-15s Sample Interval (us): %u\n"
                     : "Traces:         %-15s Sample Interval (dm): %u\n",
              trace_count_text(h).c_str(), h.trace_dt);
  // The first sample is rounded to a whole number, while the last one is printed with %g and may
  // keep a fraction.
  std::printf("Endian:         %-15s 1st Sample %s      %.f\n", stored_byte_order(bm), u.unit,
              static_cast<double>(axis.first));
  // Counts a trace as a 240-byte header plus four bytes a sample, whatever sample size the volume
  // stores: 1501 samples give 6244.
  std::printf("Trace Size:     %-5d bytes     ", static_cast<int>(h.trace_ns * 4 + 240));
  std::printf("Last Sample %s     %g\n", u.unit, static_cast<double>(axis.last));
  // A 3D tile has a width in both directions. Otherwise only the crossline width counts, labelled
  // with the second field's name and a plural s.
  const std::string tile_size =
      h.survey_type == 3 ? format("%d IL/%d CL", static_cast<int>(h.il_tile_width),
                                  static_cast<int>(h.cl_tile_width))
                         : format("%d %ss", static_cast<int>(h.cl_tile_width),
                                  short_name(h.second_field));
  std::printf("Tile size:      %-15s Tile bytes:           %llu\n", tile_size.c_str(),
              static_cast<unsigned long long>(g.tile_bytes));
  std::printf("Brick bytes:    %-15d Type:                 %s\n", g.ns_brick_bytes,
              h.brick_indexed ? "Brick Indexed" : "Tile Indexed");
  // A count of one or less says nothing about bins and gets no row. With a fourth field or gather
  // optimization in use, the bins are labelled as the fifth dimension.
  if (h.max_bin_count > 1)
    std::printf(h.fourth_field || h.optimize_gathers ? "5th-D bin count: %u\n"
                                                     : "4th-D bin count: %u\n",
                h.max_bin_count);
  if (h.optimize_gathers) std::printf("Gather traces:  %-5d\n", traces_per_tile(h));
  std::printf("\n");
  std::printf("\n");
  // Without traces there are no value ranges to show, so the table ends here.
  if (h.trace_count == 0) return;
  const std::string rule(66, '-');
  std::printf("Header    Value Range         Sort(*)   Std Header      Indexed?\n");
  std::printf("%s\n", rule.c_str());
  if (h.survey_type == 3)
    std::printf("inline    %-19s           INLINE          Yes\n",
                format("%d-%d[%d]", h.il_min, h.il_max, h.il_increment).c_str());
  // The cl_ members hold the range of the second field, whichever field that is, so this row
  // serves 2D lines as well as 3D crosslines.
  std::printf("%-9s %-19s           %-15s Yes\n", su_name(h.second_field),
              format("%d-%d[%d]", h.cl_min, h.cl_max, h.cl_increment).c_str(),
              upper_name(h.second_field));
  // Field number zero means that the volume has no fourth dimension.
  if (h.fourth_field)
    std::printf("%-9s %-19s           %-15s Yes\n", su_name(h.fourth_field),
                format("%d-%d[%d]", h.fourth_min, h.fourth_max, h.fourth_increment).c_str(),
                upper_name(h.fourth_field));
  std::printf("%-9s %-19s                           Yes\n", u.time ? "time" : "depth",
              format("%g-%g[%g]", static_cast<double>(axis.first), static_cast<double>(axis.last),
                     static_cast<double>(axis.step))
                  .c_str());
  std::printf("%s\n", rule.c_str());
}

void print_csv(const brick_module &bm) {
  const idx_hdr &h = bm.hdr;
  const brick_geometry &g = bm.geom;
  const summary_units u = units_of(h);
  const vertical_axis axis = axis_of(h, u.scale);
  std::printf("metadata,Format,%-15s\n", bm.functions->name);
  std::printf("metadata,Traces,%s\n", trace_count_text(h).c_str());
  std::printf("metadata,Endian,%s\n", stored_byte_order(bm));
  std::printf("metadata,Trace Size,%-5d\n", static_cast<int>(h.trace_ns * 4 + 240));
  std::printf("metadata,# of Samples,%u\n", h.trace_ns);
  std::printf("metadata,Bits Per Sample,%d\n", static_cast<int>(h.sample_bytes * 8));
  // Unlike the table, this row gives the scaled interval: a stored 4000 on a time axis prints as
  // 4.
  std::printf("metadata,Sample Interval,%.f\n", static_cast<double>(axis.step));
  std::printf("metadata,1st Sample,%.f\n", static_cast<double>(axis.first));
  std::printf("metadata,Last Sample,%g\n", static_cast<double>(axis.last));
  std::printf("metadata,Third Dimension,%s\n", u.time ? "time" : "depth");
  if (h.max_bin_count > 1)
    std::printf(h.fourth_field ? "metadata,5th-D bin count: %u\n"
                               : "metadata,4th-D bin count: %u\n",
                h.max_bin_count);
  std::printf("metadata,Tile size (IL),%-15d\n", static_cast<int>(h.il_tile_width));
  std::printf("metadata,Tile size (CL),%-15d\n", static_cast<int>(h.cl_tile_width));
  std::printf("metadata,Tile bytes,%llu\n", static_cast<unsigned long long>(g.tile_bytes));
  std::printf("metadata,Brick bytes,%-15d\n", g.ns_brick_bytes);
  std::printf("metadata,Headers,%s\n", h.hdr_bytes ? "Yes" : "No");
  // Compression has a row only for the values 1 and 2, so a reader of the CSV must cope with its
  // absence.
  if (h.compression == 1) std::printf("metadata,Compression,zlib\n");
  if (h.compression == 2) {
    std::printf("metadata,Compression,DCT\n");
    std::printf("metadata,DCT target,%d\n", static_cast<int>(h.dct_target));
  }
  // The last line of the first tile, counted from the subgrid's origin and not from the lowest
  // line found in the data. Origin 100, increment 2 and width 16 give 100 + 2 * 15 = 130.
  const int32_t cl_last =
      h.sg_cl_min + h.cl_increment * (static_cast<int32_t>(h.cl_tile_width) - 1);
  if (h.survey_type == 3) {
    const int32_t il_last =
        h.sg_il_min + h.il_increment * (static_cast<int32_t>(h.il_tile_width) - 1);
    // For lines the bracket holds the increment; for samples it holds the number of samples in a
    // brick.
    std::printf("metadata,Top Left Tile,il:%d-%d[%d]+cl:%d-%d[%d]+samples:0-%d[%d]\n", h.sg_il_min,
                il_last, h.il_increment, h.sg_cl_min, cl_last, h.cl_increment,
                static_cast<int>(h.trace_ns) - 1, static_cast<int>(h.samples_per_brick));
  } else {
    std::printf("metadata,Top Left Tile,%s:%d-%d[%d]+samples:0-%d[%d]\n", su_name(h.second_field),
                h.sg_cl_min, cl_last, h.cl_increment, static_cast<int>(h.trace_ns) - 1,
                static_cast<int>(h.samples_per_brick));
  }
  // The metadata rows above are complete even for an empty volume; only the header rows are left
  // out.
  if (h.trace_count == 0) return;
  if (h.survey_type == 3)
    std::printf("header,inline,%d,%d,%d,INLINE,Yes\n", h.il_min, h.il_max, h.il_increment);
  std::printf("header,%s,%d,%d,%d,%s,Yes\n", su_name(h.second_field), h.cl_min, h.cl_max,
              h.cl_increment, upper_name(h.second_field));
  std::printf("header,%s,%g,%g,%g,%s,Yes\n", u.time ? "time" : "depth",
              static_cast<double>(axis.first), static_cast<double>(axis.last),
              static_cast<double>(axis.step), u.time ? "TIME" : "DEPTH");
  if (h.fourth_field)
    std::printf("header,%s,%d,%d,%d,%s,Yes\n", su_name(h.fourth_field), h.fourth_min,
                h.fourth_max, h.fourth_increment, upper_name(h.fourth_field));
}

}  // namespace

void print_volume_summary(const brick_module &bm, bool csv) {
  if (csv)
    print_csv(bm);
  else
    print_table(bm);
  // Standard output is usually buffered in full when it goes to a file or pipe, so the flush hands
  // the summary on before the caller continues.
  std::fflush(stdout);
}

}  // namespace zemio
