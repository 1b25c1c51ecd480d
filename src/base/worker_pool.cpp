#include "base/worker_pool.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/core_count.h"
#include "base/runtime.h"

namespace zemio {

worker_pool::worker_pool(int threads)
    : owner_(::getpid()), threads_(std::make_unique<std::vector<std::thread>>()) {
  for (int i = 0; i < threads; ++i) {
    try {
      threads_->emplace_back([this] {
        // Signals belong to the thread that drives the run: a stop request
        // must wake a read that waits on a pipe.
        block_run_signals();
        run();
      });
    } catch (const std::system_error &) {
      break;  // a smaller pool still does the work
    }
  }
}

worker_pool::~worker_pool() { shutdown(); }

bool worker_pool::orphaned() const { return ::getpid() != owner_; }

bool worker_pool::runs_inline_locked() const { return stopping_ || threads_->empty(); }

int worker_pool::threads() const {
  if (orphaned()) return 0;
  std::lock_guard lock(mutex_);
  return runs_inline_locked() ? 0 : static_cast<int>(threads_->size());
}

void worker_pool::shutdown() {
  if (orphaned()) {
    // The threads live in the parent; their objects must not be destroyed
    // (or joined) here.
    (void)threads_.release();
    threads_ = std::make_unique<std::vector<std::thread>>();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread &t : *threads_) t.join();
}

void worker_pool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A queue whose jobs are all running is not ready; its last running
    // job puts it back, so stopping never strands a queued job.
    work_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (ready_.empty()) return;
    job_queue *q = ready_.front();
    ready_.pop_front();
    q->ready_ = false;
    std::function<void()> job = std::move(q->jobs_.front());
    q->jobs_.pop_front();
    ++q->running_;
    if (!q->jobs_.empty() && q->running_ < q->parallel_) {
      ready_.push_back(q);
      q->ready_ = true;
      work_.notify_one();
    }
    lock.unlock();
    job();
    lock.lock();
    --q->running_;
    if (!q->jobs_.empty() && !q->ready_) {
      ready_.push_back(q);
      q->ready_ = true;
    }
    // The queue's owner may destroy it as soon as the mutex is free.
    if (q->jobs_.empty() && q->running_ == 0) q->idle_.notify_all();
  }
}

worker_pool &process_worker_pool() {
  // Never freed: a volume closed by a destructor that runs after the one
  // below still finds a pool (which then runs its jobs inline).
  static worker_pool *const pool = new worker_pool(core_count());
  static const struct joiner {
    ~joiner() { pool->shutdown(); }
  } join_at_exit;
  (void)join_at_exit;
  return *pool;
}

job_queue::job_queue(worker_pool &pool, int parallel) : pool_(pool), parallel_(std::max(parallel, 1)) {}

job_queue::~job_queue() { wait_idle(); }

bool job_queue::runs_inline() const { return pool_.threads() == 0; }

void job_queue::push(std::function<void()> job) {
  if (!pool_.orphaned()) {
    std::unique_lock lock(pool_.mutex_);
    if (!pool_.runs_inline_locked()) {
      jobs_.push_back(std::move(job));
      if (!ready_ && running_ < parallel_) {
        pool_.ready_.push_back(this);
        ready_ = true;
        pool_.work_.notify_one();
      }
      return;
    }
    // Jobs queued before the pool stopped come first.
    idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
  }
  job();
}

void job_queue::wait_idle() {
  if (pool_.orphaned()) return;
  std::unique_lock lock(pool_.mutex_);
  idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

}  // namespace zemio
