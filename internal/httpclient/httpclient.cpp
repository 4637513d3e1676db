/*
 * Runs single HTTP requests on libcurl. Stream checks the request, sets up an easy handle and
 * drives it on a multi handle of its own, blocking the calling thread until the transfer ends,
 * fails, times out or is cancelled. Meanwhile curl calls OnHeaderLine and OnBody, which share one
 * Transfer and pass the head, then the body pieces, to the caller's handler; Do is Stream with a
 * handler that collects everything in memory. A Waker lets a cancellation on another thread cut
 * the wait short. A CookieJar holds what several requests share, with a lock for each kind of
 * data.
 */
#include "internal/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "kit/httpdate.h"
#include "kit/mutex.h"
#include "kit/text.h"

namespace internal::httpclient {

// Stream returns this wrapped with the method and URL when the answer's head is not complete
// within Request::header_timeout.
const kit::Error ErrHeaderTimeout("timeout awaiting response headers");
const kit::Error ErrInvalidHeader("invalid header field");
const kit::Error ErrInvalidURL(kit::ErrorKind::kInvalid, "invalid control character in URL");

namespace {

// How long one wait for socket activity may last. Cancellation wakes the wait
// at once; the bound only paces the header-timeout check.
constexpr int kPollMs = 100;

// Both the CookieJar constructor and Stream come through here, since either may be the first use
// of curl; the once_flag lets concurrent first callers wait for one initialisation.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && kit::AsciiLower(a) == kit::AsciiLower(b);
}

// Loopback never goes through a proxy, whatever the environment names.
std::string NoProxyList() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list = v;
      break;
    }
  }
  if (!list.empty()) list += ",";
  list += "127.0.0.1,localhost,::1";
  return list;
}

// A multi handle that a cancellation callback may wake from another thread,
// also while the call is tearing down.
struct Waker {
  // The cancellation callback holds this through a shared_ptr, so the mutex outlives Stream if the
  // callback runs late. Wake calls curl under the lock, so Clear cannot return, and the multi
  // handle cannot be freed, in the middle of a wake.
  explicit Waker(CURLM* m) : multi(m) {}

  kit::Mutex mu;
  CURLM* multi GUARDED_BY(mu);  // null once the call is over

  void Wake() {
    kit::MutexLock lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Clear() {
    kit::MutexLock lk(mu);
    multi = nullptr;
  }
};

// State of one Stream call, on its stack, which curl's callbacks reach through their user pointer.
// They run inside curl_multi_perform on the calling thread, so it needs no lock.
struct Transfer {
  const Request* req = nullptr;
  const StreamHandler* handler = nullptr;
  CURL* easy = nullptr;
  // Head of the answer being received; reset at each status line.
  ResponseHead head;
  // Set at the blank line that ends a head of status 200 or above, which stops the header timeout;
  // an interim 1xx head leaves it false.
  bool headers_done = false;
  bool head_delivered = false;
  // The handler's own error. Curl only learns that a callback failed, so Stream reports this one
  // in place of curl's code.
  std::optional<kit::Error> callback_error;
  std::optional<kit::Error> connect_error;  // the first address check_connect refused

  // True for an answer that curl will follow by itself, whose head the handler must not see. A
  // 304, or a 302 without Location, is delivered like any other answer.
  bool FollowsRedirect() const {
    if (req->max_redirects <= 0) return false;
    switch (head.status) {
      case 301: case 302: case 303: case 307: case 308:
        return head.Get("location").has_value();
      default:
        return false;
    }
  }

