// Server-sent events as a model endpoint streams them. SSEParser splits the
// bytes into events as they arrive; EventReader reads each event's data as
// one JSON object, ends at "[DONE]" and turns an error payload into an
// error. Both keep per-stream state: one instance per stream, one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/json_fwd.h"

namespace harness::provider {

struct SSEEvent {
  std::string event;  // the "event:" field; empty when the frame has none
  std::string data;   // "data:" lines joined with "\n"
};

class SSEParser {
 public:
  using Handler = std::function<kit::Status(const SSEEvent&)>;

  // Feeds the next bytes; calls handler for every event they complete. The
  // first error of the handler is returned and the rest of the bytes are
  // dropped. Lines end in "\n", "\r\n" or "\r"; a frame without data lines
  // is no event; an event cut off by the end of the stream is dropped.
  kit::Status Feed(std::string_view bytes, const Handler& handler);

 private:
  kit::Status Line(std::string_view line, const Handler& handler);

  std::string line_;       // the line being read
  bool after_cr_ = false;  // the last byte was "\r", so a "\n" now ends nothing
  SSEEvent current_;
  bool has_data_ = false;
};

// The error an error payload becomes: "received error while streaming: %s"
// with the "error" member's JSON text.
class EventReader {
 public:
  using Handler = std::function<kit::Status(const kit::OrderedJSON&)>;
  explicit EventReader(Handler handler) : handler_(std::move(handler)) {}

  // Feeds the next bytes of the stream. Errors: the handler's own, the error
  // payload's, or "decode stream event: ..." for data that is not a JSON
  // object. After "[DONE]" every further byte is ignored.
  kit::Status Feed(std::string_view bytes);
  bool done() const { return done_; }

 private:
  kit::Status Event(const SSEEvent& ev);

  SSEParser parser_;
  Handler handler_;
  bool done_ = false;
};

}  // namespace harness::provider
