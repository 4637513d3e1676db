#include "internal/httpx/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <restinio/all.hpp>
#include <restinio/websocket/websocket.hpp>

#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/text.h"

namespace internal::httpx {
namespace rws = restinio::websocket::basic;

namespace {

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
  std::unordered_map<const void*, std::pair<Clock::time_point, Clock::time_point>> extended_;
  std::multimap<restinio::connection_id_t, std::pair<uint64_t, kit::CancelFunc>> cancels_;
  uint64_t next_ = 1;
};

// The parser callbacks of this server's connections; see the
// specialisation of create_parser_settings below.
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
  // it owes the rest of an answer (see init_write_if_necessary below): not,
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
  kit::Mutex mu;  // guards all below
  restinio::connection_count_limits::impl::acceptor_callback_iface_t* acceptor = nullptr;
  size_t max = 1;
  size_t accepting = 0;
  size_t open = 0;
  std::vector<size_t> paused;
  bool HasRoom() const { return accepting + open < max; }
};

class ConnCap {
 public:
  using Acceptor = restinio::connection_count_limits::impl::acceptor_callback_iface_t;
  ConnCap(restinio::not_null_pointer_t<Acceptor> acceptor, restinio::connection_count_limits::max_parallel_connections_t max,
          restinio::connection_count_limits::max_active_accepts_t)
      : state_(std::make_shared<State>()) {
    state_->acceptor = acceptor;
    state_->max = std::max<size_t>(max.value(), 1);
  }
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

}  // namespace
}  // namespace internal::httpx

// The sockets that accepts fill: each one taken by a new connection is
// replaced by one on the next I/O context in turn.
template <>
class restinio::impl::socket_supplier_t<internal::httpx::SpreadSocket> {
 protected:
  template <typename Settings>
  socket_supplier_t(Settings& settings, asio::io_context& io)
      : contexts_(settings.connection_state_listener()->contexts) {
    if (contexts_.empty()) contexts_.push_back(&io);
    sockets_.reserve(settings.concurrent_accepts_count());
    for (size_t i = 0; i < settings.concurrent_accepts_count(); ++i) sockets_.emplace_back(Next());
  }
  internal::httpx::SpreadSocket& socket(std::size_t idx) { return sockets_.at(idx); }
  internal::httpx::SpreadSocket move_socket(std::size_t idx) {
    internal::httpx::SpreadSocket taken = std::move(socket(idx));
    sockets_[idx] = internal::httpx::SpreadSocket(Next());
    return taken;
  }
  auto concurrent_accept_sockets_count() const noexcept { return sockets_.size(); }

 private:
  // Accepts run on the acceptor's context, one at a time for each socket.
  asio::io_context& Next() { return *contexts_[next_++ % contexts_.size()]; }
  std::vector<asio::io_context*> contexts_;
  size_t next_ = 0;
  std::vector<internal::httpx::SpreadSocket> sockets_;
};

template <>
struct restinio::connection_count_limit_types<internal::httpx::Traits> {
  using limiter_t = internal::httpx::ConnCap;
  using lifetime_monitor_t = internal::httpx::ConnCap::Monitor;
};

namespace internal::httpx {
namespace {

// A form body larger than this goes to a temporary file as it arrives, so
// a large upload does not sit in memory; the form reader reads it from
// there. Other bodies stay in memory, as their handlers read them whole.
constexpr size_t kSpoolThreshold = 8u << 20;
// A request with a body at least this large hands freed heap back when done.
constexpr uint64_t kTrimAfterBody = 4u << 20;

// The file a form body is being written to. Writes are gathered into
// blocks; the file is unnamed from the start, so it goes with its
// descriptor whatever way the request ends.
class BodySpool {
 public:
  ~BodySpool() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool started() const { return fd_ >= 0; }
  uint64_t size() const { return size_ + pending_.size(); }
  bool Append(const char* data, size_t n) {
    if (fd_ < 0 && !Open()) return false;
    pending_.append(data, n);
    return pending_.size() < kBlock || Flush();
  }
  bool Flush() {
    size_t off = 0;
    while (off < pending_.size()) {
      ssize_t w = ::write(fd_, pending_.data() + off, pending_.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        kit::Log("http server: write request body: {}", std::strerror(errno));
        return false;
      }
      off += static_cast<size_t>(w);
    }
    size_ += pending_.size();
    pending_.clear();
    return true;
  }
  // Hands the file on; the spool is empty afterwards.
  std::shared_ptr<BodyFile> Release() {
    auto file = std::make_shared<BodyFile>(fd_, size_);
    fd_ = -1;
    size_ = 0;
    return file;
  }

 private:
  static constexpr size_t kBlock = 1u << 20;
  bool Open() {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/request-body-XXXXXX";
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) {
      kit::Log("http server: create request body file: {}", std::strerror(errno));
      return false;
    }
    ::unlink(tmpl.c_str());
    pending_.reserve(kBlock);
    return true;
  }
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string pending_;
};

// Spools of the form bodies being read, by the parser state of their
// connection. A connection's parser callbacks run one at a time, but
// different connections read on different threads.
class SpoolTable {
 public:
  static SpoolTable& Get() {
    static SpoolTable* table = new SpoolTable;
    return *table;
  }
  void Track(const void* key) {
    kit::MutexLock lk(mu_);
    spools_[key] = std::make_shared<BodySpool>();
    count_.store(spools_.size(), std::memory_order_relaxed);
  }
  std::shared_ptr<BodySpool> Find(const void* key) {
    if (count_.load(std::memory_order_relaxed) == 0) return nullptr;
    kit::MutexLock lk(mu_);
    auto it = spools_.find(key);
    return it == spools_.end() ? nullptr : it->second;
  }
  std::shared_ptr<BodySpool> Take(const void* key) {
    if (count_.load(std::memory_order_relaxed) == 0) return nullptr;
    kit::MutexLock lk(mu_);
    auto it = spools_.find(key);
    if (it == spools_.end()) return nullptr;
    auto spool = std::move(it->second);
    spools_.erase(it);
    count_.store(spools_.size(), std::memory_order_relaxed);
    return spool;
  }

