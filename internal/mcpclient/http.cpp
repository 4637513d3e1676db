/*
 * Carries MCP messages between a client and a server over HTTP, by two transports. StreamableHTTP
 * POSTs each message and reads the answer from that POST, as JSON or as an event stream, and can
 * run a listener thread for what the server sends by itself. LegacySSE holds one long GET open for
 * incoming messages and POSTs to the endpoint which that stream names. Both send through
 * StreamSameOrigin, which keeps each hop on the origin of the configured URL. Start must come
 * first, because it stores the callbacks that are later used without a lock. Close cancels the
 * life context of the transport and joins its thread.
 */
#include "internal/mcpclient/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/sse.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/secretregistry.h"
#include "kit/text.h"

namespace internal::mcpclient {

// Attached as a cause when the endpoint event of LegacySSE names another origin, so that kit::Is
// can tell this case from other start failures.
const kit::Error ErrForeignEndpoint("sse endpoint origin mismatch");

namespace {

namespace hc = internal::httpclient;

// Ten redirects are followed, so one call makes at most eleven requests; a redirect in the
// eleventh answer is an error.
constexpr int kHTTPMaxRedirects = 10;
// Bounds both the reconnects of the listener and the resumed streams of a single POST.
constexpr int kHTTPMaxResumes = 5;
// Length of the quoted error text. The handlers collect about four times as many bytes, since a
// UTF-8 character takes up to four.
constexpr size_t kHTTPErrorBody = 200;
constexpr auto kHTTPCloseTimeout = std::chrono::seconds(2);
// Upper bound on the retry delay that a server may ask for in its event stream: a retry of 60000
// ms waits 5000 ms.
constexpr auto kHTTPMaxRetryWait = std::chrono::seconds(5);

// Ends a transfer from inside a callback without it counting as a failure.
const kit::Error kHTTPStop("stop transfer");

// Owns one libcurl URL handle. Use it as a local and don't copy it, because each copy would clean
// up the same handle. Strings from curl_url_get belong to the caller, so Get copies them and
// releases them with curl_free.
struct CurlURL {
  CURLU* h = curl_url();
  ~CurlURL() { curl_url_cleanup(h); }
  kit::Result<std::string> Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return kit::Fail("url part missing");
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// The error with every occurrence of url shown redacted; the cause stays.
kit::Error RedactIn(const kit::Error& err, const std::string& url) {
  const std::string& msg = err.message();
  // The test for an empty url also keeps the loop below finite: an empty string is found at every
  // position and pos would not move forward.
  if (url.empty() || msg.find(url) == std::string::npos) return err;
  std::string red = RedactURL(url);
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = msg.find(url, pos)) != std::string::npos; pos = at + url.size()) {
    out.append(msg, pos, at - pos);
    out.append(red);
  }
  out.append(msg, pos);
  return kit::Error(std::move(out), {err});
}

bool IsHTTPURL(const std::string& url) {
  std::string lower = kit::AsciiLower(url.substr(0, 8));
  return kit::HasPrefix(lower, "http://") || kit::HasPrefix(lower, "https://");
}

// Reduces the header to the bare media type for exact comparison: "Text/Event-Stream;
// charset=utf-8" becomes "text/event-stream". A missing header gives an empty string, which
// matches no expected type.
std::string ContentType(const hc::ResponseHead& head) {
  std::string ct = kit::AsciiLower(head.Get("content-type").value_or(""));
  if (auto semi = ct.find(';'); semi != std::string::npos) ct.resize(semi);
  return std::string(kit::TrimSpace(ct));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A child of life that also ends with ctx (its cancellation and deadline).
struct CallContext {
  kit::Context ctx;
  kit::CancelFunc cancel;
  kit::Context::Registration reg;
  // Builds on life, so that Close aborts the call, then adds the caller's deadline and
  // cancellation. With a deadline there are two contexts to release, so cancel is replaced by a
  // function that ends the inner one and then the outer one. A null caller leaves just life in
  // control.
  CallContext(const kit::Context& life, const kit::Context& caller) {
    auto [c, stop] = kit::WithCancel(life);
    ctx = c;
    cancel = stop;
    if (caller) {
      if (auto d = caller.Deadline()) {
        auto [dc, dstop] = kit::WithDeadline(ctx, *d);
        ctx = dc;
        auto first = cancel;
        cancel = [first, dstop] {
          dstop();
          first();
        };
      }
      auto stop_all = cancel;
      reg = caller.OnDone([stop_all] { stop_all(); });
    }
  }
  ~CallContext() {
    // The hook on the caller goes first, then the context is cancelled. The cancel is needed after
    // a normal end too, to release the child context from life, which lasts much longer than one
    // call.
    reg = kit::Context::Registration();
    cancel();
  }
};

// One request that follows redirects on the origin of the configured URL.
// make_handler gives the handler of each attempt (called again after a
// redirect, so that nothing of the redirect answer leaks into the next).
kit::Status StreamSameOrigin(const kit::Context& ctx, hc::Request req, const std::string& origin,
                             const std::function<hc::StreamHandler()>& make_handler) {
  const std::string configured = req.url;
  for (int hop = 0;; ++hop) {
    hc::StreamHandler inner = make_handler();
    std::optional<std::string> location;
    int status = 0;
    hc::StreamHandler h;
    h.on_head = [&](const hc::ResponseHead& head) -> kit::Status {
      status = head.status;
      // The redirect is caught before the inner handler sees the head, so the status and body that
      // a caller records are those of the final answer. A redirect status without a Location
      // header is passed on as an ordinary answer.
      if (IsRedirect(head.status)) {
        if (auto loc = head.Get("location")) {
          location = *loc;
          return kit::Fail(kHTTPStop);
        }
      }
      return inner.on_head ? inner.on_head(head) : kit::Status{};
    };
    h.on_body = [&](std::string_view b) -> kit::Status { return inner.on_body ? inner.on_body(b) : kit::Status{}; };
    auto st = hc::Stream(ctx, req, h);
    // Three outcomes meet here. A stop with a location set is our own redirect and goes on below;
    // a stop without one came from the inner handler and counts as success; any other error is
    // returned with the URL of the current hop redacted.
    if (!st && !(location && kit::Is(st.error(), kHTTPStop))) {
      if (kit::Is(st.error(), kHTTPStop)) return {};
      return kit::Fail(RedactIn(st.error(), req.url));
    }
    if (!location) return {};
    if (hop >= kHTTPMaxRedirects) return kit::Failf("{} {}: stopped after {} redirects", req.method, RedactURL(configured), kHTTPMaxRedirects);
    // Resolved against the URL of the current hop, not the configured one, so a relative Location
    // stays correct after several redirects.
    auto next = ResolveURL(req.url, *location);
    if (!next) return kit::Failf("{} {}: bad redirect location", req.method, RedactURL(req.url));
    auto next_origin = URLOrigin(*next);
    // The request keeps its headers on each hop, including the configured ones and the session id.
    // This comparison is what keeps them from going to another host, port or scheme.
    if (!next_origin || *next_origin != origin) {
      return kit::Failf("{} {}: redirect to another origin refused", req.method, RedactURL(configured));
    }
    req.url = *next;
    // 303 turns any method into a GET without a body, and 301 or 302 do so for a POST alone. 307
    // and 308 repeat the method and body unchanged, so a POSTed message survives those.
    if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
    }
  }
}

void AddHeaders(hc::Request& req, const std::map<std::string, std::string>& headers) {
  for (const auto& [k, v] : headers) req.headers.push_back(hc::Header{k, v});
}

// The error of a non-2xx answer: "HTTP 500: <start of the body>", with the
// process's secrets and bearer credentials that the server quotes masked.
kit::Error StatusError(int status, const std::string& body) {
  // Masking comes before cutting. In the other order a secret that straddles the cut would be left
  // as a fragment that no longer matches the whole.
  std::string masked = kit::Secrets().MaskMessage(body);
  std::string start = kit::ToValidUTF8(std::string(kit::CutRunes(masked, kHTTPErrorBody)));
  // One line, for the log.
  for (char& c : start) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return kit::Errorf("HTTP {}: {}", status, kit::TrimSpace(start));
}

// Sends each message as its own POST, on the thread that calls Send, and delivers what comes back
// through receiver_ before Send returns. The listener thread delivers through the same receiver_,
// so it can run on several threads at once.
class StreamableHTTP : public Transport {
 public:
  StreamableHTTP(HTTPOptions opts, std::string origin) : opts_(std::move(opts)), origin_(std::move(origin)) {
    auto [c, stop] = kit::WithCancel(kit::Context::Background());
    life_ = c;
    stop_ = stop;
  }
  ~StreamableHTTP() override { (void)Close(); }

