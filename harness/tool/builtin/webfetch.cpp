/*
 * Fetches a page from a public http or https address and returns its readable text. The address is
 * checked before a request is made: its scheme, credentials and the addresses its host resolves
 * to; the connection is then pinned to those same addresses, so a later DNS answer cannot lead
 * elsewhere. Redirects are followed one by one, each target passing the same check. Lookup and
 * refusal rule come in through WebFetchNet, with system defaults for what is unset. WebFetch
 * converts the answer by media type and masks secrets, while GetPublic hands back the body as
 * received.
 */
#include "harness/tool/builtin/webfetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "harness/tool/builtin/args.h"
#include "internal/doctext/doctext.h"
#include "internal/httpclient/httpclient.h"
#include "kit/log.h"
#include "kit/peerbounds.h"
#include "kit/secretregistry.h"
#include "kit/sniff.h"
#include "kit/text.h"

namespace harness::tool::builtin {

namespace {

constexpr char kUserAgent[] = "Mozilla/5.0 (compatible; Halvora-WebFetch)";
constexpr char kAccept[] =
    "text/html,application/xhtml+xml,text/plain,application/json,text/xml,application/xml;q=0.9,*/*;q=0.8";
// Bounds the whole chain, redirects included, not each request. A nearer deadline of the caller
// takes precedence.
constexpr auto kTimeLimit = std::chrono::seconds(35);
// The tool's own limit on a page, tighter than the peers' body bound.
constexpr size_t kMaxBody = 2097152;
// Stops the build if the tool's limit is ever raised above the shared one.
static_assert(kMaxBody <= kit::kPeerBodyBytes);
// Requests of one chain, the first included: the tenth redirect is refused.
constexpr int kMaxRequests = 10;
constexpr size_t kExcerptBytes = 500;

// Ends a transfer whose head says what comes next; never shown.
const kit::Error kStopTransfer("webfetch: transfer stopped");

// Lets the early returns below release the parsed URL by themselves.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Copies one part out of the handle and frees curl's own string. Nothing is returned when curl
// cannot give the part, so a missing user name differs from an empty one.
std::optional<std::string> GetPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// The scheme before the first colon, when the text starts with one.
std::optional<std::string> SchemeOf(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (c == ':') break;
    if (!alpha && (i == 0 || !more)) return std::nullopt;
    ++i;
  }
  if (i == 0 || i == text.size()) return std::nullopt;
  return kit::AsciiLower(text.substr(0, i));
}

// The address in its canonical text, or nothing when it is not one.
std::optional<std::string> CanonicalIP(std::string_view text) {
  // The copy gives inet_pton its terminated string. Going to bytes and back makes different
  // spellings of one address equal as text: 0:0:0:0:0:0:0:1 comes out as ::1.
  std::string s(text);
  unsigned char raw[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), raw) == 1) return std::string(inet_ntop(AF_INET, raw, out, sizeof out));
  if (inet_pton(AF_INET6, s.c_str(), raw) == 1) return std::string(inet_ntop(AF_INET6, raw, out, sizeof out));
  return std::nullopt;
}

// Expects four bytes in network order. The 172 test looks at the upper half of the second byte:
// for 172.31 the mask gives 16 and the address is refused, for 172.32 it gives 32 and the test
// does not match.
bool DeniedV4(const unsigned char* a) {
  return a[0] == 0 ||                                   // "this host" 0.0.0.0/8
         a[0] == 127 ||                                 // loopback
         a[0] == 10 ||                                  // private
         (a[0] == 172 && (a[1] & 0xF0) == 16) ||        // private 172.16/12
         (a[0] == 192 && a[1] == 168) ||                // private
         (a[0] == 169 && a[1] == 254) ||                // link-local
         (a[0] == 224 && a[1] == 0 && a[2] == 0);       // link-local multicast
}

// What the log shows of an address: no query or fragment, which may carry
// keys.
std::string LogURL(std::string_view url) {
  // A fragment without a query is also shown as "?…", so the mark says only that something was
  // cut.
  size_t cut = url.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, cut)) + "?…";
}