 private:
  kit::Mutex mu_;  // guards spools_
  std::unordered_map<const void*, std::shared_ptr<BodySpool>> spools_;
  std::atomic<size_t> count_{0};
};

// Limits on what a request may bring. A header may hold at most the
// parser's 80 KiB in all, the request line included.
constexpr size_t kMaxURL = 32u << 10;
constexpr size_t kMaxHeaderFields = 200;
// A body that is not a form is read into memory whole; a form body goes to
// its spool and may be as large as an upload may be.
constexpr uint64_t kMaxMemoryBody = 32u << 20;
constexpr uint64_t kMaxFormBody = 8ull << 30;

const char* ReasonOfRefusal(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    default: return "Request Header Fields Too Large";
  }
}

// The answer owed for a request the parser refused in this call on this
// thread for its size (431, 414 or 413), or 0.
thread_local int t_refusal = 0;

// The whole answer to a request refused for its size or as malformed, or null.
const std::string* RefusalAnswer(int status) {
  static const auto* answers = [] {
    auto* m = new std::map<int, std::string>;
    for (int code : {400, 413, 414, 431}) {
      std::string text = fmt::format("{} {}", code, ReasonOfRefusal(code));
      (*m)[code] = fmt::format(
          "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
          "Content-Length: {}\r\n\r\n{}",
          text, text.size(), text);
    }
    return m;
  }();
  auto it = answers->find(status);
  return it == answers->end() ? nullptr : &it->second;
}

// The spooled body of the request whose message the parser just completed,
// for the request handler that the connection calls next on this thread.
thread_local std::shared_ptr<BodySpool> t_completed_spool;

bool SpoolIsForm(const restinio::http_request_header_t& h) {
  std::string value = h.get_field_or(restinio::http_field::content_type, "");
  std::string_view type = value;
  type = kit::TrimSpace(type.substr(0, type.find(';')));
  return kit::AsciiEqualFold(type, "multipart/form-data");
}

// The cores this process may run on, as its affinity says.
size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::thread::hardware_concurrency();
}

// I/O threads: one per core the process may run on, at least two and at
// most eight.
size_t IOThreads() { return std::clamp<size_t>(UsableCores(), 2, 8); }

using HttpServer = restinio::http_server_t<Traits>;

// The cap on open connections: the one asked for, or three quarters of the
// file limit, which leaves room for the files and databases the requests open.
size_t MaxConnections(size_t asked) {
  if (asked > 0) return asked;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 16384;
  return std::clamp<size_t>(rl.rlim_cur / 4 * 3, 16, 1u << 20);
}

// Threads that run request chains. A task never waits for a free worker:
// when none is idle a new one starts, and idle workers beyond a few leave.
// Workers share the pool, so it outlives the server until the last one ends.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  // Idle workers leave; busy ones leave after their task.
  void Stop() {
    kit::MutexLock lk(mu_);
    stopping_ = true;
    cv_.SignalAll();
  }

  void Run(std::function<void()> task) {
    kit::MutexLock lk(mu_);
    queue_.push_back(std::move(task));
    if (idle_ > queue_.size() - 1) {
      cv_.Signal();
      return;
    }
    ++threads_;
    lk.Unlock();
    std::thread([self = shared_from_this()] { self->Loop(); }).detach();
  }

 private:
  void Loop() {
    kit::MutexLock lk(mu_);
    for (;;) {
      while (queue_.empty()) {
        if (stopping_) {
          --threads_;
          return;
        }
        ++idle_;
        bool timed_out = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (queue_.empty() && !stopping_ && !timed_out) timed_out = !cv_.WaitUntil(mu_, deadline);
        timed_out = timed_out && queue_.empty() && !stopping_;
        --idle_;
        if (timed_out && queue_.empty() && threads_ > 4) {
          --threads_;
          return;
        }
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lk.Unlock();
      task();
      lk.Lock();
    }
  }
  kit::Mutex mu_;  // guards queue_, idle_, threads_, stopping_
  kit::CondVar cv_;
  bool stopping_ = false;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

const char* Reason(int code) {
  switch (code) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

restinio::http_status_line_t StatusLine(int code) {
  return restinio::http_status_line_t{restinio::http_status_code_t{static_cast<std::uint16_t>(code)}, Reason(code)};
}

constexpr std::string_view kInternalErrorJSON = R"({"error":"Internal Server Error"})";

// A header whose name or value holds CR, LF or NUL would end its line of
// the head and start one the handler never wrote; whatever put it there
// (a value relayed from a peer, a name built from a request), the answer is
// not sent. It is not sent without that header either: that would be an
// answer other than the one the handler meant (a part without its range, a
// download shown as a page, a page without its sandbox). The client gets a
// 500 instead, and the log says which header. The first such header, or null.
const Header* BrokenHeader(const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    if (kit::HasLineBreakOrNUL(h.name) || kit::HasLineBreakOrNUL(h.value)) return &h;
  }
  return nullptr;
}

// Sends the 500 in place of an answer refused for its header h.
void RefuseBrokenAnswer(const restinio::request_handle_t& rq, const Request& req, const Header& h) {
  kit::Log("http server: {} {}: answer refused: header {} holds CR, LF or NUL", req.method, kit::Quote(req.path),
           kit::Quote(h.name));
  rq->create_response(StatusLine(500))
      .append_header(restinio::http_field::content_type, std::string(kJSONContentType))
      .set_body(std::string(kInternalErrorJSON))
      .done();
}

// A writer waits while more than this much is still on its way to a client,
// so a slow reader holds a bounded buffer.
constexpr size_t kMaxUnsent = 1 << 20;

// Bytes handed to the connection and not yet written, and whether a write
// failed. Every write's callback runs, with an error when the connection
// went away first.
class Flow {
 public:
  void Add(size_t n) {
    kit::MutexLock lk(mu_);
    unsent_ += n;
  }
  void Written(size_t n, bool failed) {
    {
      kit::MutexLock lk(mu_);
      unsent_ -= std::min(n, unsent_);
      broken_ = broken_ || failed;
    }
    cv_.SignalAll();
  }
  bool Broken() const {
    kit::MutexLock lk(mu_);
    return broken_;
  }
  // False once the connection is broken or the request is cancelled.
  bool WaitBelow(size_t limit, const kit::Context& ctx) {
    kit::MutexLock lk(mu_);
    while (!broken_ && unsent_ > limit) {
      if (ctx.Done()) return false;
      cv_.WaitFor(mu_, std::chrono::milliseconds(100));
    }
    return !broken_;
  }

 private:
  mutable kit::Mutex mu_;  // guards unsent_ and broken_
  kit::CondVar cv_;
  size_t unsent_ = 0;
  bool broken_ = false;
};

// What one WebSocket connection calls with each frame it reads.
using WsHandler = std::function<void(rws::ws_handle_t, rws::message_handle_t)>;

// A WebSocket frame, a whole message for this server's handlers, may hold
// at most this; a larger one closes the socket with 1009.
constexpr uint64_t kMaxWsFrame = 16u << 20;

class WebSocketImpl : public WebSocket {
 public:
  WebSocketImpl() {
    auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
    closed_ = ctx;
    cancel_ = cancel;
  }
  void Attach(rws::ws_handle_t h) {
    kit::MutexLock lk(mu_);
    handle_ = std::move(h);
  }
  // Waits while over kMaxUnsent bytes are unsent: a client that stops
  // reading then holds up its writer instead of growing the server's memory.
  bool SendText(std::string text) override {
    {
      kit::MutexLock lk(mu_);
      if (!handle_ || closed_.Done() || flow_->Broken()) return false;
      const size_t n = text.size();
      flow_->Add(n);
      try {
        auto flow = flow_;
        handle_->send_message(rws::final_frame, rws::opcode_t::text_frame, std::move(text),
                              [flow, n](const asio::error_code& ec) { flow->Written(n, static_cast<bool>(ec)); });
      } catch (const std::exception&) {
        flow_->Written(n, true);
        return false;
      }
    }
    return flow_->WaitBelow(kMaxUnsent, closed_);
  }
  void Close() override {
    rws::ws_handle_t h;
    {
      kit::MutexLock lk(mu_);
      h = std::move(handle_);
    }
    if (h) {
      try {
        h->shutdown();
      } catch (const std::exception&) {
      }
    }
    cancel_();
  }
  kit::Context Closed() const override { return closed_; }
  std::optional<kit::Error> ReadError() const override {
    kit::MutexLock lk(mu_);
    return read_error_;
  }
  // The peer's close frame, or the one the socket layer makes up when the
  // connection is lost (status 1006).
  void MarkClosed(std::string_view payload) {
    std::optional<kit::Error> err;
    if (payload.size() >= 2) {
      auto code = static_cast<uint16_t>(rws::status_code_from_bin(payload));
      if (code == 1006) {
        err = kit::Error("unexpected EOF");
      } else if (code != 1000 && code != 1001) {
        err = kit::Errorf("websocket: close {}", code);
      }
    }
    {
      kit::MutexLock lk(mu_);
      if (!closed_.Done()) read_error_ = std::move(err);
    }
    cancel_();
  }

 private:
  mutable kit::Mutex mu_;  // guards handle_ and read_error_
  rws::ws_handle_t handle_;
  std::optional<kit::Error> read_error_;
  std::shared_ptr<Flow> flow_ = std::make_shared<Flow>();
  kit::Context closed_;
  kit::CancelFunc cancel_;
};

}  // namespace
}  // namespace internal::httpx