  bool DeliverHead() {
    // Set before the handler runs, so that a handler that fails is not called a second time.
    head_delivered = true;
    // The URL reached after any redirects. The string belongs to the easy handle, so it is copied
    // into the head.
    if (char* url = nullptr; curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
      head.url = url;
    }
    if (!handler->on_head) return true;
    auto st = handler->on_head(head);
    if (!st) {
      callback_error = st.error();
      return false;
    }
    return true;
  }
};

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Curl calls this once per header line, status lines and the closing blank line included, for
// every answer of the transfer. Returning anything but the full length aborts the transfer.
size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line = TrimLineEnd(std::string_view(data, len));
  if (kit::HasPrefix(line, "HTTP/")) {
    // A new answer begins, after a 1xx or a redirect perhaps, so the headers gathered so far
    // belong to an earlier one and are dropped.
    t->head = ResponseHead{};
    t->headers_done = false;
    auto sp = line.find(' ');
    // The three characters after the first space are the status: "HTTP/1.1 404 Not Found" gives
    // 404, and "HTTP/2 200" gives 200.
    if (sp != std::string_view::npos) t->head.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (line.empty()) {
    if (t->head.status >= 200) {
      t->headers_done = true;
      if (!t->head_delivered && !t->FollowsRedirect() && !t->DeliverHead()) return 0;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->head.headers.push_back(Header{std::string(line.substr(0, colon)),
                                   std::string(kit::TrimSpace(line.substr(colon + 1)))});
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The handler gets the head before the first piece of the body, even if the blank line did not
  // deliver it.
  if (!t->head_delivered && !t->DeliverHead()) return 0;
  if (!t->handler->on_body || len == 0) return len;
  auto st = t->handler->on_body(std::string_view(data, len));
  if (!st) {
    t->callback_error = st.error();
    return 0;
  }
  return len;
}

// Opens the socket of a connection once check_connect allows its address.
curl_socket_t OnOpenSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
  // The check sees the numeric address curl is about to connect to, after name resolution. A
  // refusal only makes curl try the host's next address, so the error is kept aside until the
  // whole transfer has failed.
  auto* t = static_cast<Transfer*>(user);
  char text[INET6_ADDRSTRLEN] = {0};
  const void* raw = nullptr;
  if (address->family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
  } else if (address->family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
  }
  if (raw == nullptr || inet_ntop(address->family, raw, text, sizeof text) == nullptr) {
    if (!t->connect_error) t->connect_error = kit::Error("connection to an address of unknown family refused");
    return CURL_SOCKET_BAD;
  }
  if (auto st = t->req->check_connect(text); !st) {
    if (!t->connect_error) t->connect_error = st.error();
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Locks of a share handle, one per kind of data it shares.
void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user);
void ShareUnlock(CURL*, curl_lock_data data, void* user);

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct CookieJar::Impl {
  CURLSH* share = nullptr;
  kit::Mutex locks[CURL_LOCK_DATA_LAST];

  kit::Mutex& For(curl_lock_data data) {
    size_t i = static_cast<size_t>(data);
    // A kind outside the array shares lock 0 instead of indexing past the end.
    return locks[i < CURL_LOCK_DATA_LAST ? i : 0];
  }
};

namespace {

// curl takes a lock in one callback and releases it in the other, which the
// analysis cannot pair up.
void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) NO_THREAD_SAFETY_ANALYSIS {
  static_cast<CookieJar::Impl*>(user)->For(data).Lock();
}

void ShareUnlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
  static_cast<CookieJar::Impl*>(user)->For(data).Unlock();
}

}  // namespace

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->share = curl_share_init();
  // The jar then stays without a share, which Stream tests for before it uses the jar.
  if (impl_->share == nullptr) return;
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, ShareLock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
  // The lock callbacks get the Impl, whose heap address stays the same for the life of the jar.
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

CookieJar::~CookieJar() {
  // This must come before impl_ is freed, because the cleanup itself takes locks through
  // ShareLock. Curl refuses to free a share that an easy handle still uses, so the jar has to
  // outlive its requests.
  if (impl_->share) curl_share_cleanup(impl_->share);
}

kit::Status CheckURL(std::string_view url) {
  // Only line breaks and NUL are refused here; scheme and syntax are left to curl. Stream passes
  // the URL as a C string, which a NUL would cut short.
  if (kit::HasLineBreakOrNUL(url)) return kit::Fail(ErrInvalidURL);
  return {};
}

std::optional<std::string> FindHeader(const std::vector<Header>& headers, std::string_view name) {
  // Names compare without regard to case and the first match wins, so later duplicates, as with
  // Set-Cookie, are not seen.
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

kit::Status Stream(const kit::Context& ctx, const Request& req, const StreamHandler& handler) {
  GlobalInit();
  const std::string where = fmt::format("{} {}", req.method, kit::Quote(req.url));
  if (ctx) {
    // A context that is already done fails here, before anything is sent.
    if (auto err = ctx.Err()) return kit::Fail(kit::Wrap(*err, "{}", where));
  }
  if (auto st = CheckURL(req.url); !st) return kit::Fail(kit::Wrap(st.error(), "{}", where));
  // A line break in a header would end it and start one the caller never
  // meant (header values come from keys and user configuration).
  for (const auto& h : req.headers) {
    if (h.name.empty() || kit::HasLineBreakOrNUL(h.name) || h.name.find(':') != std::string::npos) {
      return kit::Fail(kit::Error(fmt::format("{}: invalid header field name {}", where, kit::Quote(h.name)),
                                  {ErrInvalidHeader}));
    }
    if (kit::HasLineBreakOrNUL(h.value)) {
      return kit::Fail(kit::Error(fmt::format("{}: invalid header field value for {}", where, kit::Quote(h.name)),
                                  {ErrInvalidHeader}));
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return kit::Failf("{}: curl init failed", where);

  Transfer t;
  t.req = &req;
  t.handler = &handler;
  t.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      // The returned head owns the old nodes too; without the release, reset would free the list
      // it is about to hold.
      headers.release();
      headers.reset(next);
    }
  };
  for (const auto& h : req.headers) {
    // Curl takes "Name;" as a header with an empty value, whereas "Name:" would remove the header.
    add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // The body goes out at once; no round trip waiting for "100 Continue".
  add_header("Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  for (const auto& r : req.resolve) {
    curl_slist* next = curl_slist_append(resolve.get(), r.c_str());
    if (next) {
      resolve.release();
      resolve.reset(next);
    }
  }
  const std::string no_proxy = NoProxyList();

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  if (req.no_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (req.total_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
  }
  if (req.cookies && req.cookies->impl()->share) {
    curl_easy_setopt(e, CURLOPT_SHARE, req.cookies->impl()->share);
    // An empty file name turns the cookie engine on without reading a file.
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  }
  if (req.check_connect) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  if (req.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  }
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) {
    // The explicit size lets the body contain NUL bytes. Curl does not copy the data, so req.body
    // must stay unchanged until Stream returns.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  auto waker = std::make_shared<Waker>(multi.get());
  curl_multi_add_handle(multi.get(), e);
  std::optional<kit::Error> failure;
  {
    kit::Context::Registration reg;
    if (ctx) reg = ctx.OnDone([waker] { waker->Wake(); });
    const auto start = kit::Clock::now();
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        failure = kit::Errorf("{}: {}", where, curl_multi_strerror(mc));
        break;
      }
      // Tested before cancellation and timeout, so a transfer that has just finished keeps its own
      // result.
      if (running == 0) break;
      if (ctx) {
        if (auto err = ctx.Err()) {
          failure = kit::Wrap(*err, "{}", where);
          break;
        }
      }
      // Counted from the start of the call, so connecting and sending the body use up the same
      // time.
      if (req.header_timeout.count() > 0 && !t.headers_done &&
          kit::Clock::now() - start >= req.header_timeout) {
        failure = kit::Wrap(ErrHeaderTimeout, "{}", where);
        break;
      }
      // A wake that arrives between the ctx check and this call is not lost: curl remembers it and
      // the poll returns at once.
      curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    }
    waker->Clear();
  }

  CURLcode code = CURLE_OK;
  if (!failure) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), e);

