#pragma once
// A few blocking jobs spread over the runtime's blocking pool, each run exactly once: by a pool
// thread, or by the owner itself when it needs a result that no pool thread has started yet.
// So the owner never waits for a queue (a busy or small pool only takes fewer jobs off it), and
// nothing a job touches outlives the owner: jobs not started when the owner ends never run.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "support/error.hpp"

namespace tarnell::client {

class BlockingJobs {
 public:
  using Id = std::size_t;

  // On a thread of a runtime, jobs go to that runtime's blocking pool; elsewhere every job runs
  // on the owner's thread when it is waited for. A job may own jobs of its own in turn.
  BlockingJobs();
  // Drops the jobs no thread has started and waits for the running ones.
  ~BlockingJobs();
  BlockingJobs(const BlockingJobs&) = delete;
  BlockingJobs& operator=(const BlockingJobs&) = delete;

  // Queues `job`. The caller bounds how many it keeps queued (its memory is theirs).
  Id submit(std::function<void()> job);

  // Returns once the job has run: here when no pool thread has started it; otherwise the owner
  // runs other queued jobs, oldest first, until the thread that has it is done. An exception of
  // the job is rethrown here. Each id is waited for at most once.
  void wait(Id id);

  // Whether jobs can run elsewhere than on the owner's thread.
  bool spread() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Runs `work(i)` (returning Result<Out>) for i in [0, count) spread over the blocking pool, with
// at most `window` of them in flight (queued, running, or done and waiting for the ones before
// them), and hands each result to `apply(i, Result<Out>&)` on the calling thread in index order,
// as soon as it and all before it are done. The first failure of `apply` is returned: work not
// yet started then never runs, work under way runs to its end first. So at most `window`
// results are held at once, and `work` must be safe to call from several threads at once.
template <class Out, class Work, class Apply>
Status for_each_in_order(std::size_t count, std::size_t window, const Work& work, const Apply& apply) {
  std::vector<std::optional<Result<Out>>> slots;  // before `jobs`: outlives every job
  BlockingJobs jobs;
  if (!jobs.spread()) window = 1;  // nothing would run ahead anyway
  const std::size_t width = std::max<std::size_t>(1, std::min(window, count));
  slots.resize(width);
  std::vector<BlockingJobs::Id> ids(width);
  std::size_t submitted = 0;
  for (std::size_t i = 0; i < count; ++i) {
    while (submitted < count && submitted < i + width) {
      const std::size_t k = submitted++;
      auto& slot = slots[k % width];
      ids[k % width] = jobs.submit([&slot, &work, k] { slot.emplace(work(k)); });
    }
    auto& slot = slots[i % width];
    jobs.wait(ids[i % width]);
    Result<Out> result = std::move(*slot);
    slot.reset();
    TARNELL_TRY(apply(i, result));
  }
  return {};
}

}  // namespace tarnell::client
