/*
 * Builds, sends and judges requests to the account service. NewClient checks the base address and
 * splits it; join turns a path into a full URL, and doCtxAuth adds the headers and signature and
 * streams the reply into memory under a size limit. The layers above unwrap the reply, then either
 * mask it and pass it on whatever its status, or give it to Judge, which turns a failed status or
 * an unreadable body into an error. TranscribeAudio chains such calls: user key, audio model,
 * submission, then polling. The login token and the cookie jar are shared between calls.
 */
#include "internal/shopauth/client.h"

#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "internal/httpclient/httpclient.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/secretregistry.h"
#include "kit/text.h"

namespace internal::shopauth {

namespace {

// Takes an unsigned byte so that 0x80 and up do not count as control; those and spaces pass here
// and are escaped later when they stand in a path.
bool ControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first broken percent escape of a URL text, if any.
std::optional<std::string> BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first and keeps the two lookups in range. In "/a%4" the escape is cut
    // short and "%4" is returned; "%zz" fails on its digits.
    if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) {
      return std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
    }
    i += 2;
  }
  return std::nullopt;
}

// The bytes of a path that cannot stand in a request target, escaped.
std::string EscapePathBytes(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The percent sign is not in this list, because escapes already present have been checked and
    // must not be escaped twice: "/a b%2F" becomes "/a%20b%2F".
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Accepts the characters HTTP allows in a method token. A space or line break would break up the
// request line.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

std::string TimestampMillis() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// How a reply that carries one record is judged: the log lines of a failed
// status and of an unreadable body (none when empty), and the error rule.
struct Judging {
  // Callers fill this struct with designated initializers, which C++ accepts only in declaration
  // order, so reordering the fields breaks them.
  std::string status_log;  // "<what>: status=%d body=%s"
  std::string parse;       // "parse <what>", the wrap of a reader's error
  enum { kQuiet, kLogError, kLogErrorAndBody } parse_log = kQuiet;
  APIError (*on_status)(int, std::string_view) = nodeAPIError;
};

// Looks at the transport error first, then the status, then the reader, so read sees only bodies
// of replies below 300. T follows from the reader passed in.
template <typename T>
kit::Result<T> Judge(const shopapi::Reply& a, kit::Result<T> (*read)(std::string_view), const Judging& j) {
  if (!a.ok()) return kit::Fail(*a.error);
  if (a.status >= 300) {
    if (!j.status_log.empty()) kit::Log("{}: status={} body={}", j.status_log, a.status, LogBody(a.body));
    return kit::Fail(j.on_status(a.status, a.body).ToError());
  }
  auto got = read(a.body);
  if (!got) {
    if (j.parse_log == Judging::kLogError) kit::Log("{}: {}", j.parse, got.error());
    if (j.parse_log == Judging::kLogErrorAndBody) kit::Log("{}: {} body={}", j.parse, got.error(), LogBody(a.body));
    return kit::Fail(kit::Wrap(got.error(), "{}", j.parse));
  }
  return got;
}

}  // namespace

