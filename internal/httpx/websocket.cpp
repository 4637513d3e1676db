/*
 * Takes an HTTP connection over for WebSocket frames and writes to it at the pace of its reader.
 * UpgradeToWebSocket posts the take-over to the connection's executor, waits for the handle and
 * attaches it; from then on the frame handler feeds text to the callback and the close frame to
 * MarkClosed. Writers count their bytes in flow_ before they queue them, and the last frame's
 * completion callback takes them off again. Close and MarkClosed both end in cancel_, which turns
 * later sends away.
 */
#include "internal/httpx/websocket.h"

#include <future>

#include "kit/log.h"

namespace internal::httpx::detail {

namespace rws = restinio::websocket::basic;

// The context hangs off Background, so the socket is not bound to the life of the request it came
// from.
WebSocketImpl::WebSocketImpl() {
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  closed_ = ctx;
  cancel_ = cancel;
}

void WebSocketImpl::Attach(rws::ws_handle_t h) {
  kit::MutexLock lk(mu_);
  handle_ = std::move(h);
}

bool WebSocketImpl::SendText(std::string text) { return SendTexts(std::span<std::string>(&text, 1)); }

bool WebSocketImpl::SendTexts(std::span<std::string> texts) {
  // An empty span has no back() to send, so it only reports whether the socket would still take a
  // frame.
  if (texts.empty()) return !closed_.Done() && !flow_->Broken();
  {
    // Held over the whole loop, so that the frames of two callers do not mix and Close cannot take
    // the handle away between them.
    kit::MutexLock lk(mu_);
    if (!handle_ || closed_.Done() || flow_->Broken()) return false;
    size_t total = 0;
    for (const auto& text : texts) total += text.size();
    // Counted before the send: the completion callback may run on another thread at once, and
    // would otherwise take off bytes not yet added.
    flow_->Add(total);
    try {
      // Frames are written in order, so the callback of the last one tells
      // that all of them are out.
      for (size_t i = 0; i + 1 < texts.size(); ++i) {
        handle_->send_message(rws::final_frame, rws::opcode_t::text_frame, std::move(texts[i]));
      }
      // The callback owns its share of the Flow, as it may run after this object is gone.
      auto flow = flow_;
      handle_->send_message(rws::final_frame, rws::opcode_t::text_frame, std::move(texts.back()),
                            [flow, total](const asio::error_code& ec) { flow->Written(total, static_cast<bool>(ec)); });
    } catch (const std::exception&) {
      // The socket is done: what was queued before goes out or fails on its
      // own, and the writer stops here.
      flow_->Written(total, true);
      return false;
    }
  }
  // Waits without mu_, which Close and MarkClosed need in order to end the socket.
  return flow_->WaitBelow(kMaxUnsent, closed_);
}

void WebSocketImpl::Close() {
  rws::ws_handle_t h;
  {
    // Moving the handle out makes a second Close skip the shutdown and a later SendTexts return
    // false.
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

std::optional<kit::Error> WebSocketImpl::ReadError() const {
  kit::MutexLock lk(mu_);
  return read_error_;
}

void WebSocketImpl::MarkClosed(std::string_view payload) {
  std::optional<kit::Error> err;
  // The first two bytes are the status code: 1000 and 1001 leave no error, 1011 gives "websocket:
  // close 1011". A shorter payload has no code and counts as a normal end.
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
    // The first ending wins, so a close frame that follows our own Close sets no error. The error
    // is stored before cancel_, so whoever wakes on Closed() finds it.
    if (!closed_.Done()) read_error_ = std::move(err);
  }
  cancel_();
}

std::shared_ptr<WebSocketImpl> UpgradeToWebSocket(const restinio::request_handle_t& rq,
                                                  const std::vector<Header>& headers,
                                                  std::function<void(std::string)> on_text) {
  auto ws = std::make_shared<WebSocketImpl>();
  // Weak, because the socket owns the handle: a strong reference from the connection's handler
  // back to it could keep both alive.
  std::weak_ptr<WebSocketImpl> weak = ws;
  auto cb = std::make_shared<std::function<void(std::string)>>(std::move(on_text));
  std::promise<rws::ws_handle_t> done;
  auto fut = done.get_future();
  auto& conn = restinio::impl::access_req_connection(*rq);
  if (!conn) {
    kit::Log("websocket upgrade: no connection for upgrade: already moved");
    return nullptr;
  }
  auto& http_conn = dynamic_cast<restinio::impl::connection_t<Traits>&>(*conn);
  // The task refers to this stack frame, so the function must not return before fut.get() has. A
  // caller already running in the connection's strand would wait for itself.
  asio::post(http_conn.get_executor(), [&, weak, cb] {
    try {
      restinio::http_header_fields_t fields;
      for (const auto& h : headers) fields.set_field(h.name, h.value);
      auto handle = rws::upgrade<Traits, WsHandler>(
          *rq, rws::activation_t::immediate, std::move(fields),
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
                // Comes after the answer to the close frame, which could not be sent on a killed
                // socket. A failed answer is swallowed above, so that MarkClosed runs in either
                // case.
                wsh->kill();
                if (auto ws = weak.lock()) ws->MarkClosed(m->payload());
                break;
              default:
                break;
            }
          }));
      done.set_value(std::move(handle));
    } catch (const std::exception& e) {
      // Carries the failure to the waiting thread, where fut.get() throws it again.
      done.set_exception(std::current_exception());
    }
  });
  try {
    ws->Attach(fut.get());
  } catch (const std::exception& e) {
    kit::Log("websocket upgrade: {}", e.what());
    return nullptr;
  }
  return ws;
}

}  // namespace internal::httpx::detail
