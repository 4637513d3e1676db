// The web UI carried in the program: the embedded file set of the built
// bundle, and the handler that serves it for every path outside the API,
// falling back to index.html for the application's own routes and giving
// the access token as a cookie to a page load that carries it as ?token=.
// Files under assets/ carry a content hash in their names: they are served
// with a year's cache lifetime, and in the compressed form that the build
// made beside them ("x.js.br", "x.js.gz") when the browser accepts it. The
// page itself is always asked for again. Both are immutable after start-up
// and serve many threads at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpx/engine.h"
#include "kit/embed.h"
#include "kit/error.h"

namespace internal::webui {

// The page's own policy: it shows images only from the server itself (and
// data and blob addresses). What a model writes can name an image anywhere,
// and its address can carry what the model read; the UI loads such an image
// only when the user asks, through the server's image relay.
inline constexpr char kIndexSecurityPolicy[] = "img-src 'self' data: blob:";

// A read-only file system over embedded files; folders are implied by paths.
class FS {
 public:
  explicit FS(const std::vector<kit::EmbeddedFile>& files);
  // name is relative and clean ("assets/x.js"); "" or "." is the root folder.
  std::optional<std::string_view> ReadFile(std::string_view name) const;
  bool IsDir(std::string_view name) const;
  bool Exists(std::string_view name) const { return IsDir(name) || ReadFile(name).has_value(); }
  size_t size() const { return files_.size(); }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The embedded bundle. Fails when it holds no index.html.
kit::Result<std::shared_ptr<const FS>> Files();
// The same checks over another file table (tests).
kit::Result<std::shared_ptr<const FS>> FilesFrom(const std::vector<kit::EmbeddedFile>& files);

// The no-route handler: API paths and missing assets go to not_found.
kit::Result<httpx::HandlerFunc> SPA(std::shared_ptr<const FS> fs, httpx::HandlerFunc not_found,
                                    std::string token);
// The page; a load with ?token=<token> gets instead the cookie and a 302 to
// the same path without the token.
void serveIndex(httpx::Exchange& ex, const FS& fs, const std::string& token);

// Answers a file: content type from the extension (else from its bytes), and
// byte ranges; no validators, since embedded files carry no time.
void ServeContent(httpx::Exchange& ex, std::string_view name, std::string_view data);
// The encoding of a stored compressed form to send for an Accept-Encoding
// header: "br" or "gzip" when the header accepts it (with a q above 0) and
// has_br / has_gzip say that form exists; "" for the plain file.
std::string PickEncoding(std::string_view accept_encoding, bool has_br, bool has_gzip);
// The content type for a file name, or "" when its extension is unknown.
std::string TypeByExtension(std::string_view name);

}  // namespace internal::webui
