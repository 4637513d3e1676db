// This server's changes to RESTinio: the traits its connections are built
// from and the explicit specialisations of RESTinio's own templates that
// replace parts of how a connection reads, times out, answers and accepts.
// Every unit that instantiates the server's RESTinio types includes this
// header first, so that each specialisation is declared before its first
// use; overrides.cpp defines them. Not for use outside internal/httpx.
//
// The specialisations are written against the internals of one RESTinio
// release and are checked against it below:
//   - socket_supplier_t: spreads accepted sockets over the I/O contexts;
//   - connection_count_limit_types: a connection cap that outlives the acceptor;
//   - create_parser_settings: size refusals and form bodies spooled to disk;
//   - connection_t::check_timeout_impl: separate idle and header read limits;
//   - acceptor_t::call_accept_now: failed accepts retried after a pause;
//   - acceptor_t::schedule_next_accept_attempt: no accept for a gone acceptor;
//   - connection_t::consume_data: answers for refused and malformed requests;
//   - connection_t::init_write_if_necessary: a peer that leaves mid-answer;
//   - ws_connection_t::handle_parsed_header: the WebSocket frame size cap;
//   - connection_t::~connection_t: a half-read form body is dropped.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <restinio/all.hpp>
#include <restinio/version.hpp>
#include <restinio/websocket/websocket.hpp>

#include "internal/httpx/spool.h"
#include "kit/context.h"
#include "kit/mutex.h"

// Each specialisation below copies or bends private members and the call
// order of RESTinio's connection, acceptor and WebSocket internals as they
// are in this release; another release may rename, reorder or drop them
// without a compile error in every case. Before moving to another release,
// read each specialisation in overrides.cpp against that release's
// impl/connection.hpp, impl/acceptor.hpp, impl/connection_count_limiter.hpp
// and websocket/impl/ws_connection.hpp, then change the version here.
#if RESTINIO_VERSION != RESTINIO_VERSION_MAKE(0, 6, 16)
#error "internal/httpx/overrides.h specialises RESTinio internals as written for librestinio 0.6.16; check each override in overrides.cpp against the installed RESTinio before accepting its version here"
#endif

namespace internal::httpx::detail {

// Limits on what a request may bring. A header may hold at most the
// parser's 80 KiB in all, the request line included.
inline constexpr size_t kMaxURL = 32u << 10;
inline constexpr size_t kMaxHeaderFields = 200;
// A body that is not a form is read into memory whole; a form body goes to
// its spool and may be as large as an upload may be.
inline constexpr uint64_t kMaxMemoryBody = 32u << 20;
inline constexpr uint64_t kMaxFormBody = 8ull << 30;
// A WebSocket frame, a whole message for this server's handlers, may hold
// at most this; a larger one closes the socket with 1009.
inline constexpr uint64_t kMaxWsFrame = 16u << 20;

// Cancels the contexts of requests whose connection closed. It also
// carries the server's read limits, since every connection holds it.
class ConnListener {
 public:
  std::chrono::steady_clock::duration header_read_limit{};
  std::chrono::steady_clock::duration idle_limit{};
  // The I/O contexts that accepted connections are spread over; set before
  // the server opens.
  std::vector<asio::io_context*> contexts;

  // When the read that a connection's deadline guards started. The
  // connection's own deadline is the wait's start plus the shorter limit,
  // unless it was moved on, which is noted here.
  using Clock = std::chrono::steady_clock;
  Clock::time_point ReadStarted(const void* conn, Clock::time_point deadline, Clock::duration first_limit) {
    kit::MutexLock lk(mu_);
    auto it = extended_.find(conn);
    if (it != extended_.end() && it->second.first == deadline) return it->second.second;
    return deadline - first_limit;
  }
  void ReadExtended(const void* conn, Clock::time_point deadline, Clock::time_point started) {
    kit::MutexLock lk(mu_);
    extended_[conn] = {deadline, started};
  }
  void ReadEnded(const void* conn) {
    kit::MutexLock lk(mu_);
    extended_.erase(conn);
  }