// This server's parser callbacks are RESTinio's own, except that a form body
// above the threshold is written to its spool instead of being appended to
// the body in memory.
template <>
inline http_parser_settings restinio::impl::create_parser_settings<internal::httpx::SpoolingMethods>() noexcept {
  using internal::httpx::SpoolTable;
  http_parser_settings settings = create_parser_settings<restinio::default_http_methods_t>();
  settings.on_url = [](http_parser* parser, const char* at, size_t length) -> int {
    int rc = restinio_url_cb(parser, at, length);
    if (rc != 0) internal::httpx::t_refusal = 414;
    return rc;
  };
  settings.on_header_field = [](http_parser* parser, const char* at, size_t length) -> int {
    int rc = restinio_header_field_cb(parser, at, length);
    if (rc != 0) internal::httpx::t_refusal = 431;
    return rc;
  };
  settings.on_message_begin = [](http_parser* parser) -> int {
    SpoolTable::Get().Take(parser->data);
    return 0;
  };
  settings.on_headers_complete = [](http_parser* parser) -> int {
    auto* ctx = static_cast<http_parser_ctx_t*>(parser->data);
    const bool form = !parser->upgrade && internal::httpx::SpoolIsForm(ctx->m_header);
    const uint64_t limit = form ? internal::httpx::kMaxFormBody : internal::httpx::kMaxMemoryBody;
    if (parser->content_length != ULLONG_MAX && parser->content_length > limit) {
      ctx->m_leading_headers_completed = true;
      internal::httpx::t_refusal = 413;
      return -1;
    }
    int rc = restinio_headers_complete_cb(parser);
    if (rc != 0 || !form) return rc;
    SpoolTable::Get().Track(ctx);
    // The reservation for a declared length that will be spooled is given back.
    if (parser->content_length != ULLONG_MAX && parser->content_length > internal::httpx::kSpoolThreshold) {
      std::string().swap(ctx->m_body);
    }
    return 0;
  };
  settings.on_body = [](http_parser* parser, const char* at, size_t length) -> int {
    auto spool = SpoolTable::Get().Find(parser->data);
    auto* ctx = static_cast<http_parser_ctx_t*>(parser->data);
    if (!spool) {
      // a chunked body declares no length; it is counted as it comes
      if (ctx->m_body.size() + length > internal::httpx::kMaxMemoryBody) {
        internal::httpx::t_refusal = 413;
        return -1;
      }
      return restinio_body_cb(parser, at, length);
    }
    // The limit on the body's size holds as for a body in memory.
    if (spool->size() + ctx->m_body.size() + length > internal::httpx::kMaxFormBody) {
      internal::httpx::t_refusal = 413;
      return -1;
    }
    if (!spool->started() && ctx->m_body.size() + length <= internal::httpx::kSpoolThreshold) {
      return restinio_body_cb(parser, at, length);
    }
    if (!spool->started()) {
      if (!spool->Append(ctx->m_body.data(), ctx->m_body.size())) return -1;
      std::string().swap(ctx->m_body);
    }
    return spool->Append(at, length) ? 0 : -1;
  };
  settings.on_message_complete = [](http_parser* parser) -> int {
    int rc = restinio_message_complete_cb<restinio::default_http_methods_t>(parser);
    auto spool = SpoolTable::Get().Take(parser->data);
    internal::httpx::t_completed_spool.reset();
    if (spool && spool->started() && parser->upgrade == 0) {
      if (!spool->Flush()) return -1;
      internal::httpx::t_completed_spool = std::move(spool);
    }
    return rc;
  };
  return settings;
}