// An address that passed the check, with what the connection needs.
struct CheckedURL {
  std::string url;      // the text handed to the client
  std::string host;     // as the address names it, for messages
  std::string pin_host; // the name the client resolves (ASCII form)
  long port = 0;
  // The host is itself an IP address, so there is no name to pin and pin_host is not used.
  bool literal = false;
  std::vector<std::string> addresses;  // canonical, resolver order
};

// The host check: refuses local names and names with any refused address;
// gives the addresses that were checked.
kit::Result<std::vector<std::string>> denyPrivateHost(const std::string& host, const std::string& lookup_host,
                                                      const WebFetchNet& net) {
  if (host.empty()) return kit::Fail("url host is required");
  // Refused by name alone, before a lookup, whatever the resolver would answer.
  if (host == "localhost" || kit::HasSuffix(host, ".localhost")) return kit::Failf("private host denied: {}", host);
  std::vector<std::string> addresses;
  // A literal address is its own result. A name is looked up in its ASCII form, while messages
  // keep the host as the address spelled it.
  if (auto ip = CanonicalIP(host)) {
    addresses.push_back(*ip);
  } else {
    auto found = net.lookup(lookup_host);
    if (!found) return kit::Fail(kit::Wrap(found.error(), "lookup host {}", host));
    // Text that is no address is passed on unchanged for the refusal rule to judge; the default
    // rule refuses what it cannot read.
    for (const auto& a : *found) addresses.push_back(CanonicalIP(a).value_or(a));
    if (addresses.empty()) return kit::Failf("host {} resolved to no addresses", host);
  }
  for (const auto& a : addresses) {
    if (net.denied(a)) return kit::Failf("private host denied: {} ({})", host, a);
  }
  return addresses;
}

// The public address check, on the argument, every redirect target and the
// final address.
kit::Result<CheckedURL> parsePublicHTTPURL(std::string_view text, const WebFetchNet& net) {
  // Comes before all parsing. It also keeps out a NUL character, which would make the C string
  // handed to curl below shorter than the text checked here.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return kit::Fail(kit::Wrap(kit::Error("invalid control character in URL"), "parse url"));
    }
  }
  // Read from the raw text, so that a bare host name or a foreign scheme gets this message rather
  // than a parser error.
  auto scheme = SchemeOf(text);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return kit::Failf("only http(s) urls are allowed: {}", text);
  }
  UrlHandle u(curl_url());
  if (!u) return kit::Fail("parse url: out of memory");
  std::string owned(text);
  // The flag lets an address with spaces in it pass instead of failing as malformed.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_ALLOW_SPACE); rc != CURLUE_OK) {
    return kit::Fail(kit::Wrap(kit::Error(curl_url_strerror(rc)), "parse url"));
  }
  // Credentials anywhere in the authority, even an empty user name.
  std::string_view rest = text.substr(text.find(':') + 1);
  std::string_view authority;
  if (kit::HasPrefix(rest, "//")) {
    authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return kit::Fail("urls with credentials are denied");
  }
  // The test above is skipped when the address has no //, so the parser's own reading is asked as
  // well.
  if (GetPart(u.get(), CURLUPART_USER) || GetPart(u.get(), CURLUPART_PASSWORD)) {
    return kit::Fail("urls with credentials are denied");
  }
  CheckedURL out;
  // The parser would read "http:///x" and "http:x" as naming host x.
  std::string host = authority.empty() ? "" : GetPart(u.get(), CURLUPART_HOST).value_or("");
  // Curl gives an IPv6 host in brackets, which inet_pton does not accept; [::1] has to be tested
  // as ::1.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.host = host;
  // The name resolved for the check must be the one the client looks up, or the pinned entry would
  // not match. The plain host serves where curl gives no converted form.
  out.pin_host = GetPart(u.get(), CURLUPART_HOST, CURLU_PUNYCODE).value_or(host);
  auto addresses = denyPrivateHost(host, out.pin_host, net);
  if (!addresses) return kit::Fail(addresses.error());
  out.addresses = std::move(*addresses);
  out.literal = CanonicalIP(host).has_value();
  // With the flag curl fills in the scheme's usual port, 443 for https and 80 for http, since the
  // pinned entry needs a number even when the address names none.
  out.port = std::strtol(GetPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0").c_str(), nullptr, 10);
  // The client receives the address as curl parsed it, the reading that was checked, not the raw
  // text.
  out.url = GetPart(u.get(), CURLUPART_URL).value_or(owned);
  return out;
}

