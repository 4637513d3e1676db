// The definitions of the RESTinio specialisations declared in overrides.h.
// Each one says which of RESTinio's own it replaces and why; a body that
// keeps RESTinio's steps follows the release named in overrides.h.
#include "internal/httpx/overrides.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <climits>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kit/log.h"
#include "kit/text.h"

namespace internal::httpx::detail {
namespace {

// A form body larger than this goes to a temporary file as it arrives, so
// a large upload does not sit in memory; the form reader reads it from
// there. Other bodies stay in memory, as their handlers read them whole.
constexpr size_t kSpoolThreshold = 8u << 20;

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
  std::unordered_map<const void*, std::chrono::milliseconds> delays_ GUARDED_BY(mu_);
};

}  // namespace

bool SpoolIsForm(const restinio::http_request_header_t& h) {
  std::string value = h.get_field_or(restinio::http_field::content_type, "");
  std::string_view type = value;
  type = kit::TrimSpace(type.substr(0, type.find(';')));
  return kit::AsciiEqualFold(type, "multipart/form-data");
}

std::shared_ptr<BodySpool> TakeCompletedSpool() { return std::exchange(t_completed_spool, nullptr); }

}  // namespace internal::httpx::detail

// Replaces RESTinio's parser callbacks (create_parser_settings in
// impl/connection.hpp), which keep every body in memory and give no reason
// when a limit stops the parser. These are RESTinio's own, except that a
// refusal for size notes the status owed (414, 431, 413) for consume_data,
// a declared or counted body over its limit is refused before it is read,
// and a form body above the threshold is written to its spool instead of
// being appended to the body in memory.
template <>
http_parser_settings restinio::impl::create_parser_settings<internal::httpx::detail::SpoolingMethods>() noexcept {
  namespace hd = internal::httpx::detail;
  using hd::SpoolTable;
  http_parser_settings settings = create_parser_settings<restinio::default_http_methods_t>();
  settings.on_url = [](http_parser* parser, const char* at, size_t length) -> int {
    int rc = restinio_url_cb(parser, at, length);
    if (rc != 0) hd::t_refusal = 414;
    return rc;
  };
  settings.on_header_field = [](http_parser* parser, const char* at, size_t length) -> int {
    int rc = restinio_header_field_cb(parser, at, length);
    if (rc != 0) hd::t_refusal = 431;
    return rc;
  };
  settings.on_message_begin = [](http_parser* parser) -> int {
    SpoolTable::Get().Take(parser->data);
    return 0;
  };
  settings.on_headers_complete = [](http_parser* parser) -> int {
    auto* ctx = static_cast<http_parser_ctx_t*>(parser->data);
    const bool form = !parser->upgrade && hd::SpoolIsForm(ctx->m_header);
    const uint64_t limit = form ? hd::kMaxFormBody : hd::kMaxMemoryBody;
    if (parser->content_length != ULLONG_MAX && parser->content_length > limit) {
      ctx->m_leading_headers_completed = true;
      hd::t_refusal = 413;
      return -1;
    }
    int rc = restinio_headers_complete_cb(parser);
    if (rc != 0 || !form) return rc;
    SpoolTable::Get().Track(ctx);
    // The reservation for a declared length that will be spooled is given back.
    if (parser->content_length != ULLONG_MAX && parser->content_length > hd::kSpoolThreshold) {
      std::string().swap(ctx->m_body);
    }
    return 0;
  };
  settings.on_body = [](http_parser* parser, const char* at, size_t length) -> int {
    auto spool = SpoolTable::Get().Find(parser->data);
    auto* ctx = static_cast<http_parser_ctx_t*>(parser->data);
    if (!spool) {
      // a chunked body declares no length; it is counted as it comes
      if (ctx->m_body.size() + length > hd::kMaxMemoryBody) {
        hd::t_refusal = 413;
        return -1;
      }
      return restinio_body_cb(parser, at, length);
    }
    // The limit on the body's size holds as for a body in memory.
    if (spool->size() + ctx->m_body.size() + length > hd::kMaxFormBody) {
      hd::t_refusal = 413;
      return -1;
    }
    if (!spool->started() && ctx->m_body.size() + length <= hd::kSpoolThreshold) {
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
    hd::t_completed_spool.reset();
    if (spool && spool->started() && parser->upgrade == 0) {
      if (!spool->Flush()) return -1;
      hd::t_completed_spool = std::move(spool);
    }
    return rc;
  };
  return settings;
}

// Replaces RESTinio's check_timeout_impl, which closes a connection once
// the one read deadline it was given has passed. The read of a request is
// bounded in two ways: a connection that waits for a request sends its
// first byte within the idle limit, and its header is complete within the
// header read limit, both counted from the moment it started waiting. The
// body has no limit of its own: a large upload on a slow line may take
// long. The connection's read deadline is the shorter of the two limits;
// when it passes, this decides which applies, and moves the deadline on
// when the other one still holds.
template <>
void restinio::impl::connection_t<internal::httpx::detail::Traits>::check_timeout_impl() {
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

// Replaces RESTinio's call_accept_now, which drops an accept that failed
// and so leaves that accept slot idle for good: a server out of
// descriptors for a moment would go deaf. Here a failed accept (the process
// is out of descriptors, say) is tried again after a pause that grows with
// each failure, so that the server accepts again once descriptors are free.
template <>
void restinio::impl::acceptor_t<internal::httpx::detail::Traits>::call_accept_now(std::size_t index) noexcept {
  m_acceptor.async_accept(
      this->socket(index).lowest_layer(),
      asio::bind_executor(get_executor(), [index, ctx = this->shared_from_this()](const auto& ec) noexcept {
        auto& backoff = internal::httpx::detail::AcceptBackoff::Get();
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

// Replaces RESTinio's schedule_next_accept_attempt, which takes its handle
// to the acceptor with shared_from_this: that throws, and so ends the
// process in this noexcept function, once the acceptor's last owner has let
// go of it. A connection that closes while the server goes away may ask for
// the next accept just then; that request is dropped.
template <>
void restinio::impl::acceptor_t<internal::httpx::detail::Traits>::schedule_next_accept_attempt(
    std::size_t index) noexcept {
  auto self = this->weak_from_this().lock();
  if (!self) return;
  asio::post(asio::bind_executor(get_executor(), [index, self]() noexcept { self->accept_next(index); }));
}

// Replaces RESTinio's consume_data, which closes the connection on any
// parser error without an answer, so that a client whose request is too
// large or malformed sees only a reset. Here a request the parser refused
// for its size is answered with the status owed, and one it could not read
// (a bare CR or a NUL in its head, say) with 400; the connection then
// closes: the server stops sending, reads on for a while what the client
// still sends so that the answer is not lost to a reset, and closes. A
// callback of ours that failed otherwise (a body that could not be spooled)
// just closes the connection. It also lets a peer watch parked for the
// start of a next request run again (see init_write_if_necessary).
template <>
void restinio::impl::connection_t<internal::httpx::detail::Traits>::consume_data(const char* data,
                                                                                  std::size_t length) {
  namespace hd = internal::httpx::detail;
  // What the peer sent has been read; a watch that stopped for it may run again.
  if (m_socket.peer_watch == hd::SpreadSocket::PeerWatch::kParked) {
    m_socket.peer_watch = hd::SpreadSocket::PeerWatch::kOff;
  }
  auto& parser = m_input.m_parser;
  hd::t_refusal = 0;
  const auto nparsed = http_parser_execute(&parser, &(m_settings->m_parser_settings), data, length);
  m_input.m_buf.consumed_bytes(nparsed);
  if (HPE_OK != parser.http_errno && HPE_PAUSED != parser.http_errno) {
    int status = std::exchange(hd::t_refusal, 0);
    const auto parse_error = HTTP_PARSER_ERRNO(&parser);
    if (parse_error == HPE_HEADER_OVERFLOW) {
      status = 431;
    } else if (status == 0 && parse_error > HPE_CB_chunk_complete && parse_error != HPE_CLOSED_CONNECTION) {
      status = 400;
    }
    const std::string* answer = hd::RefusalAnswer(status);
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

// Replaces RESTinio's init_write_if_necessary, which only starts the next
// write. A connection takes one request at a time and does not read while
// it answers, so a client that leaves in the middle of a streamed answer
// would be seen only by a write that fails. Often none does: a client that
// stopped reading first has a full window, so nothing more reaches it, and
// one that leaves while the stream waits for more to send is written
// nothing at all (a player shut with a long video on its way, or while the
// media stalls). So while the rest of an answer is still owed, the
// connection also waits on its socket: the peer's close (or reset) closes
// the connection, which cancels the request. A whole answer is left to its
// write. Should the peer send a next request instead, that is left for the
// connection to read after the answer, and the watch stops until it has
// been read.
template <>
void restinio::impl::connection_t<internal::httpx::detail::Traits>::init_write_if_necessary() {
  using Watch = internal::httpx::detail::SpreadSocket::PeerWatch;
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

// Replaces RESTinio's handle_parsed_header for this server's WebSockets,
// which would read a frame of any declared length into memory. A frame that
// says it is larger than a WebSocket message may be is not read: the socket
// closes with 1009 before its payload takes memory. Other frames go through
// RESTinio's own validation and handling, as there.
template <>
void restinio::websocket::basic::impl::ws_connection_t<internal::httpx::detail::Traits,
                                                       internal::httpx::detail::WsHandler>::
    handle_parsed_header(const message_details_t& md) {
  if (md.payload_len() > internal::httpx::detail::kMaxWsFrame) {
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

// Replaces RESTinio's destructor of a connection, which only logs. A
// connection that goes away in the middle of a form body drops its spool,
// and its read deadline's note goes with it.
template <>
restinio::impl::connection_t<internal::httpx::detail::Traits>::~connection_t() {
  internal::httpx::detail::SpoolTable::Get().Take(&m_input.m_parser_ctx);
  m_settings->m_connection_state_listener->ReadEnded(this);
}
