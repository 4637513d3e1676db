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

namespace internal::httpclient {

struct SSEEvent {
  std::string event;  // the "event:" field; empty when the frame has none
  std::string data;   // "data:" lines joined with "\n"
  std::string id;     // the stream's last event id when this event came
};

class SSEParser {
 public:
  using Handler = std::function<kit::Status(const SSEEvent&)>;

  // max_event bounds the bytes of one line and of one event's data; zero
  // leaves them unbounded.
  explicit SSEParser(size_t max_event = 0) : max_event_(max_event) {}

  // Feeds the next bytes; calls handler for every event they complete. The
  // first error of the handler is returned and the rest of the bytes are
  // dropped. A frame without data lines is no event (its "id" still counts);
  // an event cut off by the end of the stream is dropped. A line or event
  // over the bound fails with "event stream message exceeds %d bytes".
  kit::Status Feed(std::string_view bytes, const Handler& handler);

  // The last "id" field seen (an id holding NUL is ignored).
  const std::string& last_event_id() const { return last_id_; }
  // The last "retry" field of digits only, in milliseconds.
  std::optional<int64_t> retry_ms() const { return retry_ms_; }

 private:
  kit::Status Line(std::string_view line, const Handler& handler);
  kit::Status TooLong() const;

  size_t max_event_ = 0;
  std::string line_;       // the line being read
  bool after_cr_ = false;  // the last byte was "\r", so a "\n" now ends nothing
  bool started_ = false;   // the first bytes (and a byte-order mark) are behind
  SSEEvent current_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<int64_t> retry_ms_;
};

}  // namespace internal::httpclient