// The read of a request is bounded in two ways: a connection that waits
// for a request sends its first byte within the idle limit, and its header
// is complete within the header read limit, both counted from the moment it
// started waiting. The body has no limit of its own: a large upload on a
// slow line may take long. The connection's read deadline is the shorter
// of the two limits; when it passes, this decides which applies.
template <>
void restinio::impl::connection_t<internal::httpx::Traits>::check_timeout_impl() {
  const auto now = std::chrono::steady_clock::now();
  if (now <= m_current_timeout_after) {
    init_next_timeout_checking();
    return;
  }
  if (m_current_timeout_cb == &connection_t::handle_read_timeout) {
    auto& limits = *m_settings->m_connection_state_listener;
    const auto started =
        limits.ReadStarted(this, m_current_timeout_after, m_settings->m_read_next_http_message_timelimit);
    std::chrono::steady_clock::time_point until;
    if (m_input.m_parser_ctx.m_leading_headers_completed) {
      until = now + limits.header_read_limit;
    } else if (m_input.m_parser.nread == 0) {
      until = started + limits.idle_limit;
    } else {
      until = started + limits.header_read_limit;
    }
    if (now <= until) {
      m_current_timeout_after = until;
      limits.ReadExtended(this, until, started);
      init_next_timeout_checking();
      return;
    }
    limits.ReadEnded(this);
  }
  if (m_current_timeout_cb) (this->*m_current_timeout_cb)();
}

namespace internal::httpx {
namespace {

// Acceptors whose last accept failed, with the pause before the next try.
// A failure is logged when it starts a run of failures, not at every retry.
class AcceptBackoff {
 public:
  static AcceptBackoff& Get() {
    static AcceptBackoff* b = new AcceptBackoff;
    return *b;
  }
  // The pause before the next try; logs when this failure starts a run.
  std::chrono::milliseconds Failed(const void* acceptor, const std::string& why) {
    kit::MutexLock lk(mu_);
    auto [it, first] = delays_.try_emplace(acceptor, kFirst);
    if (first) {
      kit::Log("http server: accept: {}; retrying", why);
    } else {
      it->second = std::min(it->second * 2, kMax);
    }
    return it->second;
  }
  void Succeeded(const void* acceptor) {
    kit::MutexLock lk(mu_);
    if (delays_.erase(acceptor) > 0) kit::Log("http server: accepting again");
  }

 private:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};
  kit::Mutex mu_;  // guards delays_
  std::unordered_map<const void*, std::chrono::milliseconds> delays_;
};

}  // namespace
}  // namespace internal::httpx

// An accept that fails (the process is out of descriptors, say) is tried
// again after a pause that grows with each failure, so that the server
// accepts again once descriptors are free, instead of going deaf.
template <>
void restinio::impl::acceptor_t<internal::httpx::Traits>::call_accept_now(std::size_t index) noexcept {
  m_acceptor.async_accept(
      this->socket(index).lowest_layer(),
      asio::bind_executor(get_executor(), [index, ctx = this->shared_from_this()](const auto& ec) noexcept {
        auto& backoff = internal::httpx::AcceptBackoff::Get();
        if (!ec) {
          backoff.Succeeded(ctx.get());
          ctx->accept_current_connection(index, ec);
          return;
        }
        if (ec == asio::error::operation_aborted || !ctx->m_acceptor.is_open()) return;
        try {
          // Owned by its own handler. Nothing here may need a descriptor.
          auto timer = std::make_unique<asio::steady_timer>(ctx->m_acceptor.get_executor());
          auto& t = *timer;
          t.expires_after(backoff.Failed(ctx.get(), ec.message()));
          t.async_wait(asio::bind_executor(
              ctx->get_executor(), [index, ctx, timer = std::move(timer)](const auto& tec) noexcept {
                if (!tec && ctx->m_acceptor.is_open()) ctx->call_accept_now(index);
              }));
        } catch (const std::exception& e) {
          kit::Log("http server: accept: {}", e.what());
        }
      }));
}

// A connection that closes while the server goes away may ask for the next
// accept after the acceptor's last owner let go of it.
template <>
void restinio::impl::acceptor_t<internal::httpx::Traits>::schedule_next_accept_attempt(std::size_t index) noexcept {
  auto self = this->weak_from_this().lock();
  if (!self) return;
  asio::post(asio::bind_executor(get_executor(), [index, self]() noexcept { self->accept_next(index); }));
}

// A request the parser refused for its size is answered with the status
// owed, and one it could not read (a bare CR or a NUL in its head, say)
// with 400; the connection then closes: the server stops sending, reads on
// for a while what the client still sends so that the answer is not lost
// to a reset, and closes. A callback of ours that failed otherwise (a body
// that could not be spooled) just closes the connection.
template <>
void restinio::impl::connection_t<internal::httpx::Traits>::consume_data(const char* data, std::size_t length) {
  // What the peer sent has been read; a watch that stopped for it may run again.
  if (m_socket.peer_watch == internal::httpx::SpreadSocket::PeerWatch::kParked) {
    m_socket.peer_watch = internal::httpx::SpreadSocket::PeerWatch::kOff;
  }
  auto& parser = m_input.m_parser;
  internal::httpx::t_refusal = 0;
  const auto nparsed = http_parser_execute(&parser, &(m_settings->m_parser_settings), data, length);
  m_input.m_buf.consumed_bytes(nparsed);
  if (HPE_OK != parser.http_errno && HPE_PAUSED != parser.http_errno) {
    int status = std::exchange(internal::httpx::t_refusal, 0);
    const auto parse_error = HTTP_PARSER_ERRNO(&parser);
    if (parse_error == HPE_HEADER_OVERFLOW) {
      status = 431;
    } else if (status == 0 && parse_error > HPE_CB_chunk_complete && parse_error != HPE_CLOSED_CONNECTION) {
      status = 400;
    }
    const std::string* answer = internal::httpx::RefusalAnswer(status);
    if (answer == nullptr || !m_response_coordinator.empty()) {
      trigger_error_and_close([&] {
        return fmt::format("[connection:{}] parser error {}", connection_id(),
                           http_errno_name(HTTP_PARSER_ERRNO(&parser)));
      });
      return;
    }
    // Reads and drops up to a limit of what the client still sends, then closes.
    struct Drain {
      std::shared_ptr<connection_t> conn;
      std::shared_ptr<std::array<char, 16384>> buf;
      size_t left;
      void Start() {
        auto& sock = conn->m_socket;
        auto& b = *buf;
        auto ex = conn->get_executor();
        sock.async_read_some(asio::buffer(b), asio::bind_executor(ex, std::move(*this)));
      }
      void operator()(const asio::error_code& ec, std::size_t n) {
        if (ec || n >= left) {
          if (conn->m_socket.is_open()) conn->close();
          return;
        }
        left -= n;
        Start();
      }
    };
    auto self = std::static_pointer_cast<connection_t>(shared_from_this());
    asio::async_write(m_socket, asio::buffer(*answer),
                      asio::bind_executor(get_executor(), [self](const asio::error_code& ec, std::size_t) {
                        if (ec) {
                          self->close();
                          return;
                        }
                        asio::error_code ignored;
                        self->m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                        Drain{self, std::make_shared<std::array<char, 16384>>(), 4u << 20}.Start();
                      }));
    return;
  }
  if (m_input.m_parser_ctx.m_message_complete) {
    on_request_message_complete();
  } else {
    consume_message();
  }
}

