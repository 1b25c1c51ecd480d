// Threads that do the background work of every open volume of the process.
//
// One pool per process (process_worker_pool), made on first use with one
// thread per processor (core_count).  Its clients are job queues: the tile
// compression of a volume, whose tiles may be compressed side by side, and
// the tile writer of a volume, whose conversions and writes must happen in
// the order they were handed over.  Each queue says how many of its jobs may
// run at once; the threads take jobs from the queues that have work in
// turn, so two volumes, or a volume's compression and another's writing,
// share the processors instead of each bringing threads of its own.
//
// The pool never ends the process: a thread that cannot be started leaves
// the pool smaller, and a pool without threads runs every job on the
// thread that queues it.  A job must not wait for another job of the pool,
// and must not throw.  At exit the process pool lets every queued job
// finish and joins its threads; a job queued after that runs on the thread
// that queues it.  A forked child (a test's death test, say) has the pool's
// memory but none of its threads: there, too, jobs run on the thread that
// queues them.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zemio {

class job_queue;

class worker_pool {
 public:
  // Starts `threads` threads (fewer if the system refuses some; none for 0).
  explicit worker_pool(int threads);
  ~worker_pool();
  worker_pool(const worker_pool &) = delete;
  worker_pool &operator=(const worker_pool &) = delete;

  // Threads taking jobs: 0 once shut down, in a forked child, or when none
  // could be started.
  int threads() const;
  // Lets every queued job finish and joins the threads.  Afterwards jobs
  // run on the thread that queues them.
  void shutdown();

 private:
  friend class job_queue;

  void run();
  bool orphaned() const;
  // Whether jobs run on the queuing thread; the mutex is held.
  bool runs_inline_locked() const;

  const pid_t owner_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  // Queues with a job that may start now, in the order they get a thread.
  std::list<job_queue *> ready_;
  bool stopping_ = false;
  // By pointer, so that a forked child can let go of threads it does not
  // have.
  std::unique_ptr<std::vector<std::thread>> threads_;
};

// The pool of the process: core_count() threads, made on first use and
// joined at exit.
worker_pool &process_worker_pool();

// One client's jobs.  At most `parallel` of them run at once; with 1 they
// run one after another, in the order they were pushed.
class job_queue {
 public:
  job_queue(worker_pool &pool, int parallel);
  // Waits until every job pushed has finished.
  ~job_queue();
  job_queue(const job_queue &) = delete;
  job_queue &operator=(const job_queue &) = delete;

  // Queues a job, or runs it at once when the pool takes no jobs.
  void push(std::function<void()> job);
  // Waits until every job pushed has finished.
  void wait_idle();
  // Whether pushed jobs run on the pushing thread (no pool threads).
  bool runs_inline() const;
  int parallel() const { return parallel_; }

 private:
  friend class worker_pool;

  worker_pool &pool_;
  const int parallel_;
  // Guarded by the pool's mutex.
  std::deque<std::function<void()>> jobs_;
  int running_ = 0;
  bool ready_ = false;  // in the pool's ready list
  std::condition_variable idle_;
};

}  // namespace zemio
