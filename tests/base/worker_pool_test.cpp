// The worker pool: the processor count rule, order within a one-at-a-time
// queue, the limit of a queue's jobs at once, queues sharing the threads,
// waiting, and the pools that run jobs on the queuing thread (no threads,
// shut down, a forked child).
#include "base/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/core_count.h"

namespace zemio {
namespace {

using namespace std::chrono_literals;

TEST(CoreCount, FirstPositiveCountElseEight) {
  struct Case {
    long available, online;
    int expected;
  };
  const std::vector<Case> cases = {
      {4, 2, 4}, {0, 2, 2}, {-1, 3, 3}, {0, 0, 8}, {-1, -1, 8}, {1, 64, 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(core_count_from(c.available, c.online), c.expected)
        << c.available << ", " << c.online;
  EXPECT_GE(core_count(), 1);
}

TEST(WorkerPool, OneAtATimeQueueKeepsTheOrderOfItsJobs) {
  worker_pool pool(4);
  job_queue queue(pool, 1);
  std::vector<int> done;  // only ever touched by one job at a time
  for (int i = 0; i < 500; ++i) queue.push([&done, i] { done.push_back(i); });
  queue.wait_idle();
  ASSERT_EQ(done.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(done[i], i);
}

// Each queue runs at most its limit of jobs at once, and reaches it while
// the pool has threads to spare; queues of one pool all finish.
TEST(WorkerPool, QueuesRunUpToTheirLimitAtOnceAndShareTheThreads) {
  worker_pool pool(4);
  struct Client {
    int limit;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const int limit : {1, 2, 3}) {
    clients.push_back(std::make_unique<Client>());
    clients.back()->limit = limit;
  }
  {
    std::vector<std::unique_ptr<job_queue>> queues;
    for (auto &c : clients) queues.push_back(std::make_unique<job_queue>(pool, c->limit));
    for (int i = 0; i < 30; ++i)
      for (size_t q = 0; q < queues.size(); ++q) {
        Client *c = clients[q].get();
        queues[q]->push([c] {
          const int now = ++c->running;
          int most = c->most.load();
          while (now > most && !c->most.compare_exchange_weak(most, now)) {
          }
          std::this_thread::sleep_for(2ms);
          --c->running;
          ++c->finished;
        });
      }
    // The queues go here: each waits for its own jobs.
  }
  for (auto &c : clients) {
    EXPECT_EQ(c->finished.load(), 30) << "limit " << c->limit;
    EXPECT_LE(c->most.load(), c->limit) << "limit " << c->limit;
    EXPECT_GE(c->most.load(), 1) << "limit " << c->limit;
  }
  // Four threads, three queues: the one allowed two at once got them.
  EXPECT_EQ(clients[1]->most.load(), 2);
}

// Where jobs run on the thread that queues them: a pool without threads,
// one shut down (jobs queued before still finish first), a forked child.
TEST(WorkerPool, PoolsWithoutThreadsRunJobsOnTheQueuingThread) {
  const std::thread::id here = std::this_thread::get_id();
  {
    worker_pool none(0);
    EXPECT_EQ(none.threads(), 0);
    job_queue queue(none, 2);
    EXPECT_TRUE(queue.runs_inline());
    std::thread::id ran;
    queue.push([&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, here);
  }
  {
    worker_pool pool(2);
    EXPECT_EQ(pool.threads(), 2);
    job_queue queue(pool, 1);
    std::atomic<int> before{0};
    for (int i = 0; i < 20; ++i)
      queue.push([&] {
        std::this_thread::sleep_for(1ms);
        ++before;
      });
    pool.shutdown();
    EXPECT_EQ(before.load(), 20);
    EXPECT_EQ(pool.threads(), 0);
    EXPECT_TRUE(queue.runs_inline());
    std::thread::id ran;
    queue.push([&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, here);
  }
  {
    worker_pool pool(2);
    job_queue queue(pool, 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::thread::id mine = std::this_thread::get_id();
      std::thread::id ran;
      queue.push([&] { ran = std::this_thread::get_id(); });
      queue.wait_idle();
      ::_exit(ran == mine && pool.threads() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(WorkerPool, TheProcessPoolHasAThreadPerProcessor) {
  EXPECT_EQ(process_worker_pool().threads(), core_count());
  EXPECT_EQ(&process_worker_pool(), &process_worker_pool());
}

}  // namespace
}  // namespace zemio
