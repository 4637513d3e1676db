// The client of an OpenAI-compatible model endpoint that the providers share:
// one streamed POST per call, the request body with the model's extra body
// merged in, retries of failed requests, and the answer read as JSON events
// while it arrives. A Client holds only its settings: make one per call; a
// call runs on the caller's thread, callbacks included.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/json_fwd.h"

namespace harness::provider {

// The endpoint of a model without base URL.
inline constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1/";

// The operation path appended to the base URL's path, with a "/" between
// them when the base path does not end in one. The base URL's query stays.
std::string JoinURL(std::string_view base_url, std::string_view path);

// The request body text: the object, then each member of extra_body (an
// object, or null for none) written under its literal key, replacing a
// member of the same name, then "stream": true.
std::string EncodeBody(kit::OrderedJSON body, const kit::JSON& extra_body);

// How failed requests are retried.
struct RetryPolicy {
  int max_retries = 2;
  std::chrono::milliseconds initial_delay{500};
  std::chrono::milliseconds max_delay{8000};
  // A number in [0, 1) drawn per retry; the delay shrinks by up to a quarter.
  std::function<double()> jitter;
};

// Whether an answer of this status and these headers is retried:
// "x-should-retry" "true" always, "false" never, else 408, 409, 429, >= 500.
bool ShouldRetry(int status, const std::optional<std::string>& x_should_retry);

// The wait before retry number `retry` (0 for the first): what
// "Retry-After-Ms" (milliseconds) or "Retry-After" (seconds or an HTTP date)
// says when it is a positive figure, else the doubling backoff less jitter.
std::chrono::milliseconds RetryDelay(const RetryPolicy& policy, int retry,
                                     const std::optional<std::string>& retry_after_ms,
                                     const std::optional<std::string>& retry_after, double jitter);

struct ClientOptions {
  std::string api_key;
  std::string base_url;  // empty: kDefaultBaseURL
  // The longest wait for the headers of one answer.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(600)};
  RetryPolicy retry;
};

class Client {
 public:
  using EventHandler = std::function<kit::Status(const kit::OrderedJSON&)>;

  explicit Client(ClientOptions opts);

  // POSTs the body to the operation path and hands each event of the
  // streamed answer to on_event as it arrives. on_open, when set, runs once
  // when the request phase is over: the answer's headers have arrived, or
  // the request failed for good. Errors: on_event's own error unchanged; the
  // request's failure ("POST \"<url>\": ..."), with the answer's status and
  // body for a refused one; a stream failure of the transport or the event
  // reader.
  kit::Status Stream(const kit::Context& ctx, std::string_view path, const std::string& body,
                     const std::function<void()>& on_open, const EventHandler& on_event) const;
  // Stream, as a provider's call reports it: on_event's own error comes back
  // unchanged; any other failure is logged and given as "<what>: <cause>".
  kit::Status StreamAs(std::string_view what, const kit::Context& ctx, std::string_view path, const std::string& body,
                       const std::function<void()>& on_open, const EventHandler& on_event) const;

 private:
  ClientOptions opts_;
};

}  // namespace harness::provider
