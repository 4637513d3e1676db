// Server-sent events: SSEParser splits a text/event-stream body into events
// as its bytes arrive, by the event-stream rules (a leading byte-order mark
// dropped, lines ending in "\n", "\r\n" or "\r", comments, the "event",
// "data", "id" and "retry" fields). Used by the model providers and the MCP
// client. One parser per stream, one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/peerbounds.h"

namespace internal::httpclient {

struct SSEEvent {
  std::string event;  // the "event:" field; empty when the frame has none
  std::string data;   // "data:" lines joined with "\n"
  std::string id;     // the stream's last event id when this event came
};

class SSEParser {
 public:
  // The handler may take the event's data away (it is not used after).
  using Handler = std::function<kit::Status(SSEEvent&)>;

  // max_event bounds the bytes of one line and of one event's data; what
  // names the stream in the error of the bound.
  explicit SSEParser(size_t max_event = kit::kPeerEventBytes, std::string what = "event stream message")
      : max_event_(max_event), what_(std::move(what)) {}

  // Feeds the next bytes; calls handler for every event they complete. The
  // first error of the handler is returned and the rest of the bytes are
  // dropped. A frame without data lines is no event (its "id" still counts);
  // an event cut off by the end of the stream is dropped. A line or event
  // that would pass the bound fails at once with kit::PeerTooLarge ("event
  // stream message exceeds 64 MiB"), before its bytes are held.
  kit::Status Feed(std::string_view bytes, const Handler& handler);

  // The last "id" field seen (an id holding NUL is ignored).
  const std::string& last_event_id() const { return last_id_; }
  // The last "retry" field of digits only, in milliseconds.
  std::optional<int64_t> retry_ms() const { return retry_ms_; }

 private:
  // Adds bytes to the line being read, or fails when that passes the bound.
  kit::Status Append(std::string_view bytes);
  kit::Status Line(std::string& line, const Handler& handler);
  kit::Status TooLong();

  size_t max_event_;
  std::string what_;
  std::string line_;       // the line being read
  bool after_cr_ = false;  // the last byte was "\r", so a "\n" now ends nothing
  bool started_ = false;   // the first bytes (and a byte-order mark) are behind
  SSEEvent current_;
  bool has_data_ = false;  // current_.data holds at least one data line
  std::string last_id_;
  std::optional<int64_t> retry_ms_;
};

}  // namespace internal::httpclient
