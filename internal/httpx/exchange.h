// One request/response exchange travelling through a handler chain, in the
// manner of middleware frameworks: each handler may run the rest of the
// chain with Next(), stop it with Abort(), and write the answer. An answer
// is buffered and sent when the chain returns, unless the handler streamed
// it or took the connection over for a WebSocket.
// An Exchange belongs to the one thread that runs its chain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/code.h"
#include "internal/httpx/request.h"
#include "kit/context.h"

namespace internal::httpx {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// A connection taken over for WebSocket text frames. Safe from any thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues one text frame. False once the connection is closed.
  virtual bool SendText(std::string text) = 0;
  // Queues one text frame for each text, in order, moving the texts out.
  // False once the connection is closed.
  virtual bool SendTexts(std::span<std::string> texts) {
    for (auto& text : texts) {
      if (!SendText(std::move(text))) return false;
    }
    return true;
  }
  virtual void Close() = 0;
  // Ends when the connection closes, from either side.
  virtual kit::Context Closed() const = 0;
  // Why reading from the peer ended, unless it closed in the orderly way
  // (or has not closed yet).
  virtual std::optional<kit::Error> ReadError() const { return std::nullopt; }
};

// What the server gives an exchange for answers that do not wait for the
// chain to return. Implemented by the server for each request.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool StartStream(Code status, const std::vector<Header>& headers) = 0;
  // A streamed answer of a known length, sent with Content-Length rather
  // than in chunks; the chunks written must add up to it (none for HEAD).
  virtual bool StartSizedStream(Code status, const std::vector<Header>& headers, uint64_t length) {
    (void)length;
    return StartStream(status, headers);
  }
  virtual bool WriteChunk(std::string_view data) = 0;
  // The same for a chunk the caller hands over, which saves a copy.
  virtual bool WriteOwnedChunk(std::string data) { return WriteChunk(data); }
  virtual void EndStream() = 0;
  // Ends a streamed answer that cannot be completed by closing the
  // connection after what was sent, so the client sees it cut short.
  virtual void BreakStream() { EndStream(); }
  // Completes a WebSocket handshake with the given answer headers. Frames of
  // the peer are handed to on_text on a server thread; it must not block.
  virtual std::shared_ptr<WebSocket> Upgrade(const std::vector<Header>& headers,
                                             std::function<void(std::string)> on_text) = 0;
};

class Engine;
class Exchange;
class Server;
using HandlerFunc = std::function<void(Exchange&)>;

class Exchange {
 public:
  Exchange(Request& req, Transport* transport) : req(req), transport_(transport) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Request& req;

  // The chain.
  void Next();
  void Abort() { aborted_ = true; }

  // Buffered answers.
  Code status() const { return status_; }
  void SetStatus(Code status) { status_ = status; }
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value);
  void Write(std::string_view data);
  void Data(Code status, std::string_view content_type, std::string_view body);
  // JSON text as given; the caller encodes it.
  void JSON(Code status, std::string_view json_text) { Data(status, kJSONContentType, json_text); }
  void AbortWithJSON(Code status, std::string_view json_text) {
    Abort();
    JSON(status, json_text);
  }
  void Redirect(Code status, std::string location);
  // {"error": message}
  void JSONError(Code status, std::string_view message);

  // Streaming: sends the status and headers now; each Flush sends a chunk.
  // Both return false once the client is gone.
  bool StartStream();
  // The same with Content-Length: the chunks flushed must add up to length.
  bool StartStream(uint64_t length);
  bool Flush(std::string_view chunk);
  // The same for a chunk handed over, which saves a copy.
  bool FlushOwned(std::string chunk);
  // Ends a streamed answer short of what it announced: the connection is
  // closed so the client cannot take the part for the whole.
  void BreakStream();

  // Takes the connection over for a WebSocket, after checking the handshake.
  // On a bad handshake it answers 400 itself and returns nullptr.
  std::shared_ptr<WebSocket> UpgradeWebSocket(std::function<void(std::string)> on_text);

  const std::vector<Header>& response_headers() const { return headers_; }
  const std::string& response_body() const { return body_; }
  bool streamed() const { return streamed_; }
  bool hijacked() const { return hijacked_; }

 private:
  // The frame's side: the engine hands the exchange its chain, and the
  // server ends a streamed answer when the chain returns.
  friend class Engine;
  friend class Server;
  void SetChain(const std::vector<HandlerFunc>* chain) {
    chain_ = chain;
    index_ = 0;
  }
  void FinishStream();

  Transport* transport_;
  const std::vector<HandlerFunc>* chain_ = nullptr;
  size_t index_ = 0;
  bool aborted_ = false;
  Code status_ = Code::kOk;
  std::vector<Header> headers_;
  std::string body_;
  bool streamed_ = false;
  bool stream_ended_ = false;
  bool hijacked_ = false;
};

}  // namespace internal::httpx
