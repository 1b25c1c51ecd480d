#include "brick/tile_writer.h"


#include <cstring>

#include "base/process_epoch.h"
#include "base/runtime.h"
#include "brick/tile_cache.h"
#include "brick/tile_output.h"

namespace zemio {

tile_writer::tile_writer(const brick_module &bm)
    : bm_(bm),
      layout_(slice_layout_of(bm)),
      owner_epoch_(process_epoch()),
      jobs_(std::make_unique<job_queue>(process_worker_pool(), 1)) {}

tile_writer::~tile_writer() {
  ErrorSlot ignored;
  drain(ignored);
}

bool tile_writer::orphaned() const { return process_epoch() != owner_epoch_; }

bool tile_writer::works_here() const { return orphaned() || jobs_->runs_inline(); }

int tile_writer::first_failure(ErrorSlot &error) const {
  if (!failure_) return 0;
  set_error(error, failure_->domain.c_str(), failure_->code, "%s", failure_->message.c_str());
  return -1;
}

void tile_writer::convert(trace_batch &batch) const {
  const unsigned char *samples = batch.samples;
  const size_t trace_bytes = 4 * static_cast<size_t>(layout_.ns);
  for (const trace_batch::placement &p : batch.traces) {
    store_trace_samples(layout_, p.tile, p.index, samples, p.slots_unfilled);
    samples += trace_bytes;
  }
  batch.traces.clear();
}

bool tile_writer::do_job(job &j, ErrorSlot &failure) {
  if (j.batch) {
    convert(*j.batch);
    return true;
  }
  tile_job &t = j.tile;
  fill_unwritten_slots(bm_, *t.entry);
  calculate_brick_csums(bm_, *t.entry);
  if (const ErrorSlot failed = t.file->write_at(t.offset, t.entry->c_buf.get(), t.length)) {
    set_system_error(failure, "write failed: %s", zemio_strerror(failed->system_errno).c_str());
    return false;
  }
  return true;
}

void tile_writer::finish(job &j, bool written, ErrorSlot failure) {
  if (j.batch) {
    --waiting_batches_;
    spare_batches_.push_back(std::move(j.batch));
    return;
  }
  if (!written && !failure_) failure_ = std::move(failure);
  cache_entry &ce = *j.tile.entry;
  unwritten_ -= ce.c_bytes;
  if (ce.c_bytes == bm_.geom.tile_bytes)
    free_.push_back(std::move(ce.c_buf));
  else
    held_ -= ce.c_bytes;
  j.tile.entry.reset();
}

void tile_writer::run_waiting() {
  std::unique_lock lock(mutex_);
  while (!waiting_.empty()) {
    job j = std::move(waiting_.front());
    waiting_.pop_front();
    busy_ = true;
    lock.unlock();
    ErrorSlot failure;
    const bool written = do_job(j, failure);
    lock.lock();
    finish(j, written, std::move(failure));
    busy_ = false;
    changed_.notify_all();
  }
  scheduled_ = false;
}

void tile_writer::enqueue(std::unique_lock<std::mutex> &lock, job j) {
  if (j.batch) ++waiting_batches_;
  if (works_here()) {
    // Whatever a pool thread still holds comes first.
    if (!orphaned()) changed_.wait(lock, [&] { return waiting_.empty() && !busy_; });
    lock.unlock();
    ErrorSlot failure;
    const bool written = do_job(j, failure);
    lock.lock();
    finish(j, written, std::move(failure));
    return;
  }
  waiting_.push_back(std::move(j));
  if (scheduled_) return;
  scheduled_ = true;
  // Queued without the mutex: a pool that has just stopped runs the job
  // here, and the job takes the mutex.
  lock.unlock();
  jobs_->push([this] { run_waiting(); });
  lock.lock();
}

// Never waits: add_trace keeps the number of waiting batches down, and the
// partial batches handed over ahead of tiles are bounded by the tiles.
void tile_writer::enqueue_pending_batch(std::unique_lock<std::mutex> &lock) {
  if (!pending_ || pending_->traces.empty()) return;
  job j;
  j.batch = std::move(pending_);
  enqueue(lock, std::move(j));
}

void tile_writer::add_trace(const cache_entry &ce, size_t index, const unsigned char *samples) {
  if (!pending_) {
    std::lock_guard lock(mutex_);
    if (!spare_batches_.empty()) {
      pending_ = std::move(spare_batches_.back());
      spare_batches_.pop_back();
    }
  }
  const size_t trace_bytes = 4 * static_cast<size_t>(layout_.ns);
  if (!pending_) {
    pending_ = std::make_unique<trace_batch>();
    pending_->traces.reserve(TRACES_PER_BATCH);
    const size_t room = TRACES_PER_BATCH * trace_bytes;
    if (batches_made_ == 0 && room <= MAX_BATCH_MEMORY / BATCHES_IN_MEMORY)
      batch_memory_ = huge_buffer(room * BATCHES_IN_MEMORY);
    if (batch_memory_ && (batches_made_ + 1) * room <= batch_memory_.size()) {
      pending_->samples = batch_memory_.data() + batches_made_ * room;
    } else {
      pending_->own_samples = std::make_unique_for_overwrite<unsigned char[]>(room);
      pending_->samples = pending_->own_samples.get();
    }
    ++batches_made_;
  }
  std::memcpy(pending_->samples + pending_->traces.size() * trace_bytes, samples, trace_bytes);
  pending_->traces.push_back({ce.c_buf.get(), index, ce.slots_unfilled});
  if (pending_->traces.size() < TRACES_PER_BATCH) return;
  std::unique_lock lock(mutex_);
  if (waiting_batches_ < WAITING || works_here()) {
    enqueue_pending_batch(lock);
    return;
  }
  // The thread is behind: rather than wait for it, convert this batch
  // here.  Batches fill distinct slots, so their order does not matter;
  // only a tile handed over later must come after them, and this one is
  // done before anything else is handed over.
  lock.unlock();
  convert(*pending_);
}

int tile_writer::submit_tile(std::unique_ptr<cache_entry> entry, data_file *file, uint64_t offset,
                             uint64_t length, uint64_t room, ErrorSlot &error) {
  std::unique_lock lock(mutex_);
  // The tile's last traces may still wait in the batch being filled.
  enqueue_pending_batch(lock);
  if (failure_) {
    // The run is over, and the entry goes with this call.  Batches handed
    // over earlier may still point into its buffer: they are done first.
    finish_waiting_work(lock);
    return first_failure(error);
  }
  const uint64_t bytes = entry->c_bytes;
  if (!works_here())
    changed_.wait(lock, [&] {
      return unwritten_ == 0 ||
             unwritten_ + bytes <= std::min<uint64_t>(room, WAITING_TILES * bm_.geom.tile_bytes);
    });
  held_ += bytes;
  unwritten_ += bytes;
  job j;
  j.tile = tile_job{std::move(entry), file, offset, length};
  enqueue(lock, std::move(j));
  return first_failure(error);
}

int tile_writer::drain(ErrorSlot &error) {
  std::unique_lock lock(mutex_);
  enqueue_pending_batch(lock);
  finish_waiting_work(lock);
  return first_failure(error);
}

void tile_writer::finish_waiting_work(std::unique_lock<std::mutex> &lock) {
  if (orphaned()) {
    // A job the parent's thread held at the fork is the parent's to do.
    busy_ = false;
    while (!waiting_.empty()) {
      job j = std::move(waiting_.front());
      waiting_.pop_front();
      ErrorSlot failure;
      const bool written = do_job(j, failure);
      finish(j, written, std::move(failure));
    }
  } else {
    changed_.wait(lock, [&] { return waiting_.empty() && !busy_; });
  }
}

std::vector<byte_buffer> tile_writer::take_free_buffers() {
  std::lock_guard lock(mutex_);
  held_ -= free_.size() * bm_.geom.tile_bytes;
  std::vector<byte_buffer> taken;
  taken.swap(free_);
  return taken;
}

uint64_t tile_writer::bytes_held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace zemio