// The redirect target of location, read against the address that answered.
kit::Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  UrlHandle u(curl_url());
  if (!u) return kit::Fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_ALLOW_SPACE); rc != CURLUE_OK) {
    return kit::Fail(curl_url_strerror(rc));
  }
  // Foreign schemes are let through here, so that the address check refuses them with its own
  // message.
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return kit::Fail(curl_url_strerror(rc));
  auto text = GetPart(u.get(), CURLUPART_URL);
  if (!text) return kit::Fail("no address");
  return *text;
}

// Other 3xx codes, such as 300 and 304, count as final answers, even with a Location header.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---- media types ----

bool TokenChar(char c) {
  // The range test also turns away NUL, which strchr would otherwise find at the end of its list.
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// Takes the leading token off s. An empty result means that no token starts there and leaves s
// unchanged.
std::string_view ConsumeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && TokenChar(s[i])) ++i;
  std::string_view tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
}

// One "; name=value" parameter; false when there is none at the start.
bool ConsumeParam(std::string_view& s, std::string& name) {
  // Works on a copy that is stored back only on success, so after a failure the caller can still
  // look at the rest of the text. The name may have been overwritten by then.
  std::string_view r = s;
  SkipSpace(r);
  if (r.empty() || r.front() != ';') return false;
  r.remove_prefix(1);
  SkipSpace(r);
  name = kit::AsciiLower(ConsumeToken(r));
  if (name.empty()) return false;
  SkipSpace(r);
  if (r.empty() || r.front() != '=') return false;
  r.remove_prefix(1);
  SkipSpace(r);
  if (!r.empty() && r.front() == '"') {
    // Starts behind the opening quote. A backslash takes the next character with it, so an escaped
    // quote does not end the value; text that runs out before the closing quote is a failure.
    size_t i = 1;
    for (; i < r.size() && r[i] != '"'; ++i) {
      if (r[i] == '\\' && i + 1 < r.size()) ++i;
    }
    if (i >= r.size()) return false;
    r.remove_prefix(i + 1);
  } else if (ConsumeToken(r).empty()) {
    return false;
  }
  s = r;
  return true;
}

// The bare type/subtype, lower-cased, of a Content-Type value.
kit::Result<std::string> MediaType(std::string_view value) {
  // Splits "Text/HTML; charset=utf-8" into the type text/html and the parameters from the
  // semicolon on. Without a semicolon, find gives npos and the whole value is the type.
  std::string_view base = value.substr(0, value.find(';'));
  std::string type = std::string(kit::TrimSpace(kit::AsciiLower(base)));
  std::string_view t = type;
  if (ConsumeToken(t).empty()) return kit::Fail("mime: no media type");
  // A single word with no slash is accepted as a type here; the caller decides whether it can use
  // it.
  if (!t.empty()) {
    if (t.front() != '/') return kit::Fail("mime: expected slash after first token");
    t.remove_prefix(1);
    if (ConsumeToken(t).empty()) return kit::Fail("mime: expected token after slash");
    if (!t.empty()) return kit::Fail("mime: unexpected content after media subtype");
  }
  // The slice before trimming is what counts: its length marks where the parameters begin in the
  // original value.
  std::string_view params = value.substr(base.size());
  std::vector<std::string> seen;
  for (;;) {
    SkipSpace(params);
    if (params.empty()) break;
    std::string name;
    if (!ConsumeParam(params, name)) {
      // Tolerates a semicolon with nothing behind it, as in "text/html;".
      if (kit::TrimSpace(params) == ";") break;
      return kit::Fail("mime: invalid media parameter");
    }
    // Names arrive here in lower case, so Charset and charset are duplicates.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return kit::Fail("mime: duplicate parameter name");
    seen.push_back(name);
  }
  return type;
}

