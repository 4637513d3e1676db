// The HTTP transports. Streamable HTTP: every message is a POST to the
// server's URL, answered by JSON or by an event stream (resumed with
// Last-Event-ID when it breaks off), with the session id and protocol
// version headers after initialize and a DELETE on close; a request that
// meets an ended session (404) begins a new one and is sent once more, and
// one that gets no answer at all ends the transport; once initialized, the
// server's own GET stream is read too (a 405 means it offers none), so that
// it can ask outside a call. SSE (the older transport): one GET event
// stream whose "endpoint" event names where the messages are POSTed. TLS
// is always verified; redirects and the endpoint must stay on the
// configured URL's origin, so the configured headers never reach another
// host. Errors show URLs without userinfo or query.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/mcpclient/client.h"
#include "kit/error.h"

namespace internal::mcpclient {

// The legacy endpoint event named another origin than the stream's.
extern const kit::Error ErrForeignEndpoint;  // "sse endpoint origin mismatch"

struct HTTPOptions {
  std::string url;
  std::map<std::string, std::string> headers;  // added to every request
};

// Both refuse a URL that is not http or https.
kit::Result<std::unique_ptr<Transport>> NewStreamableHTTPTransport(HTTPOptions opts);
kit::Result<std::unique_ptr<Transport>> NewSSETransport(HTTPOptions opts);

// scheme://host:port of an absolute URL (default ports filled in), lower-case.
kit::Result<std::string> URLOrigin(const std::string& url);
// ref resolved against base (RFC 3986).
kit::Result<std::string> ResolveURL(const std::string& base, const std::string& ref);

}  // namespace internal::mcpclient