  // Opens no connection and ignores the context: an unreachable server shows up at the first Send.
  kit::Status Start(const kit::Context&, Receiver receiver, Closed closed) override {
    receiver_ = std::move(receiver);
    closed_cb_ = std::move(closed);
    return {};
  }

  // Changes how later posts behave: the version goes out as a header, and a 4xx answer no longer
  // counts as a rejected initialize.
  void Initialized(const std::string& version) override {
    kit::MutexLock lock(mu_);
    version_ = version;
    initialized_ = true;
  }

  // A request that the server answers with 404 for its session begins a new
  // session (the initialize again, without the session) and is sent once
  // more.
  kit::Status Send(const kit::Context& ctx, const std::string& message, std::optional<int64_t> request_id) override;

  // Opens the server's own event stream, on which it may ask and notify
  // outside any call.
  void Ready() override {
    kit::MutexLock lock(mu_);
    // A listener that has finished but was not joined is still joinable, so a second call to Ready
    // does not start another one.
    if (closed_ || listener_.joinable()) return;
    startListenerLocked();
  }

  kit::Status Close() override {
    std::string session;
    std::thread listener;
    {
      kit::MutexLock lock(mu_);
      if (closed_) return {};
      closed_ = true;
      if (!ended_) session = session_;
      // No listener starts once closed_ is set.
      listener = std::move(listener_);
    }
    // Tells the server to drop the session, if there is one and the server was not lost. It must
    // run before stop_ and has its own two second limit, so a slow server delays Close only that
    // long. The result is ignored, since the transport ends either way.
    if (!session.empty()) {
      auto [dctx, dstop] = kit::WithTimeout(kit::Context::Background(), kHTTPCloseTimeout);
      hc::Request req{.method = "DELETE", .url = opts_.url};
      AddHeaders(req, opts_.headers);
      req.headers.push_back({"Mcp-Session-Id", session});
      (void)StreamSameOrigin(dctx, req, origin_, [] { return hc::StreamHandler{}; });
      dstop();
    }
    // Cancelling has to come before the join: the listener may be blocked in an open stream or a
    // retry wait, and both end only with its context, a child of life_.
    stop_();
    if (listener.joinable()) listener.join();
    return {};
  }