  if (failure) return kit::Fail(*failure);
  if (t.callback_error) return kit::Fail(*t.callback_error);
  // A refused address matters only if the transfer failed; another address of the host may have
  // worked.
  if (code != CURLE_OK && t.connect_error) return kit::Fail(kit::Wrap(*t.connect_error, "{}", where));
  if (code != CURLE_OK) {
    std::string reason = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
    // A scheme other than http or https, also one a redirect names.
    if (code == CURLE_UNSUPPORTED_PROTOCOL) reason = "unsupported protocol: " + reason;
    return kit::Failf("{}: {}", where, reason);
  }
  // An answer without body bytes still has a head to hand over.
  if (!t.head_delivered && t.head.status > 0 && !t.DeliverHead()) return kit::Fail(*t.callback_error);
  return {};
}

kit::Result<Response> Do(const kit::Context& ctx, const Request& req, size_t max_body) {
  Response out;
  StreamHandler h;
  h.on_head = [&](const ResponseHead& head) -> kit::Status {
    out.status = head.status;
    out.headers = head.headers;
    out.url = head.url;
    return {};
  };
  h.on_body = [&](std::string_view piece) -> kit::Status {
    // The body never exceeds max_body, so the subtraction cannot wrap, as adding the sizes could.
    // With a limit of 10 and 8 bytes held, a piece of 2 fits and a piece of 3 fails the whole
    // call.
    if (piece.size() > max_body - out.body.size()) return kit::Fail(kit::PeerTooLarge("response body", max_body));
    out.body.append(piece);
    return {};
  };
  if (auto st = Stream(ctx, req, h); !st) return kit::Fail(st.error());
  return out;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  auto secs = kit::ParseHTTPDate(text);
  if (!secs) return std::nullopt;
  // The clock counts nanoseconds and ends in the year 2262: a later date is
  // held at its end.
  using Clock = std::chrono::system_clock;
  // With nanosecond ticks this is 9223372036 seconds; converting one second more would overflow
  // the 64-bit count, hence the comparisons in whole seconds first.
  const auto last = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max().time_since_epoch());
  const auto first = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::min().time_since_epoch());
  if (*secs >= last.count()) return Clock::time_point::max();
  if (*secs <= first.count()) return Clock::time_point::min();
  return Clock::time_point(std::chrono::seconds(*secs));
}

}  // namespace internal::httpclient
