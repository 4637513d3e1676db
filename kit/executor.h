// Executor: runs each task on a thread of its own and owns those threads, so
// that whoever owns the executor can wait for every task it started instead
// of leaving detached threads behind. Threads of finished tasks are joined
// on the next Submit. A task may hold its executor's owner alive; when it
// lets go of the last reference as it ends, the owner (and the executor)
// may be destroyed on that task's thread. Thread safety: Submit and Shutdown
// may be called from any thread, but never Shutdown from inside a task of
// the same executor, which would wait for itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "kit/mutex.h"

namespace kit {

class Executor {
 public:
  Executor() = default;
  // Shutdown.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Starts task on a new thread; the task must not throw. After Shutdown
  // has begun the task is not run and Submit returns false. A thread that
  // cannot be created throws std::system_error, as std::thread does.
  bool Submit(std::function<void()> task) EXCLUDES(mu_);
  // Returns once every task started so far has ended; later tasks may
  // still be submitted. Never call it from inside a task of this executor.
  void Wait() EXCLUDES(mu_);
  // Refuses further tasks and returns once every task started has ended.
  // Safe to call more than once.
  void Shutdown() EXCLUDES(mu_);

 private:
  // Joins the threads of tasks that have ended.
  void reap() EXCLUDES(mu_);

  // Guards closed_, next_, running_ and ended_.
  Mutex mu_;
  CondVar idle_;  // signalled when running_ becomes empty
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::thread> running_ GUARDED_BY(mu_);
  std::vector<std::thread> ended_ GUARDED_BY(mu_);
};

// The executor of tasks that no stop may wait for: a reaper of a child that
// may outlive the server, a pipe read until programs left behind let go of
// it, a download that survives the shutdown. It lives until the process
// ends and is never shut down, so no exit waits for its tasks; the threads
// of those that ended are joined as later ones are submitted.
Executor& Unwaited();

}  // namespace kit