// A connection takes one request at a time and does not read while it
// answers, so a client that leaves in the middle of a streamed answer would
// be seen only by a write that fails. Often none does: a client that stopped
// reading first has a full window, so nothing more reaches it, and one that
// leaves while the stream waits for more to send is written nothing at all
// (a player shut with a long video on its way, or while the media stalls).
// So while the rest of an answer is still owed, the connection also waits on
// its socket: the peer's close (or reset) closes the connection, which
// cancels the request. A whole answer is left to its write. Should the peer
// send a next request instead, that is left for the connection to read after
// the answer, and the watch stops until it has been read.
template <>
void restinio::impl::connection_t<internal::httpx::Traits>::init_write_if_necessary() {
  using Watch = internal::httpx::SpreadSocket::PeerWatch;
  assert(!m_response_coordinator.closed());
  if (!m_write_output_ctx.transmitting()) init_write();
  if (m_response_coordinator.empty() || m_response_coordinator.closed() || m_socket.peer_watch != Watch::kOff ||
      m_input.m_read_operation_is_running || !m_socket.is_open()) {
    return;
  }
  struct PeerWatch {
    std::shared_ptr<connection_t> conn;
    void Start() {
      auto& sock = conn->m_socket;
      sock.peer_watch = Watch::kWaiting;
      auto ex = conn->get_executor();
      sock.async_wait(asio::socket_base::wait_read, asio::bind_executor(ex, std::move(*this)));
    }
    void operator()(const asio::error_code& ec) {
      auto& sock = conn->m_socket;
      sock.peer_watch = Watch::kOff;
      // Closed, cut or taken over meanwhile, or reading again on its own.
      if (ec || !sock.is_open() || conn->m_input.m_read_operation_is_running) return;
      char byte;
      const ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        sock.peer_watch = Watch::kParked;
        return;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        Start();
        return;
      }
      conn->trigger_error_and_close([&] {
        return fmt::format("[connection:{}] peer left during the answer", conn->connection_id());
      });
    }
  };
  PeerWatch{std::static_pointer_cast<connection_t>(shared_from_this())}.Start();
}

// A frame that says it is larger than a WebSocket message may be is not
// read: the socket closes with 1009 before its payload takes memory.
template <>
void restinio::websocket::basic::impl::ws_connection_t<internal::httpx::Traits, internal::httpx::WsHandler>::
    handle_parsed_header(const message_details_t& md) {
  if (md.payload_len() > internal::httpx::kMaxWsFrame) {
    if (read_state_t::read_any_frame == m_read_state) {
      m_close_frame_to_peer.run_if_first([&] { send_close_frame_to_peer(status_code_t::too_big_message); });
      call_close_handler_if_necessary(status_code_t::too_big_message);
    } else {
      close_impl();
    }
    return;
  }
  const auto validation_result = m_protocol_validator.process_new_frame(md);
  if (validation_state_t::frame_header_is_valid != validation_result) {
    if (read_state_t::read_any_frame == m_read_state) {
      m_close_frame_to_peer.run_if_first([&] { send_close_frame_to_peer(status_code_t::protocol_error); });
      call_close_handler_if_necessary(status_code_t::protocol_error);
    } else if (read_state_t::read_only_close_frame == m_read_state) {
      close_impl();
    }
    return;
  }
  handle_parsed_and_valid_header(md);
}

// A connection that goes away in the middle of a form body drops its spool.
template <>
restinio::impl::connection_t<internal::httpx::Traits>::~connection_t() {
  internal::httpx::SpoolTable::Get().Take(&m_input.m_parser_ctx);
  m_settings->m_connection_state_listener->ReadEnded(this);
}

namespace internal::httpx {

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(const Engine& e) : engine(e) {}

  const Engine& engine;
  ServerLimits limits;
  // The acceptor's context, which also runs connections; the other I/O
  // threads each run one of `more`, kept running by its guard. They go
  // before io, whose timers the connections on them hold.
  asio::io_context io;
  std::vector<std::unique_ptr<asio::io_context>> more;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> more_guards;
  std::unique_ptr<HttpServer> server;
  std::shared_ptr<ConnListener> listener = std::make_shared<ConnListener>();
  std::vector<std::thread> io_threads;
  std::shared_ptr<WorkerPool> workers = std::make_shared<WorkerPool>();
  std::atomic<uint16_t> port{0};
  // Requests in progress that shutdown waits for.
  kit::Mutex mu;  // guards in_flight, chains, stopping and answered
  kit::CondVar cv;
  size_t in_flight = 0;
  bool answered = false;  // a first answer has gone out
  // Chains still running, taken-over sockets included; the engine they run
  // must outlive them.
  size_t chains = 0;
  bool stopping = false;
  kit::CancelFunc cancel_all;
  kit::Context base;

  ~Impl() { workers->Stop(); }

  void StopIO() {
    more_guards.clear();
    io.stop();
    for (auto& c : more) c->stop();
    for (auto& t : io_threads) t.join();
    io_threads.clear();
  }

  void Done() {
    kit::MutexLock lk(mu);
    if (in_flight > 0) --in_flight;
    answered = true;
    cv.SignalAll();
  }

