// Executor: runs each task on a thread of its own and owns those threads, so
// that whoever owns the executor can wait for every task it started instead
// of leaving detached threads behind. Threads of finished tasks are joined
// on the next Submit. A task may hold its executor's owner alive; when it
// lets go of the last reference as it ends, the owner (and the executor)
// may be destroyed on that task's thread. Thread safety: Submit and Shutdown
// may be called from any thread, but never Shutdown from inside a task of
// the same executor, which would wait for itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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
  bool Submit(std::function<void()> task);
  // Returns once every task started so far has ended; later tasks may
  // still be submitted. Never call it from inside a task of this executor.
  void Wait();
  // Refuses further tasks and returns once every task started has ended.
  // Safe to call more than once.
  void Shutdown();

 private:
  // Joins the threads of tasks that have ended. REQUIRES: mu_ is not held.
  void reap();

  // Guards closed_, next_, running_ and ended_.
  std::mutex mu_;
  std::condition_variable idle_;  // signalled when running_ becomes empty
  bool closed_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> ended_;
};

// The executor of tasks that no stop may wait for: a reaper of a child that
// may outlive the server, a pipe read until programs left behind let go of
// it, a download that survives the shutdown. It lives until the process
// ends and is never shut down, so no exit waits for its tasks; the threads
// of those that ended are joined as later ones are submitted.
Executor& Unwaited();

}  // namespace kit