// Types whose text is returned as it stands. The caller takes out the HTML types first, since
// text/html would match the prefix too.
bool TextType(const std::string& type) {
  return kit::HasPrefix(type, "text/") || type == "application/xml" || type == "application/json" ||
         type == "application/javascript";
}

kit::Result<std::vector<std::string>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list an address once for each kind of socket.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the reason is in errno and not in the return code.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return kit::Fail(kit::Error(kit::AsciiLower(why)));
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    // Entries of other families, or ones that cannot be written as text, are passed over. If
    // nothing remains, the host check refuses the name for having no addresses.
    if (raw == nullptr || inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(res);
  return out;
}

struct WebFetchArgs {
  std::string url;
  void Fields(ArgFields& f) { f("url", url); }
};

// What one chain of requests gave.
struct Fetched {
  std::string final_url;
  int status = 0;
  std::optional<std::string> content_type;
  std::string body;
  std::optional<kit::Error> read_error;  // the body could not be read whole
  bool too_large = false;                // the body passed kMaxBody
};

// Sends GET requests until an answer is not a redirect to follow. The caller must pass in first
// the checked form of asked. A status such as 404 is still a result here; an error means that the
// chain gave no final head. A body that broke off or grew too large is flagged in the result, for
// the caller to judge.
kit::Result<Fetched> fetchURLWithHTTP(const kit::Context& ctx, const std::string& asked, CheckedURL first,
                                      const WebFetchNet& net, std::string_view accept = kAccept,
                                      size_t max_body = kMaxBody) {
  auto limit = std::chrono::duration_cast<kit::Clock::duration>(kTimeLimit);
  // A deadline already passed ends the call before a request is sent. With 10 seconds left, the
  // limit is 10 and not 35.
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - kit::Clock::now();
    if (left <= kit::Clock::duration::zero()) return kit::Fail(ctx.Err().value_or(kit::ErrDeadlineExceeded));
    limit = std::min(limit, left);
  }
  auto [fctx, cancel] = kit::WithTimeout(ctx ? ctx : kit::Context::Background(), limit);
  // Cancels the derived context on whichever return is taken, so that its timeout does not outlive
  // the call.
  struct CancelOnExit {
    kit::CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};

  // The log gets the shortened address, the returned error the full one. Both name the address
  // first asked for, even when a later hop failed.
  auto get_failed = [&](const kit::Error& cause) {
    kit::Log("webfetch get {}: {}", LogURL(asked), cause.message());
    return kit::Wrap(cause, "get {}", asked);
  };

  // The connection uses hop, the checked form; hop_text is the text it came from and ends up as
  // final_url.
  CheckedURL hop = std::move(first);
  // The first request goes to the address as it was given.
  std::string hop_text = asked;
  for (int requests = 1;; ++requests) {
    ::internal::httpclient::Request req;
    req.method = "GET";
    req.url = hop.url;
    req.headers = {{"User-Agent", kUserAgent}, {"Accept", std::string(accept)}};
    req.no_proxy = true;  // only a direct connection goes to the checked address
    // Builds curl's resolve entry, host:port:address,address with IPv6 addresses in brackets. The
    // client then takes the checked addresses instead of doing its own lookup, whose answer might
    // have changed since the check.
    if (!hop.literal) {
      std::string entry;
      for (const auto& a : hop.addresses) {
        if (!entry.empty()) entry += ',';
        entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
      }
      req.resolve.push_back(fmt::format("{}:{}:{}", hop.pin_host, hop.port, entry));
    }
    const std::vector<std::string> allowed = hop.addresses;
    const std::string host = hop.host;
    // A second barrier behind the pinning: the address of the connection must still pass the
    // refusal rule and be among those checked for this hop. Both sides are in canonical form, so
    // comparing text is enough. The list and host are captured by value, apart from hop, which the
    // loop replaces.
    req.check_connect = [&net, allowed, host](const std::string& address) -> kit::Status {
      std::string a = CanonicalIP(address).value_or(address);
      if (net.denied(a)) return kit::Failf("private host denied: {} ({})", host, a);
      if (std::find(allowed.begin(), allowed.end(), a) == allowed.end()) {
        return kit::Failf("host {} answered with unchecked address {}", host, a);
      }
      return {};
    };

    // Created anew for each hop, so nothing from a redirect answer shows up in the final one.
    Fetched got;
    std::optional<std::string> location;
    bool head_seen = false;
    bool too_large = false;
    ::internal::httpclient::StreamHandler h;
    h.on_head = [&](const ::internal::httpclient::ResponseHead& head) -> kit::Status {
      // A redirect code without a Location header falls through and counts as the final answer.
      // With one, the error ends the transfer before the body is taken, and the set location tells
      // the code after Stream that this was intended.
      if (IsRedirect(head.status)) {
        if (auto loc = head.Get("Location")) {
          location = *loc;
          return kit::Fail(kStopTransfer);
        }
      }
      head_seen = true;
      got.status = head.status;
      got.content_type = head.Get("Content-Type");
      return {};
    };
    h.on_body = [&](std::string_view piece) -> kit::Status {
      // Tested before appending, so the stored body does not pass max_body: exactly max_body bytes
      // are accepted, and the piece that would go beyond is dropped.
      if (got.body.size() + piece.size() > max_body) {
        too_large = true;
        return kit::Fail(kStopTransfer);
      }
      got.body.append(piece);
      return {};
    };
    auto st = ::internal::httpclient::Stream(fctx, req, h);
    got.final_url = hop_text;

    // Has to be looked at before st, which in this case holds the deliberate stop and not a real
    // failure.
    if (location) {
      auto target = ResolveLocation(hop.url, *location);
      if (!target) {
        return kit::Fail(get_failed(kit::Errorf("GET {}: failed to parse Location header {}: {}", kit::Quote(hop.url),
                                                kit::Quote(*location), target.error().message())));
      }
      // Placed before the address check, so the target of a chain that is too long is not even
      // looked up.
      if (requests >= kMaxRequests) {
        return kit::Fail(get_failed(kit::Errorf("GET {}: too many redirects", kit::Quote(*target))));
      }
      auto next = parsePublicHTTPURL(*target, net);
      if (!next) {
        kit::Log("webfetch redirect denied {}: {}", LogURL(*target), next.error().message());
        return kit::Fail(get_failed(kit::Wrap(next.error(), "GET {}", kit::Quote(*target))));
      }
      // The next hop brings its own checked addresses, so pins from the previous host do not carry
      // over.
      hop = std::move(*next);
      hop_text = *target;
      continue;
    }
    got.too_large = too_large;
    // Stopping an oversized body also leaves an error in st, so that case is set apart. Of the
    // rest, an error before the head means there was no answer at all; after it, the status and
    // the part already read are kept along with the error.
    if (!st && !too_large) {
      if (!head_seen) return kit::Fail(get_failed(st.error()));
      got.read_error = st.error();
    }
    return got;
  }
}

}  // namespace