  restinio::request_handling_status_t Accept(restinio::request_handle_t rq);
  // On the reader, a chain needs no cancellation: its connection cannot
  // report a close while the chain runs in the connection's strand.
  void RunChain(restinio::request_handle_t rq, std::shared_ptr<Request> req, bool ok_target, bool on_reader);

  // Once only: marks the server stopping and closes the listener, waiting
  // for that until the deadline. The promise is shared, since the close
  // callbacks may still run after a wait that timed out.
  void CloseListener(std::chrono::steady_clock::time_point deadline) {
    {
      kit::MutexLock lk(mu);
      if (stopping) return;
      stopping = true;
    }
    if (!server) return;
    auto closed = std::make_shared<std::promise<void>>();
    auto f = closed->get_future();
    server->close_async([closed] { closed->set_value(); }, [closed](std::exception_ptr) { closed->set_value(); });
    f.wait_until(deadline);
  }
};

namespace {

class TransportImpl : public Transport {
 public:
  TransportImpl(std::shared_ptr<Server::Impl> server, restinio::request_handle_t rq, const Request& req,
                kit::Context ctx)
      : server_(std::move(server)), rq_(std::move(rq)), req_(req), ctx_(std::move(ctx)) {}

  // A stream whose headers declare a Content-Length goes out with that
  // length and without chunking, as a sized stream.
  bool StartStream(int status, const std::vector<Header>& headers) override {
    if (ctx_.Done() || refusedForHeader(headers)) return false;
    for (const auto& h : headers) {
      if (!kit::AsciiEqualFold(h.name, "Content-Length")) continue;
      uint64_t n = 0;
      std::string_view v = h.value;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && p == v.data() + v.size() && !v.empty()) {
        if (ctx_.Done()) return false;
        KeepConnection();
        return startSized(status, headers, n, true);
      }
    }
    KeepConnection();
    stream_.emplace(rq_->create_response<restinio::chunked_output_t>(StatusLine(status)));
    for (const auto& h : headers) stream_->append_header(h.name, h.value);
    stream_->flush(WriteWatcher(0));
    return !flow_->Broken();
  }
  bool StartSizedStream(int status, const std::vector<Header>& headers, uint64_t length) override {
    if (ctx_.Done() || refusedForHeader(headers)) return false;
    KeepConnection();
    return startSized(status, headers, length, false);
  }
  // A relayed answer (close) ends its connection after it, so that one cut
  // short can never be read as the start of the next answer.
  bool startSized(int status, const std::vector<Header>& headers, uint64_t length, bool close) {
    sized_.emplace(rq_->create_response<restinio::user_controlled_output_t>(StatusLine(status)));
    for (const auto& h : headers) {
      if (!kit::AsciiEqualFold(h.name, "Content-Length")) sized_->append_header(h.name, h.value);
    }
    sized_->set_content_length(size_t(length));
    if (close) sized_->connection_close();
    sized_left_ = length;
    sized_->flush(WriteWatcher(0));
    return !flow_->Broken();
  }
  // Waits while more than kMaxUnsent bytes are still on their way to the
  // client, so a slow reader of a large answer holds a bounded buffer.
  bool WriteChunk(std::string_view data) override { return WriteOwnedChunk(std::string(data)); }
  bool WriteOwnedChunk(std::string data) override {
    if ((!stream_ && !sized_) || ctx_.Done() || flow_->Broken()) return false;
    const size_t n = data.size();
    // Never more than the declared length of a sized stream.
    if (sized_) {
      if (n > sized_left_) return false;
      sized_left_ -= n;
    }
    flow_->Add(n);
    if (sized_) {
      sized_->append_body(std::move(data));
      sized_->flush(WriteWatcher(n));
    } else {
      stream_->append_chunk(std::move(data));
      stream_->flush(WriteWatcher(n));
    }
    return flow_->WaitBelow(kMaxUnsent, ctx_);
  }
  void EndStream() override {
    if (stream_) {
      stream_->done();
      stream_.reset();
    }
    if (sized_) {
      sized_->done();
      sized_.reset();
    }
  }
  // An answer that cannot send all it should: once what was queued is
  // written, the socket is taken from the connection and closed. The client
  // then sees it cut short, instead of waiting for the rest, reading the next
  // answer as this one's tail, or taking a chunked part for the whole.
  void BreakStream() override {
    auto cut = [http_conn = std::move(conn_)](const asio::error_code&) {
      if (!http_conn) return;
      auto internals = http_conn->move_upgrade_internals();
      asio::error_code ignored;
      internals.m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      internals.m_socket.close(ignored);
    };
    if (stream_) {
      stream_->done(cut);
      stream_.reset();
    }
    if (sized_) {
      sized_->done(cut);
      sized_.reset();
    }
  }
  std::shared_ptr<WebSocket> Upgrade(const std::vector<Header>& headers,
                                     std::function<void(std::string)> on_text) override {
    // The answer the exchange gives instead carries the same headers, and
    // is refused in turn.
    if (BrokenHeader(headers)) return nullptr;
    auto ws = std::make_shared<WebSocketImpl>();
    std::weak_ptr<WebSocketImpl> weak = ws;
    auto cb = std::make_shared<std::function<void(std::string)>>(std::move(on_text));
    std::promise<rws::ws_handle_t> done;
    auto fut = done.get_future();
    // The take-over runs in the connection's strand, like all its I/O.
    auto& conn = restinio::impl::access_req_connection(*rq_);
    if (!conn) {
      kit::Log("websocket upgrade: no connection for upgrade: already moved");
      return nullptr;
    }
    auto& http_conn = dynamic_cast<restinio::impl::connection_t<Traits>&>(*conn);
    asio::post(http_conn.get_executor(), [&, weak, cb] {
      try {
        restinio::http_header_fields_t fields;
        for (const auto& h : headers) fields.set_field(h.name, h.value);
        auto handle = rws::upgrade<Traits, WsHandler>(
            *rq_, rws::activation_t::immediate, std::move(fields),
            WsHandler([weak, cb](rws::ws_handle_t wsh, rws::message_handle_t m) {
              switch (m->opcode()) {
                case rws::opcode_t::text_frame:
                  if (*cb) (*cb)(m->payload());
                  break;
                case rws::opcode_t::ping_frame:
                  wsh->send_message(rws::final_frame, rws::opcode_t::pong_frame, m->payload());
                  break;
                case rws::opcode_t::connection_close_frame:
                  try {
                    wsh->send_message(rws::final_frame, rws::opcode_t::connection_close_frame,
                                      std::string(m->payload()));
                  } catch (const std::exception&) {
                  }
                  wsh->kill();
                  if (auto ws = weak.lock()) ws->MarkClosed(m->payload());
                  break;
                default:
                  break;
              }
            }));
        done.set_value(std::move(handle));
      } catch (const std::exception& e) {
        done.set_exception(std::current_exception());
      }
    });
    try {
      ws->Attach(fut.get());
    } catch (const std::exception& e) {
      kit::Log("websocket upgrade: {}", e.what());
      return nullptr;
    }
    server_->Done();  // shutdown does not wait for sockets taken over
    upgraded_ = true;
    // A request told to stop (its connection gone, or the server going
    // away) closes its socket, so that the handler holding it returns.
    ws_close_.emplace(ctx_.OnDone([weak] {
      if (auto w = weak.lock()) w->Close();
    }));
    return ws;
  }
  bool upgraded() const { return upgraded_; }