 private:
  // A request that got no answer at all (the server has gone away) ends
  // the transport: every later call fails, and the client learns it.
  void lost(const kit::Error& why) {
    if (kit::Is(why, hc::ErrInvalidHeader)) return;  // nothing was sent
    {
      kit::MutexLock lock(mu_);
      // The first thread to set ended_ reports the loss; later ones return here, so the callback
      // runs at most once. After Close nothing is reported. The callback is called without mu_, on
      // the thread that met the failure, which may be the listener that Close joins.
      if (closed_ || ended_) return;
      ended_ = true;
    }
    // The cause's own text, so that the call that met it reads as before.
    if (closed_cb_) closed_cb_(kit::Error(why.message(), {ErrClosed, why}));
  }

  // What a POST met: expired when the server answered 404 to the session
  // it carried, which is session.
  struct Posted {
    bool expired = false;
    std::string session;
  };

  void listen(const kit::Context& life);
  // REQUIRES: no listener running.
  void startListenerLocked() REQUIRES(mu_) {
    // The listener gets its own child of life_, so that restartListener can stop it alone while
    // running calls go on.
    auto [c, stop] = kit::WithCancel(life_);
    listener_stop_ = stop;
    listener_ = std::thread([this, c] { listen(c); });
  }
  // The listener of the previous session ends; one for the new session
  // starts (when there was one).
  void restartListener();
  // One POST and the wait for its answer. fresh: without session headers,
  // for the initialize of a new session.
  kit::Status post(const kit::Context& ctx, const std::string& message, std::optional<int64_t> request_id, bool fresh,
                   Posted& posted);
  // Begins a new session in place of ended, unless another call did so
  // meanwhile.
  kit::Status renewSession(const kit::Context& ctx, const std::string& ended);

  // The session the request carries (none when empty).
  std::string sessionHeaders(hc::Request& req) {
    // Reads the session and adds the headers under one lock, so the value returned is exactly what
    // the request carries. post needs that to name the session that expired, even if another call
    // replaces session_ meanwhile.
    kit::MutexLock lock(mu_);
    if (!session_.empty()) req.headers.push_back({"Mcp-Session-Id", session_});
    if (!version_.empty()) req.headers.push_back({"MCP-Protocol-Version", version_});
    return session_;
  }

  HTTPOptions opts_;
  std::string origin_;
  kit::Context life_;  // ends at Close, aborting every transfer
  kit::CancelFunc stop_;
  // This and closed_cb_ are written by Start and read without mu_, so Start must be finished
  // before Send or Ready is called.
  Receiver receiver_;
  Closed closed_cb_;

  kit::Mutex renew_mu_;  // held while a new session begins