  void state_changed(const restinio::connection_state::notice_t& n) noexcept {
    if (!restinio::holds_alternative<restinio::connection_state::closed_t>(n.cause())) return;
    std::vector<kit::CancelFunc> fns;
    {
      kit::MutexLock lk(mu_);
      auto range = cancels_.equal_range(n.connection_id());
      for (auto it = range.first; it != range.second; ++it) fns.push_back(it->second.second);
      cancels_.erase(range.first, range.second);
    }
    for (auto& f : fns) f();
  }
  uint64_t Add(restinio::connection_id_t conn, kit::CancelFunc f) {
    kit::MutexLock lk(mu_);
    uint64_t id = next_++;
    cancels_.emplace(conn, std::make_pair(id, std::move(f)));
    return id;
  }
  void Remove(restinio::connection_id_t conn, uint64_t id) {
    kit::MutexLock lk(mu_);
    auto range = cancels_.equal_range(conn);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.first == id) {
        cancels_.erase(it);
        return;
      }
    }
  }

 private:
  kit::Mutex mu_;  // guards cancels_, next_ and extended_
  std::unordered_map<const void*, std::pair<Clock::time_point, Clock::time_point>> extended_ GUARDED_BY(mu_);
  std::multimap<restinio::connection_id_t, std::pair<uint64_t, kit::CancelFunc>> cancels_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
};

// The parser callbacks of this server's connections; see the
// specialisation of create_parser_settings.
struct SpoolingMethods : restinio::default_http_methods_t {};

// A connection's socket. Each I/O thread runs an io_context of its own,
// and the sockets that accepts fill are handed to the contexts in turn (see
// the socket supplier below): a connection's reads, writes and on-reader
// handlers then stay on one thread, instead of passing between threads
// that share one queue. Each connection's work still runs in a strand of
// its own, as answers are handed to it from worker threads.
class SpreadSocket : public asio::ip::tcp::socket {
 public:
  explicit SpreadSocket(asio::io_context& io) : asio::ip::tcp::socket(io) {}
  SpreadSocket(SpreadSocket&&) = default;
  SpreadSocket& operator=(SpreadSocket&&) = default;

  // Whether the connection waits on this socket for its peer to leave while
  // it owes the rest of an answer (see init_write_if_necessary): not,
  // waiting, or stopped because the peer sent the start of a next request,
  // which the connection reads once the answer is out. Used in the
  // connection's strand.
  enum class PeerWatch : uint8_t { kOff, kWaiting, kParked };
  PeerWatch peer_watch = PeerWatch::kOff;
};

struct Traits : public restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t,
                                          restinio::details::autodetect_request_handler_type,
                                          restinio::default_strand_t, SpreadSocket> {
  static constexpr bool use_connection_count_limiter = true;
  using connection_state_listener_t = ConnListener;
  using http_methods_mapper_t = SpoolingMethods;
};

// The cap on open connections. RESTinio's own keeps its count in the
// acceptor, which connections that outlive the server (held by a request
// still running at exit) would reach after it is gone; here the count is
// shared by the acceptor and every connection, and a connection closing
// after the acceptor finds it gone and does nothing.
struct ConnCapState {
  using Acceptor = restinio::connection_count_limits::impl::acceptor_callback_iface_t;
  ConnCapState(Acceptor* a, size_t m) : acceptor(a), max(m) {}

  kit::Mutex mu;  // guards all below
  Acceptor* acceptor GUARDED_BY(mu);
  size_t max GUARDED_BY(mu);
  size_t accepting GUARDED_BY(mu) = 0;
  size_t open GUARDED_BY(mu) = 0;
  std::vector<size_t> paused GUARDED_BY(mu);
  bool HasRoom() const REQUIRES(mu) { return accepting + open < max; }
};

class ConnCap {
 public:
  using Acceptor = restinio::connection_count_limits::impl::acceptor_callback_iface_t;
  ConnCap(restinio::not_null_pointer_t<Acceptor> acceptor, restinio::connection_count_limits::max_parallel_connections_t max,
          restinio::connection_count_limits::max_active_accepts_t)
      : state_(std::make_shared<State>(acceptor, std::max<size_t>(max.value(), 1))) {}
  ~ConnCap() {
    kit::MutexLock lk(state_->mu);
    state_->acceptor = nullptr;
  }
  ConnCap(const ConnCap&) = delete;
  ConnCap& operator=(const ConnCap&) = delete;

  void accept_next(size_t index) noexcept {
    Acceptor* acceptor = nullptr;
    {
      kit::MutexLock lk(state_->mu);
      if (state_->HasRoom()) {
        ++state_->accepting;
        acceptor = state_->acceptor;
      } else {
        state_->paused.push_back(index);
      }
    }
    if (acceptor) acceptor->call_accept_now(index);
  }