 private:
  // A stream with a broken header is answered 500 before it starts.
  bool refusedForHeader(const std::vector<Header>& headers) {
    const Header* broken = BrokenHeader(headers);
    if (broken) RefuseBrokenAnswer(rq_, req_, *broken);
    return broken != nullptr;
  }
  // A streamed answer takes the request's connection; it is kept to cut the
  // connection should the answer break.
  void KeepConnection() {
    if (auto& conn = restinio::impl::access_req_connection(*rq_)) {
      conn_ = std::dynamic_pointer_cast<restinio::impl::connection_t<Traits>>(conn);
    }
  }
  restinio::write_status_cb_t WriteWatcher(size_t n) {
    auto flow = flow_;
    return [flow, n](const asio::error_code& ec) { flow->Written(n, static_cast<bool>(ec)); };
  }
  std::shared_ptr<Server::Impl> server_;
  restinio::request_handle_t rq_;
  const Request& req_;
  kit::Context ctx_;
  std::optional<restinio::response_builder_t<restinio::chunked_output_t>> stream_;
  std::optional<restinio::response_builder_t<restinio::user_controlled_output_t>> sized_;
  uint64_t sized_left_ = 0;  // body bytes the sized stream still owes
  std::shared_ptr<restinio::impl::connection_t<Traits>> conn_;  // of a streamed answer
  std::shared_ptr<Flow> flow_ = std::make_shared<Flow>();
  bool upgraded_ = false;
  std::optional<kit::Context::Registration> ws_close_;
};

}  // namespace

namespace {

// v (at most 65535) in decimal at p; the end of what was written.
char* PutDecimal(char* p, unsigned v) {
  char digits[5];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 5);
  while (n > 0) *p++ = digits[--n];
  return p;
}

// "address:port" of a peer; an IPv4 address is written without the
// library's general formatter, as every request needs it.
std::string RemoteText(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (!addr.is_v4()) return addr.to_string() + ":" + std::to_string(ep.port());
  const auto bytes = addr.to_v4().to_bytes();
  char buf[32];  // "255.255.255.255:65535"
  char* p = buf;
  for (size_t i = 0; i < bytes.size(); ++i) {
    p = PutDecimal(p, bytes[i]);
    *p++ = i + 1 < bytes.size() ? '.' : ':';
  }
  p = PutDecimal(p, ep.port());
  return std::string(buf, p);
}

}  // namespace

restinio::request_handling_status_t Server::Impl::Accept(restinio::request_handle_t rq) {
  auto req = std::make_shared<Request>();
  const auto& h = rq->header();
  req->method = h.method().c_str();
  req->target = std::string(h.request_target());
  req->headers.reserve(h.fields_count());
  for (const auto& f : h) {
    req->headers.push_back({std::string(f.name()), std::string(f.value())});
  }
  // A form body the parser spooled comes as its file; the handler that the
  // spool was left for is this one, as the connection calls it right after
  // the parser completes the message.
  auto spool = std::exchange(t_completed_spool, nullptr);
  uint64_t body_size = rq->body().size();
  if (spool && rq->body().empty() && SpoolIsForm(h)) {
    req->body_file = spool->Release();
    body_size = req->body_file->size();
  } else {
    req->body = std::string(rq->body());
  }
  // The parser counts the header's Content-Length down to zero while it
  // reads the body, so the declared length is the size of the whole body it
  // read; a chunked body declares none.
  if (!h.has_field(restinio::http_field::transfer_encoding)) req->content_length = body_size;
  req->remote = RemoteText(rq->remote_endpoint());
  bool ok_target = ParseTarget(req->target, req->raw_path, req->path, req->query);
  {
    kit::MutexLock lk(mu);
    ++in_flight;
    ++chains;
  }
  if (ok_target && engine.RunsOnReader(req->method, req->path)) {
    RunChain(std::move(rq), std::move(req), true, true);
  } else {
    workers->Run([self = shared_from_this(), rq, req, ok_target] { self->RunChain(rq, req, ok_target, false); });
  }
  return restinio::request_accepted();
}

void Server::Impl::RunChain(restinio::request_handle_t rq, std::shared_ptr<Request> req, bool ok_target,
                            bool on_reader) {
  struct ChainDone {
    Impl* impl;
    ~ChainDone() {
      kit::MutexLock lk(impl->mu);
      --impl->chains;
      impl->cv.SignalAll();
    }
  } chain_done{this};
  kit::Context ctx = base;
  kit::CancelFunc cancel;
  uint64_t reg = 0;
  if (!on_reader) {
    auto [c, f] = kit::WithCancel(base);
    ctx = c;
    cancel = f;
    reg = listener->Add(rq->connection_id(), cancel);
  }
  req->ctx = ctx;
  TransportImpl transport(shared_from_this(), rq, *req, ctx);
  Exchange ex(*req, &transport);
  try {
    if (!ok_target) {
      ex.Data(400, "text/plain; charset=utf-8", "400 Bad Request");
    } else {
      engine.Serve(ex);
    }
  } catch (const std::exception& e) {
    // Recovery middleware normally catches first; this keeps the server up
    // when a guard or the engine itself throws.
    kit::Log("panic: {}", e.what());
    if (!ex.streamed() && !ex.hijacked()) ex.JSON(500, kInternalErrorJSON);
  }
  if (ex.hijacked()) {
    // the handler returned after its socket ended
  } else if (ex.streamed()) {
    ex.FinishStream();
    Done();
  } else {
    try {
      if (const Header* broken = BrokenHeader(ex.response_headers())) {
        RefuseBrokenAnswer(rq, *req, *broken);
      } else {
        auto resp = rq->create_response(StatusLine(ex.status()));
        for (const auto& hd : ex.response_headers()) resp.append_header(hd.name, hd.value);
        resp.set_body(ex.response_body());
        resp.done();
      }
    } catch (const std::exception& e) {
      kit::Log("write response: {}", e.what());
    }
    Done();
  }
  if (!on_reader) {
    listener->Remove(rq->connection_id(), reg);
    cancel();
  }
  // The heap a large body's handling freed goes back to the system, so the
  // server's size does not stay at its largest request's.
  if (req->content_length && *req->content_length >= kTrimAfterBody) ::malloc_trim(0);
}

