#include "python/volume_reader.h"

#include <fcntl.h>

#include <cstring>

#include "base/modes.h"
#include "brick/brick_module.h"
#include "brick/open_close.h"
#include "modules/su.h"
#include "python/trace_collector.h"
#include "query/grid_samples.h"
#include "query/query_execute.h"
#include "query/query_parser.h"

namespace zemio::python {

std::unique_ptr<volume_reader> volume_reader::open(const std::string &path,
                                                   const std::optional<std::string> &line,
                                                   int cache_mb, ErrorSlot &error) {
  std::unique_ptr<volume_reader> reader(new volume_reader);
  reader->volume_ = io_module_get("su-bricks");
  reader->collector_ = zemio_module_new(&trace_collector_module());
  if (!reader->volume_)
    programmer_abort("Programmer error: the \"su-bricks\" module is not registered\n");
  reader->volume_->field_context = &reader->context_;
  reader->collector_->field_context = &reader->context_;

  volume_settings settings;
  settings.mode = MODE_READ;
  settings.line_name = line;
  settings.tile_cache_mb = cache_mb;
  if (brick_open(as_brick_module(reader->volume_.get()), path, O_RDONLY, settings, error) != 0)
    return nullptr;
  const brick_module &bm = as_brick_module(reader->volume_.get());
  reader->header_ = bm.hdr;
  reader->metadata_ = bm.index.metadata;
  reader->open_ = true;
  return reader;
}

volume_reader::~volume_reader() {
  ErrorSlot ignored;  // a read-only close has nothing left to lose
  close(ignored);
}

std::optional<trace_block> volume_reader::read(const std::string &query_text,
                                               const read_options &options, ErrorSlot &error) {
  const std::lock_guard lock(mutex_);
  if (!volume_) {
    set_system_error(error, "the volume is closed");
    return std::nullopt;
  }
  brick_module &bm = as_brick_module(volume_.get());
  query_volume described = query_volume_of(bm);
  described.full_headers = options.full_headers;
  // Minimal headers are the documented choice of read(); no line per query.
  described.warn_minimal_headers = false;
  const std::optional<query> q = query_parse(&described, query_text, error);
  if (error) return std::nullopt;

  trace_block block;
  // An empty result keeps the width of whole traces.
  block.samples_per_trace = static_cast<int32_t>(bm.hdr.trace_ns);
  block.first_delay = bm.hdr.trace_delrt;
  if (!q || q->items.empty()) return block;

  read_settings settings;
  settings.pad_query = options.pad_query;
  settings.report_count = false;
  // A Volume is held open for many reads, as a session is: the regions read
  // stay in the tile cache (bounded by cache_mb) for the next query.
  settings.keep_tiles = true;
  settings.il_spacing = options.il_spacing;
  settings.cl_spacing = options.cl_spacing;
  settings.arbline_nearby_points = options.arbline_nearby_points;

  // A block of the grid goes from the tiles straight into the block, tile
  // by tile, when it needs no stored headers: samples alone, or a time or
  // depth window whose headers hold only the location and the window.
  if (!options.headers || !q->read_headers)
    if (const std::optional<grid_samples_plan> plan = plan_grid_samples(*q, bm, settings))
      return read_grid(bm, *plan, options.headers, error);

  // Repeated reads tend to be of one shape: room for the last one's traces
  // saves growing the buffers step by step.
  if (options.headers) block.headers.reserve(last_traces_ * SU_HEADER_BYTES);
  block.samples.reserve(last_traces_ * static_cast<size_t>(bm.hdr.trace_ns));
  trace_collector &collector = as_trace_collector(collector_.get());
  collector.block = &block;
  collector.with_headers = options.headers;
  query_execute(*q, bm, collector_.get(), nullptr, settings, error);
  collector.block = nullptr;
  if (error) return std::nullopt;
  last_traces_ = block.traces;
  return block;
}

std::optional<trace_block> volume_reader::read_grid(brick_module &bm,
                                                    const grid_samples_plan &plan, bool headers,
                                                    ErrorSlot &error) {
  trace_block block;
  const size_t width = static_cast<size_t>(plan.width());
  block.samples.resize(plan.locations() * width);
  std::vector<grid_row> places(headers ? plan.locations() : 0);
  const int64_t rows =
      read_grid_samples(bm, plan, block.samples.data(), headers ? places.data() : nullptr, error);
  if (rows < 0) return std::nullopt;
  block.traces = static_cast<size_t>(rows);
  block.samples.resize(block.traces * width);
  // An empty result keeps the width of whole traces, as the executor's does.
  block.samples_per_trace = rows > 0 ? plan.width() : static_cast<int32_t>(bm.hdr.trace_ns);
  block.first_delay = rows > 0 ? plan.delay : bm.hdr.trace_delrt;
  last_traces_ = block.traces;
  if (!headers) return block;

  // The headers the executor gives such traces: nothing stored, the
  // location and window, and the mark of a missing trace, packed by the
  // SU module as `zemio read` writes them.
  if (!header_record_) header_record_ = zemio_alloc_trace();
  trace_record &trace = *header_record_;
  trace.fourth = 0;
  trace.trid = 0;
  trace.ns = plan.width();
  trace.dt = static_cast<int>(bm.hdr.trace_dt);
  trace.delrt = plan.delay;
  trace.is_time = bm.hdr.vertical_dimension != 2;
  trace.pad_before = 0;
  trace.pad_after = 0;
  trace_collector &collector = as_trace_collector(collector_.get());
  module_instance *packer = collector.header_packer.get();
  packer->field_context = collector_->field_context;
  block.headers.resize(block.traces * SU_HEADER_BYTES);
  // Every trace's header is blank but for the fields the packer sets, and
  // it sets the same ones for every trace: one blank record serves all.
  std::memset(trace.header, 0, sizeof trace.header);
  for (size_t i = 0; i < block.traces; ++i) {
    trace.il = places[i].il;
    trace.second = places[i].second;
    trace.missing = places[i].found ? 0 : 1;
    su_pack_header(packer, block.headers.data() + i * SU_HEADER_BYTES, &trace);
  }
  return block;
}

const idx_hdr &volume_reader::header() const { return header_; }

const metadata_table &volume_reader::metadata() const { return metadata_; }

int volume_reader::close(ErrorSlot &error) {
  const std::lock_guard lock(mutex_);
  if (!volume_) return 0;
  open_ = false;
  const int result = zemio_module_close(volume_.get(), error);
  volume_.reset();
  return result;
}

bool volume_reader::is_open() const { return open_; }

}  // namespace zemio::python
