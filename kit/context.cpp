#include "kit/context.h"
#include "kit/mutex.h"

#include <map>
#include <thread>
#include <vector>

namespace kit {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

// Each node owns its cancellation state. Children register with their parent
// so that a cancel walks down; value nodes share their parent's state.
struct Context::Registration::Node {
  Mutex mu;
  CondVar cv;
  std::optional<Error> err GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> on GUARDED_BY(mu);
  uint64_t next GUARDED_BY(mu) = 1;
  std::optional<Clock::time_point> deadline;     // fixed at creation

  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> fns;
    {
      MutexLock lk(mu);
      if (err) return;
      err = e;
      fns.swap(on);
    }
    cv.SignalAll();
    for (auto& [id, fn] : fns) fn();
  }
};

struct Context::Node {
  std::shared_ptr<Context::Registration::Node> state;  // null for the root
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::any value;
};

namespace {

using State = Context::Registration::Node;

// One thread fires every deadline, in time order.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives until exit
    return *t;
  }
  void Add(Clock::time_point at, std::weak_ptr<State> s) {
    {
      MutexLock lk(mu_);
      queue_.emplace(at, std::move(s));
      if (!started_) {
        started_ = true;
        // The one timer thread serves every context until the process ends:
        // nothing owns it to stop it, and no exit waits for it.
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.Signal();
  }

 private:
  void Loop() {
    MutexLock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        cv_.WaitUntil(mu_, it->first);
        continue;
      }
      std::weak_ptr<State> w = std::move(it->second);
      queue_.erase(it);
      lk.Unlock();
      if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded);
      lk.Lock();
    }
  }
  Mutex mu_;
  CondVar cv_;
  std::multimap<Clock::time_point, std::weak_ptr<State>> queue_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

const std::shared_ptr<State>& StateOf(const std::shared_ptr<Context::Node>& n) {
  static const std::shared_ptr<State> none;
  return n ? n->state : none;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

std::optional<Error> Context::Err() const {
  const auto& s = StateOf(node_);
  if (!s) return std::nullopt;
  MutexLock lk(s->mu);
  if (!s->err && s->deadline && Clock::now() >= *s->deadline) return ErrDeadlineExceeded;
  return s->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  const auto& s = StateOf(node_);
  if (!s) return std::nullopt;
  return s->deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  const auto& s = StateOf(node_);
  if (!s) {
    std::this_thread::sleep_until(t);
    return false;
  }
  MutexLock lk(s->mu);
  if (s->deadline && *s->deadline < t) t = *s->deadline;
  while (!s->err.has_value()) {
    if (!s->cv.WaitUntil(s->mu, t)) break;
  }
  if (s->err) return true;
  return s->deadline && Clock::now() >= *s->deadline;
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  const auto& s = StateOf(node_);
  if (!s) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  MutexLock lk(s->mu);
  while (!s->err.has_value()) s->cv.Wait(s->mu);
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration old(std::move(*this));
    node_ = std::move(o.node_);
    id_ = o.id_;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!node_) return;
  // The callback is destroyed after the lock is released: what it holds (a
  // child's cancel function, say) may unregister itself from this very node,
  // which would otherwise lock the mutex its own thread already holds.
  std::function<void()> fn;
  {
    MutexLock lk(node_->mu);
    if (auto it = node_->on.find(id_); it != node_->on.end()) {
      fn = std::move(it->second);
      node_->on.erase(it);
    }
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  const auto& s = StateOf(node_);
  if (!s) return {};
  MutexLock lk(s->mu);
  if (s->err) {
    lk.Unlock();
    fn();
    return {};
  }
  uint64_t id = s->next++;
  s->on.emplace(id, std::move(fn));
  return Registration(s, id);
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key && n->value.has_value()) return &n->value;
  }
  return nullptr;
}

namespace {

std::pair<Context::Node, std::shared_ptr<State>> NewChild(const std::shared_ptr<Context::Node>& parent,
                                                        std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  const auto& ps = StateOf(parent);
  if (ps && ps->deadline && (!deadline || *ps->deadline < *deadline)) deadline = ps->deadline;
  s->deadline = deadline;
  Context::Node n;
  n.state = s;
  n.parent = parent;
  return {std::move(n), s};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> dl;
  if (deadline != Clock::time_point::max()) dl = deadline;
  auto [node, state] = NewChild(parent.node_, dl);
  auto ctx = Context(std::make_shared<Context::Node>(std::move(node)));
  std::weak_ptr<State> weak = state;
  // The child follows its parent's end. The registration lives as long as the
  // child's state, so a long-lived parent does not collect dead callbacks
  // forever: it is dropped when the child is cancelled.
  // Copies of the cancel function may run at once (a request's own end and
  // its connection's close), so the registration they drop is taken under a
  // lock of its own and destroyed outside it.
  struct Owned {
    Mutex mu;
    Context::Registration reg GUARDED_BY(mu);
  };
  auto owned = std::make_shared<Owned>();
  std::weak_ptr<State> parent_state = StateOf(parent.node_);
  auto reg = parent.OnDone([weak, parent_state] {
    auto s = weak.lock();
    if (!s) return;
    std::optional<Error> why;
    if (auto ps = parent_state.lock()) {
      MutexLock lk(ps->mu);
      why = ps->err;
    }
    s->Cancel(why.value_or(ErrCanceled));
  });
  {
    MutexLock lk(owned->mu);
    owned->reg = std::move(reg);
  }
  if (state->deadline) DeadlineTimer::Get().Add(*state->deadline, weak);
  CancelFunc cancel = [weak, owned] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled);
    Context::Registration dropped;
    MutexLock lk(owned->mu);
    dropped = std::move(owned->reg);
  };
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto n = std::make_shared<Context::Node>();
  n->state = StateOf(parent.node_);
  n->parent = parent.node_;
  n->key = key;
  n->value = std::move(value);
  return Context(n);
}

}  // namespace kit
