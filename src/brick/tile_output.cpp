#include "brick/tile_output.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <vector>

#include "base/checksum.h"
#include "base/byteorder.h"
#include "base/modes.h"
#include "base/worker_pool.h"
#include "brick/brick_module.h"
#include "brick/open_close.h"
#include "brick/tile_cache.h"
#include "brick/tile_writer.h"
#include "comp/dct_compress.h"
#include "comp/zlib_comp.h"
#include "index/fnv.h"
#include "index/index_sqlite.h"

namespace zemio {

namespace {

void store_checksum(const brick_module &bm, unsigned char *brick, size_t bytes) {
  uint32_t sum = zemio_csum(0, brick, bytes - 4);
  if (bm.swab) swab4(&sum, 1);
  store<uint32_t>(brick + bytes - 4, sum);
}

// DCT-compresses one sample brick into `out` (room for `bytes`).  The
// stored length, -1 when the brick is to be stored raw (the target is out
// of reach, the result would not be smaller, or the brick holds
// infinities), or -2 with `error` set.
int64_t dct_compress_brick(const tile_compression &plan, const cache_entry &ce,
                           const unsigned char *in, uint32_t bytes, unsigned char *out,
                           ErrorSlot &error) {
  const dct_extents &extents = plan.extents;
  const uint64_t sample_bytes = extents.samples() * 4;
  if (extents.samples() == 0 || plan.sample_bytes != 4 ||
      sample_bytes + static_cast<uint64_t>(plan.extra) > bytes) {
    set_data_error(error, "tile %s: a DCT brick of %u bytes cannot hold its samples and bitmap",
                   tile_string(ce.tile).c_str(), bytes);
    return -2;
  }
  dct_compress_settings settings;
  settings.snr_target = plan.dct_target;
  settings.verbose = plan.verbose;
  const size_t extra = static_cast<size_t>(plan.extra);
  const dct_compress_result result = dct_compress(
      {out, bytes}, {in, static_cast<size_t>(sample_bytes)}, extents, {in + bytes - extra, extra},
      settings, error);
  switch (result.status) {
    case dct_compress_status::compressed:
      return result.length;
    case dct_compress_status::failed:
      return -2;
    default:
      return -1;
  }
}

// Compresses one brick into `out` (room for `bytes`); the stored size.
// A brick that does not shrink is stored raw: its size is then its raw
// length, which is how readers recognise it.
uint32_t compress_brick(const tile_compression &plan, const cache_entry &ce,
                        const unsigned char *in, uint32_t bytes, bool header_brick,
                        unsigned char *out, ErrorSlot &error) {
  const bool zlib = header_brick || plan.method == COMPRESSION_ZLIB;
  int64_t result = -1;
  if (zlib) {
    ErrorSlot zerr;
    result = zlib_compress(out, bytes, in, bytes, zerr);
    if (zerr) print_warning("%s\n", zerr->message.c_str());
  } else if (plan.method == COMPRESSION_DCT) {
    result = dct_compress_brick(plan, ce, in, bytes, out, error);
    if (result == -2) return bytes;
  } else {
    set_data_error(error, "compression method %u is not available for tile %s", plan.method,
                   tile_string(ce.tile).c_str());
    return bytes;
  }
  if (result > static_cast<int64_t>(bytes)) programmer_abort("assertion failed: result <= bytes\n");
  if (result < 1 || result == static_cast<int64_t>(bytes)) {
    print_warning(
        "%s compression of tile %s didn't save space. The uncompressed tile has been stored.  "
        "Please tell " ZEMIO_SUPPORT_CONTACT " about this data.\n",
        zlib ? "zlib" : "dct", tile_string(ce.tile).c_str());
    std::memcpy(out, in, bytes);
    return bytes;
  }
  return static_cast<uint32_t>(result);
}

// Compression room a thread keeps for its next tile.
constexpr size_t KEPT_ROOM_BYTES = 8u << 20;

// From here on the entry is the writer's: it may be gone as soon as the
// mutex is free.
void publish(cache_entry &ce, byte_buffer buffer, uint64_t length,
             std::optional<zemsql_brick_sizes> sizes, ErrorSlot error) {
  std::lock_guard lock(*ce.mutex);
  if (buffer) ce.c_buf = std::move(buffer);
  ce.compressed_length = length;
  ce.brick_sizes = std::move(sizes);
  ce.error = std::move(error);
  ce.finished = true;
  ce.cond->notify_all();
}

// Waits until the entry's compression is finished.  -1 with the worker's
// error when it failed.
int wait_or_compress(brick_module &bm, cache_entry &ce, ErrorSlot &error) {
  if (!ce.compression_started()) start_async_compression(bm, &ce, true);
  ZEMIO_DEBUG("waiting for compression of tile %s\n", tile_string(ce.tile).c_str());
  std::unique_lock lock(*ce.mutex);
  ce.cond->wait(lock, [&] { return ce.finished; });
  if (ce.error) {
    set_error(error, ce.error->domain.c_str(), ce.error->code, "%s", ce.error->message.c_str());
    ce.brick_sizes.reset();
    return -1;
  }
  return 0;
}

int exec_update(sql_connection &db, const char *sql, const std::vector<int64_t> &values,
                const std::string &path, ErrorSlot &error) {
  sql_statement st;
  if (st.prepare(db, sql) != SQLITE_OK) {
    set_data_error(error, "preparing to move a tile (%s): %s", path.c_str(), db.message().c_str());
    return -1;
  }
  for (size_t i = 0; i < values.size(); ++i) st.bind_int64(static_cast<int>(i + 1), values[i]);
  if (st.step() != SQLITE_DONE) {
    set_system_error(error, "error moving a tile (%s): %s", path.c_str(), db.message().c_str());
    return -1;
  }
  if (st.finalize() != SQLITE_OK) {
    set_system_error(error, "error finishing a tile move (%s): %s", path.c_str(),
                     db.message().c_str());
    return -1;
  }
  return 0;
}

}  // namespace

void calculate_brick_csums(const brick_module &bm, cache_entry &ce) {
  const brick_geometry &g = bm.geom;
  unsigned char *buf = ce.c_buf.get();
  uint64_t i = 0;
  if (ce.c_start < static_cast<uint32_t>(g.hdr_brick_bytes)) {
    if (ce.c_start != 0) programmer_abort("assertion failed: ce->c_start == 0\n");
    if (ce.c_bytes < static_cast<uint32_t>(g.hdr_brick_bytes))
      programmer_abort("assertion failed: ce->c_bytes >= bm->hdr_brick_bytes\n");
    store_checksum(bm, buf, g.hdr_brick_bytes);
    i = g.hdr_brick_bytes;
  }
  for (; i < ce.c_bytes; i += g.ns_brick_bytes) {
    if (ce.c_bytes - i < static_cast<uint64_t>(g.ns_brick_bytes))
      programmer_abort("assertion failed: ce->c_bytes - i >= bm->ns_brick_bytes\n");
    store_checksum(bm, buf + i, g.ns_brick_bytes);
  }
}

tile_compression tile_compression_of(const brick_module &bm) {
  tile_compression plan;
  plan.method = bm.hdr.compression;
  plan.dct_target = static_cast<double>(bm.hdr.dct_target);
  if (plan.method == COMPRESSION_DCT) {
    const std::array<int32_t, 3> dims = brick_comp_dimension(bm.hdr);
    plan.extents = {static_cast<uint32_t>(std::max(dims[0], 0)),
                    static_cast<uint32_t>(std::max(dims[1], 0)),
                    static_cast<uint32_t>(std::max(dims[2], 0))};
  }
  plan.sample_bytes = bm.hdr.sample_bytes;
  plan.hdr_brick_bytes = bm.geom.hdr_brick_bytes;
  plan.ns_brick_bytes = bm.geom.ns_brick_bytes;
  plan.extra = bm.geom.extra;
  plan.tile_bytes = bm.geom.tile_bytes;
  plan.verbose = verbose();
  return plan;
}

void start_async_compression(brick_module &bm, cache_entry *ce, bool synchronous) {
  if (!ce) return;
  ce->module = &bm;
  if (ce->finished) programmer_abort("assertion failed: ce->finished == FALSE\n");
  if (ce->mutex) programmer_abort("assertion failed: ce->mutex == NULL\n");
  if (ce->cond) programmer_abort("assertion failed: ce->cond == NULL\n");
  ce->mutex = std::make_unique<std::mutex>();
  ce->cond = std::make_unique<std::condition_variable>();
  ce->error.reset();
  // What the worker needs of the volume, copied here: the writer goes on
  // changing the module (trace counts, extents) meanwhile.
  const tile_compression plan = tile_compression_of(bm);
  const std::optional<int> &workers = bm.settings.compression_workers;
  if (!synchronous && !(workers && *workers <= 0) && !bm.compressions) {
    worker_pool &pool = process_worker_pool();
    bm.compressions = std::make_unique<job_queue>(pool, workers ? *workers : pool.threads());
  }
  compression_backlog *const backlog = &bm.tiles_compressing;
  if (synchronous || !bm.compressions || bm.compressions->runs_inline()) {
    backlog->handed_over();
    async_compression_func(plan, *ce, backlog);
    return;
  }
  // Enough tiles wait that no worker runs dry while the next gather is
  // filled; more would only hold their memory.
  backlog->wait_below(2 * static_cast<size_t>(bm.compressions->parallel()) + 2);
  backlog->handed_over();
  ZEMIO_DEBUG("pushing tile %s to thread pool\n", tile_string(ce->tile).c_str());
  bm.compressions->push([plan, ce, backlog] { async_compression_func(plan, *ce, backlog); });
}

namespace {

// The bricks of the entry, compressed back to back into `out`; the sizes
// row and the stored length through the out parameters.
void compress_bricks(const tile_compression &plan, const cache_entry &ce, unsigned char *out,
                     zemsql_brick_sizes &sizes, uint64_t &out_pos, ErrorSlot &error) {
  const unsigned char *in = ce.c_buf.get();
  uint64_t in_pos = 0;
  out_pos = 0;
  while (in_pos < ce.c_bytes && !error) {
    const bool header_brick =
        in_pos == 0 && ce.c_start < static_cast<uint32_t>(plan.hdr_brick_bytes);
    const uint32_t bytes =
        static_cast<uint32_t>(header_brick ? plan.hdr_brick_bytes : plan.ns_brick_bytes);
    if (bytes == 0 || ce.c_bytes - in_pos < bytes) {
      set_data_error(error, "tile %s: its cached bytes do not end on a brick",
                     tile_string(ce.tile).c_str());
      return;
    }
    const uint32_t stored =
        compress_brick(plan, ce, in + in_pos, bytes, header_brick, out + out_pos, error);
    sizes.sizes.push_back(stored);
    sizes.checksums.push_back(zemio_csum(0, out + out_pos, stored));
    in_pos += bytes;
    out_pos += stored;
    ZEMIO_DEBUG("brick at off %u compression: %u / %lu = %f\n", static_cast<unsigned>(in_pos),
                bytes, static_cast<unsigned long>(stored),
                static_cast<double>(bytes) / static_cast<double>(stored));
  }
}

}  // namespace

void async_compression_func(const tile_compression &plan, cache_entry &ce,
                            compression_backlog *backlog) {
  ZEMIO_DEBUG("ce %p for tile %s\n", static_cast<void *>(&ce), tile_string(ce.tile).c_str());
  ErrorSlot error;
  // On a worker nothing may escape: the writer waits for `finished`.
  try {
    // Tiles are compressed into room kept by each thread from tile to
    // tile (gathers are small; room for a larger tile is let go after
    // it); the entry then gets just the stored bytes.
    thread_local std::vector<unsigned char> room;
    room.resize(std::max<size_t>(ce.c_bytes, 1));
    zemsql_brick_sizes sizes;
    sizes.start = ce.c_start;
    uint64_t out_pos = 0;
    compress_bricks(plan, ce, room.data(), sizes, out_pos, error);
    ZEMIO_DEBUG("tile %s compression: %llu / %u = %f\n", tile_string(ce.tile).c_str(),
                static_cast<unsigned long long>(plan.tile_bytes), static_cast<unsigned>(out_pos),
                static_cast<double>(plan.tile_bytes) / static_cast<double>(out_pos ? out_pos : 1));
    byte_buffer exact;
    if (!error) exact = alloc_byte_buffer(out_pos, error);
    if (exact) std::memcpy(exact.get(), room.data(), out_pos);
    if (room.capacity() > KEPT_ROOM_BYTES) std::vector<unsigned char>().swap(room);
    if (error)
      publish(ce, nullptr, 0, std::nullopt, std::move(error));
    else
      publish(ce, std::move(exact), out_pos, std::move(sizes), ErrorSlot{});
  } catch (const std::exception &e) {
    ErrorSlot failed;
    set_data_error(failed, "compression of tile %s failed: %s", tile_string(ce.tile).c_str(),
                   e.what());
    publish(ce, nullptr, 0, std::nullopt, std::move(failed));
  }
  // The entry may be gone by now; the backlog is the module's.
  if (backlog) backlog->compressed();
}

int brick_relocate_tile(brick_module &bm, const tile_t &old_place, const tile_t &tile,
                        ErrorSlot &error) {
  volume_index &vi = bm.index;
  vi.tiles.erase(old_place);
  vi.tiles.insert(tile);
  vi.brick_sizes.erase(brick_sizes_key{old_place.offset, old_place.filenum});
  if (!vi.db) {
    set_data_error(error, "cannot move tile %s: the volume has no SQLite index",
                   tile_string(tile).c_str());
    return -1;
  }
  if (exec_update(vi.db,
                  "UPDATE tile_index SET filenum = @1, offset = @2 "
                  "WHERE D1 = @3 AND D2 = @4 AND D4 = @5 AND D5 = @6",
                  {tile.filenum, static_cast<int64_t>(tile.offset), tile.D1, tile.D2, tile.D4,
                   tile.D5},
                  vi.sqlite_path, error) != 0)
    return -1;
  if (exec_update(vi.db, "DELETE FROM brick_sizes_index WHERE offset = @1 AND filenum = @2",
                  {static_cast<int64_t>(old_place.offset), old_place.filenum}, vi.sqlite_path,
                  error) != 0)
    return -1;
  if (!vi.has_brick_checksums) return 0;
  return exec_update(vi.db, "DELETE FROM brick_checksums_index WHERE offset = @1 AND filenum = @2",
                     {static_cast<int64_t>(old_place.offset), old_place.filenum}, vi.sqlite_path,
                     error);
}

namespace {

// Gives the tile its place (and a compressed one its sizes row) and
// returns where its `length` bytes go: the file offset of the first one.
int place_tile(brick_module &bm, cache_entry &ce, bool compressed, uint64_t length, uint64_t &offset,
               ErrorSlot &error) {
  if (brick_create_new_tile(bm, ce.tile, compressed ? length : bm.geom.tile_bytes, error) != 0)
    return -1;
  if (compressed) {
    zemsql_brick_sizes &sizes = *ce.brick_sizes;
    sizes.offset = ce.tile.offset;
    sizes.filenum = ce.tile.filenum;
    if (zemsql_brick_sizes_add(bm.index, sizes, error) != 0) return -1;
    // Kept in memory too, so that a tile evicted early in this run can be
    // read back (zlib is lossless, so a read-modify-write loses nothing).
    bm.index.brick_sizes.insert_or_assign(brick_sizes_key{sizes.offset, sizes.filenum}, sizes);
  }
  if (!index_lookup(bm.index, ce.tile)) {
    set_data_error(error, "attempting to write tile %s without first adding it to the index",
                   tile_string(ce.tile).c_str());
    return -1;
  }
  if (!ce.tile.file_valid) {
    set_data_error(error, "writing unfinished tile: %s", tile_string(ce.tile).c_str());
    return -1;
  }
  // A compressed tile is written whole from its start; an uncompressed
  // region at its own place inside the tile.
  offset = ce.tile.offset + (compressed ? 0 : ce.c_start);
  ZEMIO_DEBUG("writing tile to filenum %d at bytes %llu - %llu\n", static_cast<int>(ce.tile.filenum),
              static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(offset + length));
  return 0;
}

}  // namespace

namespace {

// Writes a tile at its place, then (for a tile new to the index, or a
// compressed one that moved) records the place: the index never points at
// bytes that are not there yet, so a killed update leaves every indexed
// tile whole.
int write_then_index(brick_module &bm, cache_entry &ce, bool compressed, uint64_t length,
                     ErrorSlot &error) {
  const std::optional<tile_t> stored = index_lookup(bm.index, ce.tile);
  tile_t place = ce.tile;
  if (stored && !compressed) {
    place.filenum = stored->filenum;
    place.offset = stored->offset;
    place.file_valid = stored->file_valid;
  } else if (brick_allocate_tile_space(bm, place, compressed ? length : bm.geom.tile_bytes,
                                       error) != 0) {
    return -1;
  }
  const uint64_t offset = place.offset + (compressed ? 0 : ce.c_start);
  ZEMIO_DEBUG("writing tile to filenum %d at bytes %llu - %llu\n", static_cast<int>(place.filenum),
              static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(offset + length));
  data_file &file = *bm.files.at(place.filenum);
  if (const ErrorSlot failed = file.write_at(offset, ce.c_buf.get(), length)) {
    set_system_error(error, "write failed: %s", zemio_strerror(failed->system_errno).c_str());
    return -1;
  }
  ce.tile = place;
  if (stored && !compressed) return 0;
  if (stored) {
    if (brick_relocate_tile(bm, *stored, place, error) != 0) return -1;
  } else if (index_add(bm.index_settings(), bm.index, bm.hdr, bm.facts(), place, error) != 0) {
    return -1;
  }
  if (compressed) {
    zemsql_brick_sizes &sizes = *ce.brick_sizes;
    sizes.offset = place.offset;
    sizes.filenum = place.filenum;
    if (zemsql_brick_sizes_add(bm.index, sizes, error) != 0) return -1;
    bm.index.brick_sizes.insert_or_assign(brick_sizes_key{sizes.offset, sizes.filenum}, sizes);
  }
  return 0;
}

}  // namespace

int brick_write_tile(brick_module &bm, cache_entry &ce, ErrorSlot &error) {
  fill_unwritten_slots(bm, ce);
  const bool compressed = index_compression_enabled(bm.hdr);
  uint64_t length;
  if (compressed) {
    if (wait_or_compress(bm, ce, error) != 0) return -1;
    length = ce.compressed_length;
  } else {
    calculate_brick_csums(bm, ce);
    length = ce.c_bytes;
  }
  if (brick_mark_update_started(bm, error) != 0) return -1;
  if (write_then_index(bm, ce, compressed, length, error) != 0) {
    // A tile or its index row may be half written: the volume cannot be
    // vouched for any more.
    bm.update_damaged = true;
    return -1;
  }
  ce.brick_sizes.reset();
  return 0;
}

bool writes_tiles_in_background(const brick_module &bm) {
  return bm.mode() == MODE_WRITE && !index_compression_enabled(bm.hdr) &&
         bm.settings.compression != COMPRESSION_DCT;
}

int brick_write_tile_in_background(brick_module &bm, std::unique_ptr<cache_entry> ce,
                                   ErrorSlot &error) {
  uint64_t offset;
  if (place_tile(bm, *ce, false, ce->c_bytes, offset, error) != 0) {
    // Samples may still be on their way into the buffer about to be freed.
    ErrorSlot ignored;
    brick_wait_for_tile_writes(bm, ignored);
    return -1;
  }
  if (!bm.writer) bm.writer = std::make_unique<tile_writer>(bm);
  data_file *file = bm.files.at(ce->tile.filenum).get();
  const uint64_t length = ce->c_bytes;
  const uint64_t room = bm.geom.cache_limit > bm.cache_bytes ? bm.geom.cache_limit - bm.cache_bytes : 0;
  return bm.writer->submit_tile(std::move(ce), file, offset, length, room, error);
}

int brick_wait_for_tile_writes(brick_module &bm, ErrorSlot &error) {
  return bm.writer ? bm.writer->drain(error) : 0;
}

}  // namespace zemio
