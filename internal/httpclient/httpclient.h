// Outgoing HTTP over libcurl: a streaming call that hands the answer's head
// and body bytes to callbacks as they arrive, and a call that gives the whole
// answer. Only http and https are spoken, on redirects too. Every call makes
// its own handles, so calls from many threads need no synchronisation; the
// callbacks of one call run on the thread that made it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/peerbounds.h"

namespace internal::httpclient {

// The cause of a call that gave up waiting for the answer's headers.
extern const kit::Error ErrHeaderTimeout;  // "timeout awaiting response headers"
// A header name or value that would break the request's header block (a
// line break or NUL); nothing is sent. Asking again cannot help.
extern const kit::Error ErrInvalidHeader;  // "invalid header field"
// A URL holding CR, LF or NUL, which no address holds: a C string would end
// at the NUL and the part before it be asked for. Nothing is sent. Its
// kind is invalid: the URL came from outside.
extern const kit::Error ErrInvalidURL;  // "invalid control character in URL"

// Refuses a URL that holds CR, LF or NUL with ErrInvalidURL. Every call
// checks its URL so; code that takes an address from outside checks it
// where it comes in, so that it is refused before it is stored or used.
kit::Status CheckURL(std::string_view url);

struct Header {
  std::string name;
  std::string value;
};

// Cookies kept in memory for the life of the jar (never written to disk),
// shared by every call that names the jar, from any thread. Calls that
// share a jar also share open connections, so that a run of calls to one
// service pays the connection (and TLS) set-up once.
class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// The first value of the named header (names compared without case), or
// nothing.
std::optional<std::string> FindHeader(const std::vector<Header>& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Longest wait from the start of the call to the end of the answer's
  // headers; zero waits as long as the context allows.
  std::chrono::milliseconds header_timeout{0};
  // How many redirects are followed; zero follows none.
  int max_redirects = 0;
  // Pinned name resolution, entries "host:port:address" (curl's resolve list).
  std::vector<std::string> resolve;
  // When set, consulted with the numeric address of every connection before
  // it is opened. An error refuses that address; when no address is left,
  // the call fails with "<METHOD> \"<url>\": " and the first such error.
  std::function<kit::Status(const std::string& address)> check_connect;
  // True: connect directly, whatever proxy the environment names.
  bool no_proxy = false;
  // Longest time of the whole exchange, from connecting to the last body
  // byte; zero sets no limit of its own. Running out fails the call with
  // "<METHOD> \"<url>\": " and curl's "Operation timed out..." reason.
  std::chrono::milliseconds total_timeout{0};
  // When set, cookies of the answers are kept there and sent back.
  std::shared_ptr<CookieJar> cookies;
};

// Status and headers of the final answer, as received.
struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;
  std::string url;  // the address that answered (after redirects)

  std::optional<std::string> Get(std::string_view name) const { return FindHeader(headers, name); }
};

struct StreamHandler {
  // Called once, before any body byte. An error ends the call with it.
  std::function<kit::Status(const ResponseHead&)> on_head;
  // Called with each piece of the body as it arrives. An error ends the call.
  std::function<kit::Status(std::string_view)> on_body;
};

// Sends the request and streams the answer into the handler. Errors: a
// callback's own error unchanged; otherwise "<METHOD> \"<url>\": <reason>"
// wrapping the context's error when it ended, or ErrHeaderTimeout.
kit::Status Stream(const kit::Context& ctx, const Request& req, const StreamHandler& handler);

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string url;
  std::string body;

  std::optional<std::string> Get(std::string_view name) const { return FindHeader(headers, name); }
};

// Sends the request and gives the whole answer, of any status. A body longer
// than max_body (the peers' body bound unless a caller holds a smaller one)
// fails with kit::PeerTooLarge ("response body exceeds 64 MiB").
kit::Result<Response> Do(const kit::Context& ctx, const Request& req, size_t max_body = kit::kPeerBodyBytes);

// An HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT" and the older forms), or
// nothing when the text is not one.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace internal::httpclient
