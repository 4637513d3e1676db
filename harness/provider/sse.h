// Server-sent events as a model endpoint streams them. SSEParser (of the
// HTTP client) splits the bytes into events as they arrive; EventReader reads each event's data as
// one JSON object, ends at "[DONE]" and turns an error payload into an
// error. Both keep per-stream state: one instance per stream, one thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpclient/sse.h"
#include "kit/error.h"
#include "kit/json_fwd.h"

namespace harness::provider {

// The one event-stream parser of the system.
using internal::httpclient::SSEEvent;
using internal::httpclient::SSEParser;

// The error an error payload becomes: "received error while streaming: %s"
// with the "error" member's JSON text. A line or event past the bound of a
// model's events (kit::kModelEventBytes) fails with "model answer event
// exceeds 16 MiB".
class EventReader {
 public:
  using Handler = std::function<kit::Status(const kit::OrderedJSON&)>;
  explicit EventReader(Handler handler) : handler_(std::move(handler)) {}

  // Feeds the next bytes of the stream. Errors: the handler's own, the error
  // payload's, or "decode stream event: ..." for data that is not a JSON
  // object. After "[DONE]" every further byte is ignored.
  kit::Status Feed(std::string_view bytes);
  bool done() const { return done_; }
  // Hands on an event still held (see held_) when the stream ends without
  // "[DONE]".
  kit::Status Finish();

 private:
  kit::Status Event(SSEEvent& ev);
  kit::Status Decode(std::string data);

  SSEParser parser_{kit::kModelEventBytes, "model answer event"};
  Handler handler_;
  bool done_ = false;
  // Some endpoints cut a character beyond U+FFFF between two deltas, one
  // surrogate escape in each. An event whose string ends in a high
  // surrogate waits here for the next one: when that opens a string with
  // the low half, the half moves over and the pair is whole; any surrogate
  // still alone reads as U+FFFD.
  std::optional<std::string> held_;
};

}  // namespace harness::provider
