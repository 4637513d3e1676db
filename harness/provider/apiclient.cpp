#include "harness/provider/apiclient.h"

#include <charconv>
#include <cmath>
#include <random>
#include <thread>

#include "harness/provider/sse.h"
#include "internal/httpclient/httpclient.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/peerbounds.h"
#include "kit/secretregistry.h"
#include "kit/text.h"

namespace harness::provider {

namespace hc = internal::httpclient;

namespace {

// How much of a refused answer's body goes into the error text.
constexpr size_t kErrorBodyRunes = 2000;
constexpr size_t kErrorBodyBytes = 64 * 1024;

std::string_view StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::optional<double> ParseNumber(std::string_view s) {
  s = kit::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The longest wait a "Retry-After" figure can ask for: larger figures wait
// this long, which keeps the deadline arithmetic of the wait in range.
constexpr double kMaxAskedDelayMs = 1e12;  // about 31 years

std::chrono::milliseconds AskedDelay(double ms) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(std::min(ms, kMaxAskedDelayMs))));
}

// Ends the reading of a refused answer's body past the peers' body bound:
// what was read tells enough.
const kit::Error kErrorBodyRead("refused answer read far enough");

// Whether the answer is an event stream by its content type.
bool IsEventStream(const hc::ResponseHead& head) {
  std::string type = kit::AsciiLower(kit::TrimSpace(head.Get("content-type").value_or("")));
  return kit::HasPrefix(type, "text/event-stream");
}

double DrawJitter() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