  kit::Mutex mu_;  // guards the fields below
  std::string session_ GUARDED_BY(mu_);
  std::string version_ GUARDED_BY(mu_);
  bool initialized_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;  // the server went away (lost)
  // The initialize request as first sent, and its id, for a new session.
  std::string init_message_ GUARDED_BY(mu_);
  int64_t init_id_ GUARDED_BY(mu_) = 0;
  std::thread listener_ GUARDED_BY(mu_);  // joined by Close or a new session
  kit::CancelFunc listener_stop_ GUARDED_BY(mu_);
};

// Runs on listener_ until the context ends, the server declines or the resumes run out. Each pass
// opens one GET and waits before the next. A stream that breaks off after a 200 is resumed; any
// other status ends listening for good.
void StreamableHTTP::listen(const kit::Context& life) {
  std::string last_id;
  for (int attempt = 0; attempt <= kHTTPMaxResumes && !life.Done(); ++attempt) {
    hc::Request get{.method = "GET", .url = opts_.url};
    AddHeaders(get, opts_.headers);
    get.headers.push_back({"Accept", "text/event-stream"});
    if (!last_id.empty()) get.headers.push_back({"Last-Event-ID", last_id});
    sessionHeaders(get);
    hc::SSEParser parser(kMaxMessage);
    int status = 0;
    bool got_event = false;
    // Only unnamed events and those called "message" carry data for the client. Others are skipped
    // and do not count as progress.
    auto on_event = [&](const hc::SSEEvent& ev) -> kit::Status {
      if ((ev.event.empty() || ev.event == "message") && !ev.data.empty()) {
        got_event = true;
        receiver_(ev.data);
      }
      return {};
    };
    auto handler = [&] {
      parser = hc::SSEParser(kMaxMessage);
      hc::StreamHandler h;
      h.on_head = [&](const hc::ResponseHead& head) -> kit::Status {
        status = head.status;
        // Stopping here makes StreamSameOrigin report success, so the code after it must look at
        // status rather than at st alone.
        if (head.status != 200 || ContentType(head) != "text/event-stream") return kit::Fail(kHTTPStop);
        return {};
      };
      h.on_body = [&](std::string_view b) { return parser.Feed(b, on_event); };
      return h;
    };
    auto st = StreamSameOrigin(life, get, origin_, handler);
    if (life.Done()) return;
    // 405: the server offers no stream of its own.
    if (status == 405) return;
    // No head at all (status 0) means that the server is gone and ends the whole transport through
    // lost. A refusal such as 500 costs just the listener, and calls go on working.
    if (status != 200) {
      if (!st && status == 0) lost(st.error());
      if (!st) {
        kit::Log("mcp: server event stream: {}", st.error());
      } else {
        kit::Log("mcp: server event stream: GET {}: HTTP {}", RedactURL(opts_.url), status);
      }
      return;
    }
    if (!st) kit::Log("mcp: server event stream: {}", st.error());
    // Kept outside the loop body because each pass has a new parser. A stream that brought no id
    // leaves the earlier one in place.
    if (!parser.last_event_id().empty()) last_id = parser.last_event_id();
    // Any delivered message renews the allowance. The loop then raises attempt to 1, which leaves
    // five more tries; a server that keeps sending nothing gets six GETs in all.
    if (got_event) attempt = 0;
    auto wait = std::chrono::milliseconds(parser.retry_ms().value_or(1000));
    if (wait > kHTTPMaxRetryWait) wait = std::chrono::duration_cast<std::chrono::milliseconds>(kHTTPMaxRetryWait);
    if (life.WaitFor(wait)) return;
  }
}

// Does nothing when there is no listener to replace, so a client that never called Ready gets none
// from a renewed session.
void StreamableHTTP::restartListener() {
  std::thread old;
  kit::CancelFunc stop;
  {
    kit::MutexLock lock(mu_);
    if (closed_ || !listener_.joinable()) return;
    old = std::move(listener_);
    stop = listener_stop_;
  }
  // Stop and join happen without mu_, because the old listener takes that lock in sessionHeaders
  // and could never finish otherwise. The state is therefore checked again afterwards: Close may
  // have run in between.
  stop();
  old.join();
  kit::MutexLock lock(mu_);
  if (!closed_ && !listener_.joinable()) startListenerLocked();
}

// The notice that follows the initialize, as the client writes it.
constexpr char kHTTPInitializedNote[] = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Repeats the stored initialize without session headers, which lets post adopt the new session id,
// then sends the initialized notice under that id, and last moves the listener over.
kit::Status StreamableHTTP::renewSession(const kit::Context& ctx, const std::string& ended) {
  // Held across both posts, so calls that meet the same expired session queue here. Always taken
  // before mu_, which is released again before the network is used because post needs it.
  kit::MutexLock renewing(renew_mu_);
  std::string init;
  int64_t init_id = 0;
  {
    kit::MutexLock lock(mu_);
    if (closed_) return kit::Fail(ErrClosed);
    // Another call has already replaced the session. Success tells Send to repeat its message
    // under the new one; a second initialize would throw that session away.
    if (session_ != ended) return {};
    init = init_message_;
    init_id = init_id_;
  }
  if (init.empty()) return kit::Fail("no initialize request to repeat");
  Posted posted;
  if (auto st = post(ctx, init, init_id, true, posted); !st) return st;
  if (auto st = post(ctx, kHTTPInitializedNote, std::nullopt, false, posted); !st) return st;
  restartListener();
  return {};
}

kit::Status StreamableHTTP::Send(const kit::Context& ctx, const std::string& message,
                                 std::optional<int64_t> request_id) {
  {
    kit::MutexLock lock(mu_);
    // Only the first message with an id before Initialized is kept, because renewSession has to
    // send exactly this one again.
    if (closed_ || ended_) return kit::Fail(ErrClosed);
    // The first request is the initialize.
    if (!initialized_ && request_id && init_message_.empty()) {
      init_message_ = message;
      init_id_ = *request_id;
    }
  }
  Posted posted;
  auto st = post(ctx, message, request_id, false, posted);
  // A message without an id is not repeated after an expired session; its error goes back to the
  // caller. For a request there is one renewal and one repeat, and the outcome of the repeat is
  // final even if that session has expired too.
  if (st || !posted.expired || !request_id) return st;
  if (auto renewed = renewSession(ctx, posted.session); !renewed) {
    return kit::Fail(
        kit::Error(fmt::format("{}; new session: {}", st.error().message(), renewed.error().message()), {st.error()}));
  }
  Posted again;
  return post(ctx, message, request_id, false, again);
}

// The head picks the kind of answer, the body callback delivers events at once or collects JSON
// and error text, and the code after the transfer judges the result. Without a request_id a 2xx
// answer is enough; with one, the call succeeds only when receiver_ has returned that id.
kit::Status StreamableHTTP::post(const kit::Context& ctx, const std::string& message,
                                 std::optional<int64_t> request_id, bool fresh, Posted& posted) {
  bool initialized = false;
  {
    kit::MutexLock lock(mu_);
    if (closed_) return kit::Fail(ErrClosed);
    initialized = initialized_;
  }
  CallContext call(life_, ctx);
  hc::Request req{.method = "POST", .url = opts_.url, .body = message};
  AddHeaders(req, opts_.headers);
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Accept", "application/json, text/event-stream"});
  // A fresh post leaves posted.session empty. had_session is then false, which is what allows the
  // answer to set a new session.
  if (!fresh) posted.session = sessionHeaders(req);
  const bool had_session = !posted.session.empty();

  bool answered = false;
  int status = 0;
  std::string kind;  // "json", "sse", "error" or "" (no body expected)
  std::string body;
  hc::SSEParser parser(kMaxMessage);
  std::optional<kit::Error> deliver_error;
  auto on_event = [&](const hc::SSEEvent& ev) -> kit::Status {
    if ((ev.event.empty() || ev.event == "message") && !ev.data.empty()) {
      // Requests and notices of the server may come before the answer on the same stream. They are
      // delivered too, and reading goes on until the id matches.
      auto id = receiver_(ev.data);
      if (request_id && id == request_id) {
        answered = true;
        return kit::Fail(kHTTPStop);  // the server ends the stream here anyway
      }
    }
    return {};
  };
  auto make_handler = [&] {
    status = 0;
    kind.clear();
    body.clear();
    parser = hc::SSEParser(kMaxMessage);
    hc::StreamHandler h;
    h.on_head = [&](const hc::ResponseHead& head) -> kit::Status {
      status = head.status;
      // The session is the one the initialize's answer names (none when a
      // new initialize is answered without one).
      if (!had_session && status >= 200 && status < 300) {
        auto sid = head.Get("mcp-session-id");
        kit::MutexLock lock(mu_);
        if (sid && !sid->empty()) {
          session_ = *sid;
        } else if (fresh) {
          session_.clear();
        }
      }
      if (status < 200 || status >= 300) {
        kind = "error";
        return {};
      }
      std::string ct = ContentType(head);
      if (ct == "text/event-stream") {
        kind = "sse";
      } else if (ct == "application/json") {
        kind = "json";
      }
      return {};
    };
    h.on_body = [&](std::string_view b) -> kit::Status {
      if (kind == "sse") {
        auto st = parser.Feed(b, on_event);
        if (!st && !kit::Is(st.error(), kHTTPStop)) deliver_error = st.error();
        return st;
      }
      if (kind == "error") {
        // Collects at most 800 bytes and lets the rest pass unread: with 700 held, a chunk of 300
        // adds 100. The inner min keeps the unsigned subtraction from wrapping.
        body.append(b.substr(0, std::min(b.size(), kHTTPErrorBody * 4 - std::min(body.size(), kHTTPErrorBody * 4))));
        return {};
      }
      // Checked before appending, so the body never grows past the limit. A 2xx answer of another
      // content type is collected here as well but is not delivered.
      if (body.size() + b.size() > kit::kPeerBodyBytes) {
        deliver_error = kit::Error(fmt::format("{}: answer exceeds {} bytes", ErrMessageTooLarge.message(), kit::kPeerBodyBytes),
                                   {ErrMessageTooLarge});
        return kit::Fail(*deliver_error);
      }
      body.append(b);
      return {};
    };
    return h;
  };

  auto st = StreamSameOrigin(call.ctx, req, origin_, make_handler);
  // Comes before st, which only reflects that the callback stopped the transfer. The caller thus
  // gets the parser or size error itself, and it is not taken for a lost server.
  if (deliver_error) return kit::Fail(*deliver_error);
  if (!st) {
    // Status 0 means that the handler saw no head. If the context has ended, that is the caller's
    // cancellation, its deadline or Close, and says nothing about the server.
    if (status == 0 && !call.ctx.Done()) lost(st.error());
    return st;
  }
  if (kind == "error") {
    kit::Error err = StatusError(status, body);
    // Uses the value read before the request was sent. The extra cause lets the caller tell a
    // server that refuses the initialize from one that fails, such as with a 500.
    if (!initialized && status >= 400 && status < 500) {
      return kit::Fail(kit::Error(fmt::format("{} ({})", err.message(), ErrInitializeRejected.message()),
                                  {err, ErrInitializeRejected}));
    }
    if (status == 404 && had_session) {
      posted.expired = true;
      return kit::Fail(kit::Wrap(err, "mcp session expired"));
    }
    return kit::Fail(err);
  }
  if (kind == "json" && !body.empty()) {
    auto id = receiver_(body);
    answered = request_id && id == request_id;
  }
  if (!request_id || answered) return {};
  if (kind != "sse") return kit::Failf("POST {}: no answer to request {}", RedactURL(opts_.url), *request_id);

  // The stream broke off before the answer: resume it from its last event.
  for (int attempt = 0; attempt < kHTTPMaxResumes && !answered; ++attempt) {
    std::string last = parser.last_event_id();
    // Without an event id there is no position to resume from, so the call fails below instead of
    // asking again.
    if (last.empty()) break;
    // Resumes at once unless the server named a delay, unlike the listener, which waits a second
    // by default: here a caller is waiting for its answer.
    auto wait = std::chrono::milliseconds(parser.retry_ms().value_or(0));
    if (wait > kHTTPMaxRetryWait) wait = std::chrono::duration_cast<std::chrono::milliseconds>(kHTTPMaxRetryWait);
    if (wait.count() > 0 && call.ctx.WaitFor(wait)) break;
    hc::Request get{.method = "GET", .url = opts_.url};
    AddHeaders(get, opts_.headers);
    get.headers.push_back({"Accept", "text/event-stream"});
    get.headers.push_back({"Last-Event-ID", last});
    sessionHeaders(get);
    int get_status = 0;
    auto get_handler = [&] {
      hc::StreamHandler h;
      h.on_head = [&](const hc::ResponseHead& head) -> kit::Status {
        get_status = head.status;
        if (head.status != 200 || ContentType(head) != "text/event-stream") return kit::Fail(kHTTPStop);
        return {};
      };
      h.on_body = [&](std::string_view b) -> kit::Status {
        auto fst = parser.Feed(b, on_event);
        if (!fst && !kit::Is(fst.error(), kHTTPStop)) deliver_error = fst.error();
        return fst;
      };
      return h;
    };
    auto gst = StreamSameOrigin(call.ctx, get, origin_, get_handler);
    if (deliver_error) return kit::Fail(*deliver_error);
    if (!gst) {
      if (get_status == 0 && !call.ctx.Done()) lost(gst.error());
      return gst;
    }
    // The server will not resume, so further tries are dropped and the error below reports the
    // missing answer.
    if (get_status != 200) break;
  }
  if (answered) return {};
  // Reached without an answer. An ended context is named as the cause, so that a timeout does not
  // read as a broken stream.
  if (auto err = call.ctx.Err()) return kit::Fail(kit::Wrap(*err, "POST {}", RedactURL(opts_.url)));
  return kit::Failf("POST {}: event stream ended before the answer to request {}", RedactURL(opts_.url), *request_id);
}

// Splits the two directions: reader_ receives everything on one GET, and Send only posts. The
// stream is not resumed, so its end is the end of the transport.
class LegacySSE : public Transport {
 public:
  LegacySSE(HTTPOptions opts, std::string origin) : opts_(std::move(opts)), origin_(std::move(origin)) {
    auto [c, stop] = kit::WithCancel(kit::Context::Background());
    life_ = c;
    stop_ = stop;
  }
  ~LegacySSE() override { (void)Close(); }