bool DeniedAddress(std::string_view address) {
  std::string s(address);
  unsigned char a[16];
  if (inet_pton(AF_INET, s.c_str(), a) == 1) return DeniedV4(a);
  // Text that is neither IPv4 nor IPv6 is refused, so an unreadable address does not slip through.
  if (inet_pton(AF_INET6, s.c_str(), a) != 1) return true;
  static const unsigned char kZero[16] = {0};
  bool first10_zero = std::memcmp(a, kZero, 10) == 0;
  if (first10_zero && a[10] == 0xFF && a[11] == 0xFF) return DeniedV4(a + 12);  // mapped ::ffff:a.b.c.d
  if (std::memcmp(a, kZero, 12) == 0) {
    // ::, ::1 and the old compatible form ::a.b.c.d
    if (std::memcmp(a, kZero, 16) == 0) return true;
    if (std::memcmp(a, kZero, 15) == 0 && a[15] == 1) return true;
    return DeniedV4(a + 12);
  }
  static const unsigned char kNAT64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  // Addresses under this prefix carry an IPv4 address in their last four bytes, so the IPv4 rules
  // decide about them.
  if (std::memcmp(a, kNAT64, 12) == 0) return DeniedV4(a + 12);
  // The masks leave the free bits of each prefix open: 0xFE lets first bytes fc and fd both match,
  // and 0xC0 on the next line covers fe80 to febf.
  if ((a[0] & 0xFE) == 0xFC) return true;                   // unique local fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;   // link-local fe80::/10
  // The lower half of the second byte is the multicast scope, where 2 is link-local; the flags in
  // the upper half do not matter.
  if (a[0] == 0xFF && (a[1] & 0x0F) == 0x02) return true;   // link-local multicast
  return false;
}