// Checks the base in stages so that the message fits the mistake. join later uses only the scheme
// and authority; a path in the base counts for GatewayOpenAIBaseURL alone.
kit::Result<std::shared_ptr<Client>> Client::NewClient(std::string_view base, std::string secret) {
  std::string text(kit::TrimSpace(base));
  if (text.empty()) return kit::Fail(kit::Error::Unavailable("NODE_API_BASE is required"));
  auto parse_error = [&](std::string_view why) {
    return kit::Failf("parse NODE_API_BASE: parse {}: {}", kit::Quote(text), why);
  };
  for (unsigned char c : text) {
    if (ControlByte(c)) return parse_error("net/url: invalid control character in URL");
  }
  if (text[0] == ':') return parse_error("missing protocol scheme");
  std::string scheme;
  size_t colon = text.find(':');
  bool scheme_ok = colon != std::string::npos && colon > 0 &&
                   ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
  for (size_t i = 0; scheme_ok && i < colon; ++i) {
    char c = text[i];
    scheme_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                c == '-' || c == '.';
  }
  // "8host:80" starts with a digit and gets the colon message, while plain "host" has no colon and
  // is told that scheme and host are needed.
  if (!scheme_ok) {
    std::string_view first = std::string_view(text).substr(0, text.find_first_of("/?#"));
    if (first.find(':') != std::string_view::npos) return parse_error("first path segment in URL cannot contain colon");
    return kit::Fail("NODE_API_BASE must include scheme and host");
  }
  scheme = kit::AsciiLower(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  // "localhost:8080" ends here: "localhost" passes as a scheme, but "8080" does not start with
  // "//".
  if (!kit::HasPrefix(rest, "//")) return kit::Fail("NODE_API_BASE must include scheme and host");
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials in the base are not a host.
  std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (host.empty() || host[0] == ':') return kit::Fail("NODE_API_BASE must include scheme and host");
  if (auto bad = BadEscape(rest)) return parse_error(fmt::format("invalid URL escape {}", kit::Quote(*bad)));
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Client> c(new Client());
  c->scheme_ = scheme;
  c->authority_ = std::string(authority);
  c->base_text_ = text;
  c->secret_ = std::move(secret);
  c->jar_ = std::make_shared<httpclient::CookieJar>();
  return c;
}

void Client::SetToken(std::string token) {
  // Registered before it is stored, so that masking knows the token before a request can carry it,
  // and before the move, which leaves the argument unspecified.
  kit::Secrets().Add(token);
  kit::MutexLock lk(mu_);
  token_ = std::move(token);
}

std::string Client::Token() const {
  kit::MutexLock lk(mu_);
  return token_;
}

kit::Result<std::string> Client::join(std::string_view path) const {
  if (!kit::HasPrefix(path, "/")) return kit::Fail("node path must start with /");
  for (unsigned char c : path) {
    if (ControlByte(c)) {
      return kit::Failf("parse node path: parse {}: net/url: invalid control character in URL", kit::Quote(path));
    }
  }
  std::string_view ref = path.substr(0, path.find('#'));
  if (auto bad = BadEscape(ref)) {
    return kit::Failf("parse node path: parse {}: invalid URL escape {}", kit::Quote(path), kit::Quote(*bad));
  }
  std::string authority = authority_;
  if (kit::HasPrefix(ref, "//")) {
    // A network-path reference names its own host.
    ref.remove_prefix(2);
    size_t end = ref.find_first_of("/?");
    authority = std::string(ref.substr(0, end));
    ref = end == std::string_view::npos ? std::string_view("/") : ref.substr(end);
  }
  // Only the path part is escaped; the query must arrive encoded and is copied as it stands. "/a
  // b?x=1" gives "/a%20b?x=1", and a bare trailing "?" disappears.
  size_t q = ref.find('?');
  std::string target = EscapePathBytes(ref.substr(0, q));
  if (target.empty()) target = "/";
  if (q != std::string_view::npos && q + 1 < ref.size()) target += "?" + std::string(ref.substr(q + 1));
  return fmt::format("{}://{}{}", scheme_, authority, target);
}

// Sends one request and gathers the whole reply. The address, the method and, for signed calls,
// the secret are checked before anything goes out, so those errors carry status 0. Once a reply
// has been read, an HTTP status such as 404 is not an error here; callers must test the status
// themselves.
shopapi::Reply Client::doCtxAuth(const kit::Context& ctx, std::string_view method, std::string_view path,
                                 bool unsigned_call, std::string_view body, std::string_view bearer) const {
  auto url = join(path);
  if (!url) return shopapi::Reply::Failed(url.error());
  if (!ValidMethod(method)) {
    return shopapi::Reply::Failed(kit::Errorf("new request: net/http: invalid method {}", kit::Quote(method)));
  }
  httpclient::Request req;
  req.method = std::string(method);
  req.url = *url;
  req.body = std::string(body);
  req.total_timeout = kExchangeLimit;
  req.max_redirects = 10;
  req.cookies = jar_;
  if (method != "GET" && method != "HEAD") req.headers.push_back({"Content-Type", "application/json"});
  if (std::string token = Token(); !token.empty()) req.headers.push_back({"X-Auth-Token", std::move(token)});
  if (std::string_view key = kit::TrimSpace(bearer); !key.empty()) {
    req.headers.push_back({"Authorization", "Bearer " + std::string(key)});
  }
  if (!unsigned_call) {
    if (secret_.empty()) return shopapi::Reply::Failed(kit::Error::Unavailable("API_SIGN_SECRET is required"));
    std::string ts = TimestampMillis();
    // The signed path is the request target exactly as it goes out.
    std::string_view after_scheme = std::string_view(*url).substr(scheme_.size() + 3);
    std::string_view signed_path = after_scheme.substr(after_scheme.find('/'));
    req.headers.push_back({"X-Timestamp", ts});
    // The header and the signature must use the same ts, or the service could not recompute the
    // signature.
    req.headers.push_back({"X-Signature", hmacSHA256Hex(secret_, signCanonical(method, signed_path, ts, body))});
  }

  shopapi::Reply out;
  bool too_large = false;
  httpclient::StreamHandler h;
  h.on_head = [&](const httpclient::ResponseHead& head) -> kit::Status {
    out.status = head.status;
    out.content_type = head.Get("content-type").value_or("");
    // A body of announced size is read into one buffer of that size.
    if (auto length = head.Get("content-length")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      // The announced length is only a hint: a value that is not wholly a number, overflows or
      // exceeds max_reply_ is ignored, and on_body keeps the limit itself.
      if (ec == std::errc() && p == length->data() + length->size() && n <= max_reply_) out.body.reserve(n);
    }
    return {};
  };
  h.on_body = [&](std::string_view piece) -> kit::Status {
    // The stored body stays within max_reply_, so the subtraction cannot wrap. With a limit of 10
    // and 8 bytes held, a piece of 3 is refused because 3 > 2.
    if (piece.size() > max_reply_ - out.body.size()) {
      too_large = true;
      return kit::Fail("reply too large");
    }
    out.body.append(piece);
    return {};
  };
  const kit::Context& use = ctx ? ctx : kit::Context::Background();
  if (auto st = httpclient::Stream(use, req, h); !st) {
    // Three failures are told apart: the size limit by the flag, a break after the head by a
    // status above 0, and an earlier one by status 0. A partly read body is dropped, as Failed
    // starts a new Reply.
    if (too_large) {
      return shopapi::Reply::Failed(
          kit::Wrap(kit::PeerTooLarge("reply body", max_reply_), "read node response: reply too large"), out.status);
    }
    if (out.status > 0) return shopapi::Reply::Failed(kit::Wrap(st.error(), "read node response"), out.status);
    return shopapi::Reply::Failed(kit::Wrap(st.error(), "node request"));
  }
  return out;
}

shopapi::Reply Client::doCtx(const kit::Context& ctx, std::string_view method, std::string_view path,
                             bool unsigned_call, std::string_view body) const {
  return doCtxAuth(ctx, method, path, unsigned_call, body, "");
}

shopapi::Reply Client::doJSONCtx(const kit::Context& ctx, std::string_view method, std::string_view path,
                                 const std::optional<std::string>& record, bool unsigned_call) const {
  shopapi::Reply a = doCtx(ctx, method, path, unsigned_call, record.value_or(""));
  if (!a.ok()) return a;
  // Unwrapped whatever the status, so that callers can read error bodies too. A body that does not
  // unwrap becomes an error that keeps the status.
  auto plain = unwrapJSON(std::move(a.body), secret_);
  if (!plain) return shopapi::Reply::Failed(plain.error(), a.status);
  a.body = std::move(*plain);
  return a;
}

shopapi::Reply Client::ForwardJSON(const kit::Context& ctx, std::string_view method, std::string_view path,
                                   std::string_view body) const {
  return passedOn(doCtx(ctx, method, path, false, body));
}

shopapi::Reply Client::Platform(const kit::Context& ctx, std::string_view method, std::string_view platform,
                                std::string_view action, const Query& query, std::string_view body) const {
  std::string m = Upper(kit::TrimSpace(method));
  if (m != "GET" && m != "POST") return shopapi::Reply::Failed(kit::Error("method must be GET or POST"));
  std::string_view p = kit::TrimSpace(platform);
  // Platform and action go into the path below without escaping, so these two checks must come
  // before it is built.
  if (!ValidPlatform(p)) return shopapi::Reply::Failed(kit::Error("unknown platform"));
  std::string_view act = kit::TrimSpace(action);
  if (!ValidAction(act)) return shopapi::Reply::Failed(kit::Error("unknown action"));
  std::string path = fmt::format("/api/{}/v1/{}", p, act);
  if (std::string q = EncodeForm(query); !q.empty()) path += "?" + q;
  return passedOn(doCtx(ctx, m, path, true, body));
}

shopapi::Reply Client::DouyinHot(const kit::Context& ctx) const {
  return passedOn(doCtx(ctx, "GET", "/api/douyin/hot", true, ""));
}

shopapi::Reply Client::passedOn(shopapi::Reply a) const {
  if (!a.ok()) return a;
  // Opened first and masked after: a secret inside a scrambled body could not be recognised.
  auto plain = unwrapJSON(std::move(a.body), secret_);
  if (!plain) return shopapi::Reply::Failed(plain.error(), a.status);
  // The body is answered, stored and given to models as it is: a secret the
  // service echoes goes no further.
  a.body = kit::Secrets().Mask(std::move(*plain));
  return a;
}

std::string Client::GatewayOpenAIBaseURL() const {
  std::string base = base_text_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/v1";
}

kit::Result<std::vector<WebCatalogItem>> Client::ListWebModels(const kit::Context& ctx) const {
  return Judge(doJSONCtx(ctx, "GET", "/auth/models", std::nullopt, false), ReadWebCatalog,
               {.parse = "parse web models"});
}

// Takes two signed calls: one lists the user's keys, the other reveals the plain text of the
// chosen one.
kit::Result<std::string> Client::ResolveUserAPIKey(const kit::Context& ctx) const {
  auto keys = Judge(doJSONCtx(ctx, "GET", "/auth/me/ai-api-keys", std::nullopt, false), ReadAPIKeys,
                    {.status_log = "list ai api keys", .parse = "parse ai api keys",
                     .parse_log = Judging::kLogErrorAndBody});
  if (!keys) return kit::Fail(keys.error());
  std::string id;
  for (const auto& k : *keys) {
    // The first usable entry in the service's order wins. A disabled key is passed over, and so is
    // an enabled one with a blank ID.
    if (k.Enabled && !kit::TrimSpace(k.ID).empty()) {
      id = std::string(kit::TrimSpace(k.ID));
      break;
    }
  }
  if (id.empty()) return kit::Fail("没有可用的 API Key");
  // The reveal's body is never logged when it does not read: it may hold the key.
  auto reveal = Judge(doJSONCtx(ctx, "GET", fmt::format("/auth/me/ai-api-keys/{}/reveal", PathEscape(id)),
                                std::nullopt, false),
                      ReadReveal,
                      {.status_log = fmt::format("reveal ai api key {}", id), .parse = "parse reveal ai api key",
                       .parse_log = Judging::kLogError});
  if (!reveal) return kit::Fail(reveal.error());
  std::string key(kit::TrimSpace(reveal->PlainKey));
  if (key.empty()) return kit::Fail("API Key 明文为空");
  // Registered before it is handed out, so that later masking can remove it from text that repeats
  // it.
  kit::Secrets().Add(key);
  return key;
}

kit::Result<std::string> Client::ResolveAudioModelKey(const kit::Context& ctx) const {
  auto list = Judge(doJSONCtx(ctx, "GET", "/auth/models", std::nullopt, false), ReadWebCatalog,
                    {.status_log = "list web models", .parse = "parse web models",
                     .parse_log = Judging::kLogErrorAndBody});
  if (!list) return kit::Fail(list.error());
  for (const auto& m : *list) {
    std::string_view key = kit::TrimSpace(m.ModelKey);
    // The first audio model with a key wins, its type compared without regard to case. The key is
    // copied because the view points into list, which ends with this call.
    if (kit::AsciiEqualFold(kit::TrimSpace(m.ModelType), "audio") && !key.empty()) return std::string(key);
  }
  return kit::Fail("没有可用的音频识别模型");
}

// Sends unsigned, with key as the bearer credential; a login token, if set, still goes along in
// X-Auth-Token.
shopapi::Reply Client::gatewayJSON(const kit::Context& ctx, std::string_view method, std::string_view path,
                                   std::string_view key, const std::optional<std::string>& body) const {
  shopapi::Reply a = doCtxAuth(ctx, method, path, true, body.value_or(""), key);
  if (!a.ok()) return a;
  auto plain = unwrapJSON(std::move(a.body), secret_);
  if (!plain) return shopapi::Reply::Failed(plain.error(), a.status);
  a.body = std::move(*plain);
  return a;
}

APIError gatewayAPIError(int status, std::string_view body) {
  if (auto env = ReadASR(body); env) {
    if (std::string_view m = kit::TrimSpace(env->ErrorMessage); !m.empty()) return APIError{status, std::string(m)};
  }
  return nodeAPIError(status, body);
}

namespace {

kit::Result<ASROutput> OutputOf(kit::Result<ASREnvelope> env) {
  if (!env) return kit::Fail(env.error());
  return env->Output;
}

}  // namespace

kit::Result<ASROutput> Client::SubmitAudioTranscription(const kit::Context& ctx, std::string_view key,
                                                        std::string_view model, std::string_view audio_url) const {
  kit::OrderedJSON body = kit::OrderedJSON::object();
  body["model"] = std::string(model);
  // The service takes a list of addresses, so the single one is sent as a list of one element.
  body["input"]["file_urls"] = kit::OrderedJSON::array({std::string(audio_url)});
  body["parameters"]["language_hints"] = kit::OrderedJSON::array({"zh", "en"});
  auto out = OutputOf(Judge(gatewayJSON(ctx, "POST", "/api/v1/audio-transcription", key, kit::Dump(body)), ReadASR,
                            {.status_log = "audio transcription submit",
                             .parse = "parse audio transcription submit",
                             .parse_log = Judging::kLogErrorAndBody,
                             .on_status = gatewayAPIError}));
  // TranscribeAudio polls by this id, so a reply below 300 without one is still an error.
  if (out && kit::TrimSpace(out->TaskID).empty()) return kit::Fail("audio transcription missing task_id");
  return out;
}

kit::Result<ASROutput> Client::PollAudioTranscription(const kit::Context& ctx, std::string_view key,
                                                      std::string_view model, std::string_view task_id) const {
  std::string path =
      fmt::format("/api/v1/audio-transcription/tasks/{}?model={}", PathEscape(task_id), QueryEscape(model));
  return OutputOf(Judge(gatewayJSON(ctx, "GET", path, key, std::nullopt), ReadASR,
                        {.status_log = "audio transcription poll",
                         .parse = "parse audio transcription poll",
                         .parse_log = Judging::kLogErrorAndBody,
                         .on_status = gatewayAPIError}));
}

// Runs the whole job in the calling thread and stops at the first error; a failed poll is not
// retried.
kit::Result<std::string> Client::TranscribeAudio(const kit::Context& ctx, std::string_view audio_url) const {
  std::string_view url = kit::TrimSpace(audio_url);
  if (url.empty()) return kit::Fail("audio url is required");
  auto key = ResolveUserAPIKey(ctx);
  if (!key) return kit::Fail(key.error());
  auto model = ResolveAudioModelKey(ctx);
  if (!model) return kit::Fail(model.error());
  auto submitted = SubmitAudioTranscription(ctx, *key, *model, url);
  if (!submitted) return kit::Fail(submitted.error());
  // The submission's own reply may already be final, which saves the first wait.
  if (auto end = asrTerminalText(*submitted); end.ended) return end.text;
  const std::string task = submitted->TaskID;
  // Each round waits before it asks. With the default timing that is 120 × 2 s = 240 s of waiting,
  // plus the time of the requests, before the timeout error.
  for (int i = 0; i < asr_.polls; ++i) {
    if (auto st = sleepCtx(ctx, asr_.interval); !st) return kit::Fail(st.error());
    auto polled = PollAudioTranscription(ctx, *key, *model, task);
    if (!polled) return kit::Fail(polled.error());
    if (auto end = asrTerminalText(*polled); end.ended) return end.text;
  }
  return kit::Failf("audio transcription poll timeout task_id={}", kit::Secrets().Mask(task));
}

kit::Status sleepCtx(const kit::Context& ctx, std::chrono::milliseconds d) {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return {};
  }
  // A true result means the context has ended, and only then is its error read.
  if (ctx.WaitFor(d)) return kit::Fail(*ctx.Err());
  return {};
}

}  // namespace internal::shopauth