  kit::Status Start(const kit::Context& ctx, Receiver receiver, Closed closed) override;
  kit::Status Send(const kit::Context& ctx, const std::string& message, std::optional<int64_t>) override;
  void Initialized(const std::string& version) override {
    kit::MutexLock lock(mu_);
    version_ = version;
  }
  kit::Status Close() override {
    {
      kit::MutexLock lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    stop_();
    if (reader_.joinable()) reader_.join();
    return {};
  }

 private:
  void read();

  HTTPOptions opts_;
  std::string origin_;
  kit::Context life_;
  kit::CancelFunc stop_;
  Receiver receiver_;
  Closed closed_cb_;
  std::thread reader_;

  kit::Mutex mu_;  // guards the fields below
  kit::CondVar cv_;
  std::string endpoint_ GUARDED_BY(mu_);
  std::optional<kit::Error> start_error_ GUARDED_BY(mu_);
  bool stream_ended_ GUARDED_BY(mu_) = false;
  std::string version_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Starts the reader and blocks until the server has named its endpoint, the stream has failed or
// ended, or ctx is done. On failure the reader thread stays owned by this object, and Close still
// has to stop and join it.
kit::Status LegacySSE::Start(const kit::Context& ctx, Receiver receiver, Closed closed) {
  receiver_ = std::move(receiver);
  closed_cb_ = std::move(closed);
  reader_ = std::thread([this] { read(); });
  std::optional<kit::Error> failure;
  {
    // The callback takes mu_, so it is registered before the lock is taken and, being declared
    // first, removed after the lock is released. Signalling under mu_ keeps the wakeup from
    // falling between the check of the condition and the wait, where it would be missed.
    auto reg = ctx ? ctx.OnDone([this] {
      kit::MutexLock lock(mu_);
      cv_.SignalAll();
    })
                   : kit::Context::Registration();
    kit::MutexLock lock(mu_);
    while (!(!endpoint_.empty() || start_error_ || stream_ended_ || (ctx && ctx.Done()))) cv_.Wait(mu_);
    // The order matters, as several conditions can hold at once. A known endpoint wins even if the
    // stream has ended since, and start_error_ goes before stream_ended_ because read sets both
    // and the error says more.
    if (!endpoint_.empty()) return {};
    if (start_error_) {
      failure = *start_error_;
    } else if (stream_ended_) {
      failure = kit::Errorf("GET {}: event stream ended before the endpoint event", RedactURL(opts_.url));
    } else {
      failure = kit::Wrap(ctx.Err().value_or(kit::ErrCanceled), "GET {}: waiting for the endpoint event",
                          RedactURL(opts_.url));
    }
  }
  return kit::Fail(*failure);
}

void LegacySSE::read() {
  hc::Request req{.method = "GET", .url = opts_.url};
  AddHeaders(req, opts_.headers);
  req.headers.push_back({"Accept", "text/event-stream"});
  hc::SSEParser parser(kMaxMessage);
  std::optional<kit::Error> failure;
  auto on_event = [&](const hc::SSEEvent& ev) -> kit::Status {
    if (ev.event == "endpoint") {
      // The endpoint may be relative; it is resolved against the configured URL. A stream of
      // /mcp/sse that names "messages?id=1" gives /mcp/messages?id=1.
      auto resolved = ResolveURL(opts_.url, std::string(kit::TrimSpace(ev.data)));
      if (!resolved) return kit::Fail(kit::Wrap(resolved.error(), "sse endpoint"));
      auto origin = URLOrigin(*resolved);
      // Later messages go to this address with the configured headers, so it must share their
      // origin. The error ends the stream and reaches Start through start_error_ if no endpoint
      // was known yet.
      if (!origin || *origin != origin_) {
        return kit::Fail(kit::Error(
            fmt::format("{}: {} is not on {}", ErrForeignEndpoint.message(), RedactURL(*resolved), origin_),
            {ErrForeignEndpoint}));
      }
      kit::MutexLock lock(mu_);
      endpoint_ = *resolved;
      cv_.SignalAll();
      return {};
    }
    if ((ev.event.empty() || ev.event == "message") && !ev.data.empty()) {
      {
        // Messages that come before the endpoint are dropped. The lock covers just this check, so
        // receiver_ runs without mu_, which Send also takes.
        kit::MutexLock lock(mu_);
        if (endpoint_.empty()) return {};
      }
      receiver_(ev.data);
    }
    return {};
  };
  auto make_handler = [&] {
    parser = hc::SSEParser(kMaxMessage);
    hc::StreamHandler h;
    h.on_head = [&](const hc::ResponseHead& head) -> kit::Status {
      if (head.status != 200) return kit::Failf("GET {}: HTTP {}", RedactURL(opts_.url), head.status);
      if (ContentType(head) != "text/event-stream") {
        return kit::Failf("GET {}: answer is not an event stream", RedactURL(opts_.url));
      }
      return {};
    };
    h.on_body = [&](std::string_view b) { return parser.Feed(b, on_event); };
    return h;
  };
  auto st = StreamSameOrigin(life_, req, origin_, make_handler);
  if (!st) failure = st.error();
  bool had_endpoint = false;
  {
    // Error and end are published under one lock, so Start cannot see the stream as ended while
    // its cause is still unset.
    kit::MutexLock lock(mu_);
    had_endpoint = !endpoint_.empty();
    if (!had_endpoint && failure) start_error_ = failure;
    stream_ended_ = true;
    cv_.SignalAll();
  }
  // Without an endpoint, Start returns the failure itself, so the callback is left out and the
  // client does not learn of it twice.
  if (!had_endpoint || !closed_cb_) return;
  // A stream that the server ended normally and one that Close cancelled both report plain
  // ErrClosed; other failures add their text. The callback runs on reader_, which Close joins, so
  // it must not wait for Close to finish.
  if (!failure || life_.Done()) {
    closed_cb_(ErrClosed);
  } else {
    closed_cb_(kit::Error(fmt::format("{}: {}", ErrClosed.message(), failure->message()), {ErrClosed, *failure}));
  }
}

// Returns once the server has accepted the POST. The answer comes later on the reader's stream,
// which is why the request id is not used.
kit::Status LegacySSE::Send(const kit::Context& ctx, const std::string& message, std::optional<int64_t>) {
  std::string endpoint, version;
  {
    kit::MutexLock lock(mu_);
    // With the stream ended no answer could arrive, so the message is not sent at all.
    if (closed_ || stream_ended_) return kit::Fail(ErrClosed);
    endpoint = endpoint_;
    version = version_;
  }
  CallContext call(life_, ctx);
  hc::Request req{.method = "POST", .url = endpoint, .body = message};
  AddHeaders(req, opts_.headers);
  req.headers.push_back({"Content-Type", "application/json"});
  if (!version.empty()) req.headers.push_back({"MCP-Protocol-Version", version});
  int status = 0;
  std::string body;
  auto make_handler = [&] {
    status = 0;
    body.clear();
    hc::StreamHandler h;
    h.on_head = [&](const hc::ResponseHead& head) -> kit::Status {
      status = head.status;
      return {};
    };
    h.on_body = [&](std::string_view b) -> kit::Status {
      // The size is tested before each append, so the body stays below 1600 bytes: at most 799
      // held plus 800 added.
      if (body.size() < kHTTPErrorBody * 4) body.append(b.substr(0, kHTTPErrorBody * 4));
      return {};
    };
    return h;
  };
  if (auto st = StreamSameOrigin(call.ctx, req, origin_, make_handler); !st) return st;
  if (status < 200 || status >= 300) return kit::Fail(StatusError(status, body));
  return {};
}

}  // namespace

kit::Result<std::string> URLOrigin(const std::string& url) {
  CurlURL u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return kit::Failf("invalid url {}", RedactURL(url));
  }
  auto scheme = u.Get(CURLUPART_SCHEME);
  auto host = u.Get(CURLUPART_HOST);
  auto port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return kit::Failf("invalid url {}", RedactURL(url));
  return kit::AsciiLower(*scheme) + "://" + kit::AsciiLower(*host) + ":" + *port;
}

kit::Result<std::string> ResolveURL(const std::string& base, const std::string& ref) {
  CurlURL u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return kit::Failf("invalid url {}", RedactURL(base));
  }
  // Setting a URL on a handle that already holds one makes libcurl resolve a relative reference
  // against it; an absolute one replaces it entirely.
  if (curl_url_set(u.h, CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) {
    return kit::Failf("invalid url reference {}", RedactURL(ref));
  }
  return u.Get(CURLUPART_URL);
}

kit::Result<std::unique_ptr<Transport>> NewStreamableHTTPTransport(HTTPOptions opts) {
  if (!IsHTTPURL(opts.url)) return kit::Failf("url {} is not http or https", RedactURL(opts.url));
  // Worked out once, before opts is moved from, and used for each request. A URL that libcurl
  // cannot parse is refused here and not at the first message.
  auto origin = URLOrigin(opts.url);
  if (!origin) return kit::Fail(origin.error());
  return std::unique_ptr<Transport>(std::make_unique<StreamableHTTP>(std::move(opts), std::move(*origin)));
}

// Makes the same checks on the URL but does not connect; the stream opens in Start.
kit::Result<std::unique_ptr<Transport>> NewSSETransport(HTTPOptions opts) {
  if (!IsHTTPURL(opts.url)) return kit::Failf("url {} is not http or https", RedactURL(opts.url));
  auto origin = URLOrigin(opts.url);
  if (!origin) return kit::Fail(origin.error());
  return std::unique_ptr<Transport>(std::make_unique<LegacySSE>(std::move(opts), std::move(*origin)));
}

}  // namespace internal::mcpclient