WebFetchNet SystemNet() {
  WebFetchNet net;
  net.lookup = SystemLookup;
  net.denied = [](const std::string& address) { return DeniedAddress(address); };
  return net;
}

WebFetch::WebFetch() : WebFetch(SystemNet()) {}

// Fills each gap separately, so a caller may replace the lookup alone or the refusal rule alone.
// The code above calls both without testing them for emptiness.
WebFetch::WebFetch(WebFetchNet net) : net_(std::move(net)) {
  WebFetchNet sys = SystemNet();
  if (!net_.lookup) net_.lookup = sys.lookup;
  if (!net_.denied) net_.denied = sys.denied;
}

std::shared_ptr<WebFetch> NewWebFetch() { return std::make_shared<WebFetch>(); }

kit::JSON WebFetch::Schema() {
  return ObjectSchema({{"url", "string", "要打开的网址"}}, {"url"});
}

namespace {

// Goes from raw arguments to finished output, ending at the first failure. The errors may quote
// page text and the full address, so they must go through the masking in Run.
kit::Result<core::ToolResult> ReadPage(const kit::Context& ctx, std::string_view raw, const WebFetchNet& net) {
  WebFetchArgs args;
  if (auto st = decodeArgs(raw, args); !st) return kit::Fail(st.error());
  auto checked = parsePublicHTTPURL(args.url, net);
  if (!checked) return kit::Fail(checked.error());
  auto fetched = fetchURLWithHTTP(ctx, args.url, std::move(*checked), net);
  if (!fetched) return kit::Fail(fetched.error());
  const std::string& final_url = fetched->final_url;

  // Checks and resolves the last address once more after the transfer. A name that by now leads to
  // a refused address fails the call, although the page has been read.
  if (auto again = parsePublicHTTPURL(final_url, net); !again) return kit::Fail(again.error());
  // Body problems are reported ahead of the status: a 404 whose page is too large gives the size
  // error.
  if (fetched->read_error) {
    kit::Log("read webfetch body {}: {}", LogURL(final_url), fetched->read_error->message());
    return kit::Fail(kit::Wrap(*fetched->read_error, "read body {}", final_url));
  }
  if (fetched->too_large) return kit::Failf("response body exceeds {} bytes: {}", kMaxBody, final_url);

  if (fetched->status < 200 || fetched->status > 299) {
    // Trimmed before it is cut, so leading blank lines do not use up the excerpt.
    std::string_view excerpt = kit::TrimSpace(fetched->body);
    excerpt = excerpt.substr(0, std::min(excerpt.size(), kExcerptBytes));
    return kit::Failf("http status {} from {}: {}", fetched->status, final_url, excerpt);
  }

  // Conversion below works on this decoded text, while sniffing the type still uses the raw bytes.
  auto text = internal::doctext::Bytes(fetched->body);
  if (!text) {
    kit::Log("decode webfetch body {}: {}", LogURL(final_url), text.error().message());
    return kit::Fail(kit::Wrap(text.error(), "decode body {}", final_url));
  }

  std::string type;
  std::string header = fetched->content_type.value_or("");
  // A blank header counts as missing and leads to sniffing. A malformed one is an error, with no
  // sniffing as a second chance.
  if (!kit::TrimSpace(header).empty()) {
    auto parsed = MediaType(header);
    if (!parsed) {
      kit::Log("parse content-type {}: {}", kit::Quote(header), parsed.error().message());
      return kit::Fail(kit::Wrap(parsed.error(), "parse content-type {}", kit::Quote(header)));
    }
    type = std::move(*parsed);
  } else {
    // The sniffed type may carry a charset; only its bare type decides.
    std::string sniffed = kit::AsciiLower(kit::DetectContentType(fetched->body));
    if (sniffed.empty()) return kit::Fail("detect content type: result is nil");
    type = MediaType(sniffed).value_or(sniffed);
  }

  std::string title;
  std::string body;
  if (type == "text/html" || type == "application/xhtml+xml") {
    auto page = htmlToReadable(*text);
    if (!page) {
      kit::Log("convert html {}: {}", LogURL(final_url), page.error().message());
      return kit::Fail(kit::Wrap(page.error(), "convert html {}", final_url));
    }
    title = std::move(page->title);
    body = std::move(page->text);
  } else if (TextType(type)) {
    // These types yield no title, so the title line of the output stays empty.
    body = std::string(kit::TrimSpace(*text));
  } else {
    return kit::Failf("unsupported content type {} from {}", type, final_url);
  }
  // A page that leaves nothing after conversion or trimming is an error, so the caller does not
  // take an empty result for content.
  if (body.empty()) return kit::Failf("page text is empty: {}", final_url);

  core::ToolResult r;
  r.Output = fmt::format("title: {}\nurl: {}\n\n{}", title, final_url, body);
  return r;
}

}  // namespace

