/*
 * Carries out one exchange: it walks the handler chain, collects a buffered answer, or passes the
 * answer to the transport as a stream or a WebSocket. Streaming rests on two flags: streamed_
 * records that a start was attempted, and stream_ended_ that no more chunks can be sent. Flushing
 * starts the stream on demand, so status and headers must be set before the first chunk.
 */
#include "internal/httpx/exchange.h"

#include <openssl/sha.h>

#include "kit/base64.h"
#include "kit/json.h"
#include "kit/text.h"

namespace internal::httpx {
namespace {

// Compares whole list items, ignoring case: "keep-alive, Upgrade" contains "upgrade", but
// "upgrades" does not. A missing header has no tokens.
bool HeaderHasToken(std::optional<std::string_view> v, std::string_view token) {
  if (!v) return false;
  std::string_view s = *v;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (kit::AsciiEqualFold(part, token)) return true;
  }
  return false;
}

std::string WebSocketAccept(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // The 20 raw digest bytes are encoded, not their hex form, which gives 28 characters.
  return kit::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH));
}

}  // namespace

void Exchange::Next() {
  if (!chain_) return;
  while (index_ < chain_->size() && !aborted_) {
    // The index moves on before the call, so a nested Next() starts at the following handler. With
    // three handlers, if the first calls Next(), the inner loop runs the other two and leaves
    // index_ at 3, which ends the outer loop as well.
    const HandlerFunc& h = (*chain_)[index_++];
    h(*this);
  }
}

void Exchange::SetHeader(std::string_view name, std::string value) {
  for (auto& h : headers_) {
    if (kit::AsciiEqualFold(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers_.push_back({std::string(name), std::move(value)});
}

void Exchange::AddHeader(std::string name, std::string value) { headers_.push_back({std::move(name), std::move(value)}); }

void Exchange::Write(std::string_view data) {
  body_.append(data);
}

void Exchange::Data(Code status, std::string_view content_type, std::string_view body) {
  status_ = status;
  SetHeader("Content-Type", std::string(content_type));
  // Drops what was written earlier, so a later answer replaces the body instead of extending it.
  body_.clear();
  Write(body);
}

void Exchange::Redirect(Code status, std::string location) {
  status_ = status;
  SetHeader("Location", std::move(location));
}

void Exchange::JSONError(Code status, std::string_view message) {
  JSON(status, kit::Dump(kit::JSON{{"error", std::string(message)}}));
}

bool Exchange::StartStream() {
  if (streamed_) return !stream_ended_;
  if (!transport_) return false;
  // Set before the transport is asked, so a failed start is not tried again: later flushes just
  // return false.
  streamed_ = true;
  if (!transport_->StartStream(status_, headers_)) {
    stream_ended_ = true;
    return false;
  }
  return true;
}

bool Exchange::StartStream(uint64_t length) {
  if (streamed_) return !stream_ended_;
  if (!transport_) return false;
  streamed_ = true;
  if (!transport_->StartSizedStream(status_, headers_, length)) {
    stream_ended_ = true;
    return false;
  }
  return true;
}

void Exchange::BreakStream() {
  if (streamed_ && !stream_ended_ && transport_) transport_->BreakStream();
  stream_ended_ = true;
}

bool Exchange::Flush(std::string_view chunk) {
  if (!streamed_ && !StartStream()) return false;
  if (stream_ended_) return false;
  if (!transport_->WriteChunk(chunk)) {
    stream_ended_ = true;
    return false;
  }
  return true;
}

bool Exchange::FlushOwned(std::string chunk) {
  if (!streamed_ && !StartStream()) return false;
  if (stream_ended_) return false;
  if (!transport_->WriteOwnedChunk(std::move(chunk))) {
    stream_ended_ = true;
    return false;
  }
  return true;
}

void Exchange::FinishStream() {
  if (streamed_ && transport_) transport_->EndStream();
  stream_ended_ = true;
}

std::shared_ptr<WebSocket> Exchange::UpgradeWebSocket(std::function<void(std::string)> on_text) {
  auto key = req.HeaderValue("Sec-WebSocket-Key");
  if (req.method != "GET" || !HeaderHasToken(req.HeaderValue("Connection"), "upgrade") ||
      !HeaderHasToken(req.HeaderValue("Upgrade"), "websocket") || !key || key->empty() ||
      req.HeaderValue("Sec-WebSocket-Version").value_or("") != "13") {
    Data(Code::kBadRequest, "text/plain; charset=utf-8", "Bad Request: websocket handshake expected\n");
    return nullptr;
  }
  if (!transport_) {
    JSONError(Code::kInternalServerError, "websocket unavailable");
    return nullptr;
  }
  // Works on a copy, so that a failed upgrade does not leave the accept header in the error answer
  // that follows.
  std::vector<Header> hs = headers_;
  hs.push_back({"Sec-WebSocket-Accept", WebSocketAccept(*key)});
  auto ws = transport_->Upgrade(hs, std::move(on_text));
  if (!ws) {
    JSONError(Code::kInternalServerError, "websocket upgrade failed");
    return nullptr;
  }
  // Set only once the transport has delivered the socket; until then a buffered error can still be
  // sent.
  hijacked_ = true;
  status_ = Code::kSwitchingProtocols;
  return ws;
}

}  // namespace internal::httpx
