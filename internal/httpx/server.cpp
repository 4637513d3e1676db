// The HTTP/1.1 server over RESTinio: the I/O threads, the accept of each
// request into a Request and its chain on a worker or on the reader, and the
// transport through which a handler answers, streams or takes the
// connection over. RESTinio's own parts that this server changes are in
// overrides.h, the WebSocket in websocket.h and the worker pool in pool.h.
#include "internal/httpx/server.h"

#include <sched.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "internal/httpx/flow.h"
#include "internal/httpx/overrides.h"
#include "internal/httpx/pool.h"
#include "internal/httpx/spool.h"
#include "internal/httpx/websocket.h"
#include "internal/platform/heap.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/text.h"

namespace internal::httpx {

using detail::ConnListener;
using detail::Flow;
using detail::kMaxUnsent;
using detail::Traits;
using detail::WebSocketImpl;
using detail::WorkerPool;

namespace {

// A request with a body at least this large hands freed heap back when done.
constexpr uint64_t kTrimAfterBody = 4u << 20;

// The cores this process may run on, as its affinity says.
size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::thread::hardware_concurrency();
}

// I/O threads: one per core the process may run on, at least two and at
// most four. The I/O threads only read, parse and write (a handler that may
// wait runs on the workers), and on loopback they spend more on sleeping
// and being woken than on that work: past four, each thread finds fewer
// sockets ready per wake and sleeps more often, and on a machine of many
// cores eight threads answered fewer requests at 32 and 256 connections
// than four, while their senders spent more on waking them.
size_t IOThreads() { return std::clamp<size_t>(UsableCores(), 2, 4); }

using HttpServer = restinio::http_server_t<Traits>;

// The cap on open connections: the one asked for, or three quarters of the
// file limit, which leaves room for the files and databases the requests open.
size_t MaxConnections(size_t asked) {
  if (asked > 0) return asked;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 16384;
  return std::clamp<size_t>(rl.rlim_cur / 4 * 3, 16, 1u << 20);
}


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

restinio::http_status_line_t StatusLine(Code status) {
  const int code = Number(status);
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
  rq->create_response(StatusLine(Code::kInternalServerError))
      .append_header(restinio::http_field::content_type, std::string(kJSONContentType))
      .set_body(std::string(kInternalErrorJSON))
      .done();
}

}  // namespace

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
  size_t in_flight GUARDED_BY(mu) = 0;
  bool answered GUARDED_BY(mu) = false;  // a first answer has gone out
  // Chains still running, taken-over sockets included; the engine they run
  // must outlive them.
  size_t chains GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;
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
  bool StartStream(Code status, const std::vector<Header>& headers) override {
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
  bool StartSizedStream(Code status, const std::vector<Header>& headers, uint64_t length) override {
    if (ctx_.Done() || refusedForHeader(headers)) return false;
    KeepConnection();
    return startSized(status, headers, length, false);
  }
  // A relayed answer (close) ends its connection after it, so that one cut
  // short can never be read as the start of the next answer.
  bool startSized(Code status, const std::vector<Header>& headers, uint64_t length, bool close) {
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
    auto ws = detail::UpgradeToWebSocket(rq_, headers, std::move(on_text));
    if (!ws) return nullptr;
    std::weak_ptr<WebSocketImpl> weak = ws;
    server_->Done();  // shutdown does not wait for sockets taken over
    // A request told to stop (its connection gone, or the server going
    // away) closes its socket, so that the handler holding it returns.
    ws_close_.emplace(ctx_.OnDone([weak] {
      if (auto w = weak.lock()) w->Close();
    }));
    return ws;
  }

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
  auto spool = detail::TakeCompletedSpool();
  uint64_t body_size = rq->body().size();
  if (spool && rq->body().empty() && detail::SpoolIsForm(h)) {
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
      ex.Data(Code::kBadRequest, "text/plain; charset=utf-8", "400 Bad Request");
    } else {
      engine.Serve(ex);
    }
  } catch (const std::exception& e) {
    // Recovery middleware normally catches first; this keeps the server up
    // when a guard or the engine itself throws.
    kit::Log("panic: {}", e.what());
    if (!ex.streamed() && !ex.hijacked()) ex.JSON(Code::kInternalServerError, kInternalErrorJSON);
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
  if (req->content_length && *req->content_length >= kTrimAfterBody) internal::platform::ReturnFreeHeap();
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
                                                    .max_url_size(detail::kMaxURL)
                                                    .max_field_count(detail::kMaxHeaderFields))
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