// Uses the tool's address checks but leaves the rest to the caller: the status is returned
// unjudged, and the body is neither decoded nor masked. A max_body below the tool's limit tightens
// it; a larger one does not raise it.
kit::Result<PublicAnswer> GetPublic(const kit::Context& ctx, std::string_view url, const WebFetchNet& net,
                                    std::string_view accept, size_t max_body) {
  const std::string asked(url);
  auto checked = parsePublicHTTPURL(asked, net);
  if (!checked) return kit::Fail(checked.error());
  auto fetched = fetchURLWithHTTP(ctx, asked, std::move(*checked), net, accept, std::min(max_body, kMaxBody));
  if (!fetched) return kit::Fail(fetched.error());
  if (auto again = parsePublicHTTPURL(fetched->final_url, net); !again) return kit::Fail(again.error());
  if (fetched->read_error) return kit::Fail(kit::Wrap(*fetched->read_error, "read body {}", fetched->final_url));
  if (fetched->too_large) return kit::Failf("response body exceeds {} bytes: {}", max_body, fetched->final_url);
  return PublicAnswer{fetched->status, fetched->content_type.value_or(""), std::move(fetched->body)};
}

kit::Result<core::ToolResult> WebFetch::Run(const kit::Context& ctx, std::string_view raw) {
  // A page may hold a secret of this process (one the user pasted somewhere,
  // a request echoed back): the page and the errors that quote it are
  // masked before anything keeps or shows them.
  auto page = ReadPage(ctx, raw, net_);
  if (!page) return kit::Fail(kit::Secrets().MaskError(page.error()));
  // Covers the whole output, the title and address lines included.
  page->Output = kit::Secrets().Mask(std::move(page->Output));
  return page;
}

}  // namespace harness::tool::builtin