std::string JoinURL(std::string_view base_url, std::string_view path) {
  std::string_view base = base_url.empty() ? kDefaultBaseURL : base_url;
  std::string_view suffix;
  if (auto q = base.find_first_of("?#"); q != std::string_view::npos) {
    suffix = base.substr(q);
    base = base.substr(0, q);
    if (auto hash = suffix.find('#'); hash != std::string_view::npos) suffix = suffix.substr(0, hash);
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  // "http://host" has no path yet: the operation path starts it.
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(path);
  out.append(suffix);
  return out;
}

std::string EncodeBody(kit::OrderedJSON body, const kit::JSON& extra_body) {
  if (extra_body.is_object()) {
    for (const auto& [key, value] : extra_body.items()) body[key] = kit::OrderedJSON(value);
  }
  body["stream"] = true;
  return kit::Dump(body);
}

bool ShouldRetry(int status, const std::optional<std::string>& x_should_retry) {
  if (x_should_retry) {
    if (*x_should_retry == "true") return true;
    if (*x_should_retry == "false") return false;
  }
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

std::chrono::milliseconds RetryDelay(const RetryPolicy& policy, int retry,
                                     const std::optional<std::string>& retry_after_ms,
                                     const std::optional<std::string>& retry_after, double jitter) {
  using std::chrono::milliseconds;
  if (retry_after_ms) {
    if (auto ms = ParseNumber(*retry_after_ms); ms && *ms > 0) return AskedDelay(*ms);
  }
  if (retry_after) {
    if (auto secs = ParseNumber(*retry_after); secs && *secs > 0) return AskedDelay(*secs * 1000);
    if (auto at = hc::ParseHTTPDate(*retry_after)) {
      auto left = std::chrono::duration_cast<milliseconds>(*at - std::chrono::system_clock::now());
      if (left.count() > 0) return AskedDelay(static_cast<double>(left.count()));
    }
  }
  double delay = static_cast<double>(policy.initial_delay.count()) * std::pow(2.0, retry);
  delay = std::min(delay, static_cast<double>(policy.max_delay.count()));
  delay *= 1.0 - 0.25 * std::clamp(jitter, 0.0, 1.0);
  return milliseconds(static_cast<int64_t>(delay));
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) { kit::Secrets().Add(opts_.api_key); }

kit::Status Client::StreamAs(std::string_view what, const kit::Context& ctx, std::string_view path,
                             const std::string& body, const std::function<void()>& on_open,
                             const EventHandler& on_event) const {
  std::optional<kit::Error> own;
  auto st = Stream(ctx, path, body, on_open, [&](const kit::OrderedJSON& ev) -> kit::Status {
    auto r = on_event(ev);
    if (!r) own = r.error();
    return r;
  });
  if (st || (own && st.error() == *own)) return st;
  // Keyed by what, so that one provider's failures never hide another's.
  kit::LogFrom(what, "{}: {}", what, st.error());
  return kit::Fail(kit::Wrap(st.error(), "{}", what));
}

kit::Status Client::Stream(const kit::Context& ctx, std::string_view path, const std::string& body,
                           const std::function<void()>& on_open, const EventHandler& on_event) const {
  hc::Request req;
  req.method = "POST";
  req.url = JoinURL(opts_.base_url, path);
  req.headers = {{"Authorization", "Bearer " + opts_.api_key},
                 {"Content-Type", "application/json"},
                 {"Accept", "text/event-stream"}};
  req.body = body;
  req.header_timeout = opts_.header_timeout;
  const std::string where = fmt::format("POST {}", kit::Quote(req.url));

  bool opened = false;
  auto open = [&] {
    if (!opened && on_open) on_open();
    opened = true;
  };

  for (int attempt = 0;; ++attempt) {
    std::optional<hc::ResponseHead> head;
    bool streaming = false;
    // An answer of another content type is one body, read whole within the
    // peers' body bound; then it goes through the reader, as some servers
    // send events under another type.
    bool whole_body = false;
    std::string whole;
    size_t body_bytes = 0;
    std::string error_body;
    std::optional<kit::Error> handler_error;
    EventReader reader([&](const kit::OrderedJSON& ev) -> kit::Status {
      auto st = on_event(ev);
      if (!st) handler_error = st.error();
      return st;
    });

    hc::StreamHandler h;
    h.on_head = [&](const hc::ResponseHead& got) -> kit::Status {
      head = got;
      if (got.status >= 200 && got.status < 300) {
        streaming = true;
        whole_body = !IsEventStream(got);
        open();
      }
      return {};
    };
    h.on_body = [&](std::string_view bytes) -> kit::Status {
      if (bytes.size() > kit::kPeerBodyBytes - body_bytes) {
        if (!streaming) return kit::Fail(kErrorBodyRead);
        if (whole_body) return kit::Fail(kit::PeerTooLarge("model answer body", kit::kPeerBodyBytes));
      } else {
        body_bytes += bytes.size();
      }
      if (whole_body) {
        kit::AppendBounded(whole, bytes, kit::kPeerBodyBytes);
        return {};
      }
      if (streaming) return reader.Feed(bytes);
      if (error_body.size() < kErrorBodyBytes) error_body.append(bytes.substr(0, kErrorBodyBytes - error_body.size()));
      return {};
    };
    auto st = hc::Stream(ctx, req, h);
    if (streaming) {
      if (st && whole_body) {
        std::string body = std::move(whole);
        st = reader.Feed(body);
      }
      if (st) st = reader.Finish();
      if (st) return {};
      if (handler_error) return kit::Fail(*handler_error);
      return st;
    }

    if (ctx) {
      if (auto err = ctx.Err()) {
        open();
        return kit::Fail(kit::Wrap(*err, "{}", where));
      }
    }
    // A key with a line break is refused before anything is sent.
    if (!st && kit::Is(st.error(), hc::ErrInvalidHeader)) {
      open();
      return st;
    }
    bool retry = head ? ShouldRetry(head->status, head->Get("x-should-retry")) : true;
    if (retry && attempt < opts_.retry.max_retries) {
      double jitter = opts_.retry.jitter ? opts_.retry.jitter() : DrawJitter();
      auto delay = head ? RetryDelay(opts_.retry, attempt, head->Get("retry-after-ms"), head->Get("retry-after"), jitter)
                        : RetryDelay(opts_.retry, attempt, std::nullopt, std::nullopt, jitter);
      bool ended = ctx ? ctx.WaitFor(delay) : (std::this_thread::sleep_for(delay), false);
      if (ended) {
        open();
        return kit::Fail(kit::Wrap(*ctx.Err(), "{}", where));
      }
      continue;
    }
    open();
    if (!head) return st ? kit::Failf("{}: no answer", where) : st;
    std::string text = fmt::format("{}: {}", where, head->status);
    if (auto reason = StatusText(head->status); !reason.empty()) text += fmt::format(" {}", reason);
    std::string_view shown = kit::TrimSpace(error_body);
    if (!shown.empty()) {
      // The endpoint may echo the key it was sent, or any secret it was
      // given: the body is masked before it reaches a log line or the
      // stored history. The whole body is masked before the cut, so that
      // the cut cannot leave part of a secret.
      std::string masked = kit::Secrets().MaskMessage(shown, {opts_.api_key});
      text += " " + kit::ToValidUTF8(kit::CutRunes(masked, kErrorBodyRunes));
    }
    return kit::Fail(std::move(text));
  }
}

}  // namespace harness::provider