Server::Server(const Engine& engine, ServerLimits limits) : impl_(std::make_shared<Impl>(engine)) {
  impl_->limits = limits;
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  impl_->base = ctx;
  impl_->cancel_all = cancel;
}

Server::~Server() {
  if (!impl_->io_threads.empty()) {
    impl_->CloseListener(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    impl_->StopIO();
  }
  // Requests still running (sockets taken over, long handlers) are told to
  // stop, and awaited for a while, since they run the caller's engine.
  if (impl_->cancel_all) impl_->cancel_all();
  {
    kit::MutexLock lk(impl_->mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool in_time = true;
    while (impl_->chains != 0 && in_time) in_time = impl_->cv.WaitUntil(impl_->mu, deadline);
    if (impl_->chains != 0) {
      kit::Log("http server: {} requests still running at exit", impl_->chains);
    }
  }
  // The server's callbacks hold the shared state; dropping the server breaks
  // that cycle.
  impl_->server.reset();
}

uint16_t Server::port() const { return impl_->port.load(); }

kit::Status Server::Start(const std::string& host, uint16_t port) {
  const auto kForever = std::chrono::hours(24 * 365);
  auto impl = impl_;
  // The server's callbacks run on the I/O thread, which the state owns, so
  // they hold it by plain pointer: a shared one would keep it alive forever.
  Impl* raw = impl.get();
  impl->listener->header_read_limit = impl->limits.header_read;
  impl->listener->idle_limit = impl->limits.idle;
  const size_t threads = IOThreads();
  impl->listener->contexts = {&impl->io};
  for (size_t i = 1; i < threads; ++i) {
    impl->more.push_back(std::make_unique<asio::io_context>(1));
    impl->more_guards.push_back(asio::make_work_guard(*impl->more.back()));
    impl->listener->contexts.push_back(impl->more.back().get());
  }
  auto settings = restinio::server_settings_t<Traits>{}
                      .address(host)
                      .port(port)
                      .connection_state_listener(impl->listener)
                      .max_parallel_connections(MaxConnections(impl->limits.max_connections))
                      .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                                    .max_url_size(kMaxURL)
                                                    .max_field_count(kMaxHeaderFields))
                      .read_next_http_message_timelimit(std::min(impl->limits.header_read, impl->limits.idle))
                      .write_http_response_timelimit(kForever)
                      .handle_request_timeout(kForever)
                      // Answers leave at once rather than wait on the
                      // client's delayed acknowledgement (Nagle), as Go's
                      // servers do by default.
                      .socket_options_setter([](restinio::socket_options_t& options) {
                        options.set_option(asio::ip::tcp::no_delay{true});
                      })
                      .acceptor_post_bind_hook([raw](asio::ip::tcp::acceptor& a) {
                        raw->port = a.local_endpoint().port();
                      })
                      .request_handler([raw](restinio::request_handle_t rq) { return raw->Accept(rq); });
  try {
    impl->server = std::make_unique<HttpServer>(restinio::external_io_context(impl->io), std::move(settings));
  } catch (const std::exception& e) {
    return kit::Failf("listen tcp {}:{}: {}", host, port, e.what());
  }
  std::promise<std::string> opened;
  auto fut = opened.get_future();
  impl->server->open_async([&] { opened.set_value(""); },
                           [&](std::exception_ptr ex) {
                             try {
                               std::rethrow_exception(ex);
                             } catch (const std::exception& e) {
                               opened.set_value(e.what());
                             }
                           });
  for (asio::io_context* ctx : impl->listener->contexts) {
    impl->io_threads.emplace_back([ctx] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          kit::Log("http io: {}", e.what());
        }
      }
    });
  }
  std::string err = fut.get();
  if (!err.empty()) {
    impl->StopIO();
    std::string msg = err;
    // asio says "bind: Address already in use"; keep that part, with the
    // system's text in lower case as the other error texts have it
    // ("bind: address already in use").
    if (auto pos = msg.find("bind:"); pos != std::string::npos) msg = msg.substr(pos);
    if (kit::HasPrefix(msg, "bind: ") && msg.size() > 7 && msg[6] >= 'A' && msg[6] <= 'Z' &&
        !(msg[7] >= 'A' && msg[7] <= 'Z')) {
      msg[6] = static_cast<char>(msg[6] - 'A' + 'a');
    }
    return kit::Failf("listen tcp {}:{}: {}", host, port, msg);
  }
  return {};
}

bool Server::AwaitFirstAnswer(std::chrono::milliseconds timeout) {
  auto impl = impl_;
  kit::MutexLock lk(impl->mu);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool in_time = true;
  while (!impl->answered && in_time) in_time = impl->cv.WaitUntil(impl->mu, deadline);
  return impl->answered;
}

kit::Status Server::Shutdown(std::chrono::milliseconds timeout) {
  // One limit for closing the listener and for the requests in progress.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto impl = impl_;
  impl->CloseListener(deadline);
  kit::MutexLock lk(impl->mu);
  bool in_time = true;
  while (impl->in_flight != 0 && in_time) in_time = impl->cv.WaitUntil(impl->mu, deadline);
  if (impl->in_flight != 0) {
    // The limit's own error, as a context that ran out reports it.
    return kit::Fail(kit::ErrDeadlineExceeded);
  }
  return {};
}

}  // namespace internal::httpx