  // One open connection, counted from its accept to its end.
  class Monitor {
   public:
    explicit Monitor(restinio::not_null_pointer_t<ConnCap> cap) noexcept : state_(cap->state_) {
      kit::MutexLock lk(state_->mu);
      --state_->accepting;
      ++state_->open;
    }
    ~Monitor() {
      if (!state_) return;
      kit::MutexLock lk(state_->mu);
      --state_->open;
      if (state_->acceptor && state_->HasRoom() && !state_->paused.empty()) {
        size_t index = state_->paused.back();
        state_->paused.pop_back();
        state_->acceptor->schedule_next_accept_attempt(index);
      }
    }
    Monitor(Monitor&& o) noexcept : state_(std::move(o.state_)) {}
    Monitor& operator=(Monitor&& o) noexcept {
      Monitor tmp(std::move(o));
      std::swap(state_, tmp.state_);
      return *this;
    }

   private:
    std::shared_ptr<ConnCapState> state_;
  };

 private:
  using State = ConnCapState;
  std::shared_ptr<State> state_;
};

// What one WebSocket connection calls with each frame it reads.
using WsHandler = std::function<void(restinio::websocket::basic::ws_handle_t,
                                     restinio::websocket::basic::message_handle_t)>;

// Whether the request's body is a multipart form, which goes to a spool.
bool SpoolIsForm(const restinio::http_request_header_t& h);

// The spooled body of the request whose message the parser completed last
// on this thread, taken; null when there is none. The connection calls its
// request handler right after the parser completes the message, so the
// handler finds its own request's spool here.
std::shared_ptr<BodySpool> TakeCompletedSpool();

}  // namespace internal::httpx::detail

// Replaces RESTinio's socket supplier, which fills every accept with a
// socket on the acceptor's one io_context. Here each socket taken by a new
// connection is replaced by one on the next I/O context in turn, so that
// the connections are spread over the I/O threads.
template <>
class restinio::impl::socket_supplier_t<internal::httpx::detail::SpreadSocket> {
 protected:
  template <typename Settings>
  socket_supplier_t(Settings& settings, asio::io_context& io)
      : contexts_(settings.connection_state_listener()->contexts) {
    if (contexts_.empty()) contexts_.push_back(&io);
    sockets_.reserve(settings.concurrent_accepts_count());
    for (size_t i = 0; i < settings.concurrent_accepts_count(); ++i) sockets_.emplace_back(Next());
  }
  internal::httpx::detail::SpreadSocket& socket(std::size_t idx) { return sockets_.at(idx); }
  internal::httpx::detail::SpreadSocket move_socket(std::size_t idx) {
    internal::httpx::detail::SpreadSocket taken = std::move(socket(idx));
    sockets_[idx] = internal::httpx::detail::SpreadSocket(Next());
    return taken;
  }
  auto concurrent_accept_sockets_count() const noexcept { return sockets_.size(); }

 private:
  // Accepts run on the acceptor's context, one at a time for each socket.
  asio::io_context& Next() { return *contexts_[next_++ % contexts_.size()]; }
  std::vector<asio::io_context*> contexts_;
  size_t next_ = 0;
  std::vector<internal::httpx::detail::SpreadSocket> sockets_;
};

// Replaces RESTinio's connection count limiter, whose count lives in the
// acceptor, with ConnCap (see there for why).
template <>
struct restinio::connection_count_limit_types<internal::httpx::detail::Traits> {
  using limiter_t = internal::httpx::detail::ConnCap;
  using lifetime_monitor_t = internal::httpx::detail::ConnCap::Monitor;
};

// The function specialisations, defined in overrides.cpp, where each says
// what it replaces and why.
template <>
http_parser_settings restinio::impl::create_parser_settings<internal::httpx::detail::SpoolingMethods>() noexcept;
template <>
void restinio::impl::connection_t<internal::httpx::detail::Traits>::check_timeout_impl();
template <>
void restinio::impl::acceptor_t<internal::httpx::detail::Traits>::call_accept_now(std::size_t index) noexcept;
template <>
void restinio::impl::acceptor_t<internal::httpx::detail::Traits>::schedule_next_accept_attempt(
    std::size_t index) noexcept;
template <>
void restinio::impl::connection_t<internal::httpx::detail::Traits>::consume_data(const char* data,
                                                                                  std::size_t length);
template <>
void restinio::impl::connection_t<internal::httpx::detail::Traits>::init_write_if_necessary();
template <>
void restinio::websocket::basic::impl::ws_connection_t<internal::httpx::detail::Traits,
                                                       internal::httpx::detail::WsHandler>::
    handle_parsed_header(const message_details_t& md);
template <>
restinio::impl::connection_t<internal::httpx::detail::Traits>::~connection_t();
