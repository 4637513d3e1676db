/*
 * Serves a single-page web app from files built into the program. FilesFrom loads them into a
 * lookup by relative path and insists on an index page; SPA checks its parts once and gives back
 * the handler for requests. That handler sorts each path into an API miss, the index page, a
 * missing file, a redirect or a file, in this order. Files under assets/ may go out in a
 * precompressed form stored beside them, while the index page goes through serveIndex, which also
 * trades a token in the address for a cookie.
 */
#include "internal/webui/webui.h"

#include "internal/fileserver/fileserver.h"
#include "internal/httpapi/statuses.h"
#include "internal/middleware/middleware.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace internal::webui::embedded {
const std::vector<kit::EmbeddedFile>& EmbeddedFiles();
}

namespace internal::webui {

FS::FS(const std::vector<kit::EmbeddedFile>& files) {
  for (const auto& f : files) files_.emplace(std::string(f.path), f.data);
}

// The result is a view, not a copy, so the FS should be kept alive while it is in use.
std::optional<std::string_view> FS::ReadFile(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool FS::IsDir(std::string_view name) const {
  if (name.empty() || name == ".") return true;
  // Folders are not stored; one exists if some file lies under it. The slash matters: "asset/"
  // does not match "assets/app.js", while "asset" alone would. lower_bound lands on the first key
  // from the prefix on, so looking at that one key is enough.
  std::string prefix = std::string(name) + "/";
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && kit::HasPrefix(it->first, prefix);
}

kit::Result<std::shared_ptr<const FS>> FilesFrom(const std::vector<kit::EmbeddedFile>& files) {
  // Checked apart from the index page, so that the log tells an empty build from one that lacks
  // only that page.
  if (files.empty()) {
    kit::Error err("web ui dist: open dist: file does not exist");
    kit::Log("{}", err);
    return kit::Fail(err);
  }
  auto fs = std::make_shared<const FS>(files);
  if (!fs->ReadFile("index.html")) {
    kit::Error err("web ui missing index.html: open dist/index.html: file does not exist");
    kit::Log("{}", err);
    return kit::Fail(err);
  }
  return fs;
}

kit::Result<std::shared_ptr<const FS>> Files() { return FilesFrom(embedded::EmbeddedFiles()); }

std::string TypeByExtension(std::string_view name) { return fileserver::TypeByExtension(name); }

namespace {

std::string Sniff(std::string_view data) {
  // Only the first 512 bytes count. The HTML tests ignore case and leading space; the binary marks
  // must stand at the very start, so they use the untouched bytes. Empty data ends as plain text.
  std::string_view head = data.substr(0, 512);
  std::string lower = kit::AsciiLower(kit::TrimSpace(head));
  if (kit::HasPrefix(lower, "<!doctype html") || kit::HasPrefix(lower, "<html")) return "text/html; charset=utf-8";
  if (kit::HasPrefix(head, "\x89PNG")) return "image/png";
  if (kit::HasPrefix(head, "\xFF\xD8\xFF")) return "image/jpeg";
  if (kit::HasPrefix(head, "%PDF-")) return "application/pdf";
  if (head.find('\0') == std::string_view::npos && kit::ValidUTF8(head)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

void ServeContent(httpx::Exchange& ex, std::string_view name, std::string_view data) {
  std::string ctype = TypeByExtension(name);
  // The content is looked at only when the name's extension gives no type.
  if (ctype.empty()) ctype = Sniff(data);
  fileserver::ServeContent(ex, ctype, data);
}

namespace {

// Whether the header's list names coding (or "*") with a weight above 0.
bool Accepts(std::string_view header, std::string_view coding) {
  // A star is only remembered, as a later item may name the coding itself: "*, br;q=0" refuses br
  // but accepts gzip.
  bool star = false;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = kit::TrimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    std::string_view name = kit::TrimSpace(item.substr(0, item.find(';')));
    bool zero = false;
    if (size_t semi = item.find(';'); semi != std::string_view::npos) {
      std::string params = kit::AsciiLower(item.substr(semi + 1));
      std::string_view rest = kit::TrimSpace(params);
      if (kit::HasPrefix(rest, "q=")) {
        std::string_view q = kit::TrimSpace(rest.substr(2));
        // Only zero or not zero matters, so the number is not parsed: "0" and "0.000" consist of
        // nothing but zeros and dots, "0.5" does not. An empty value counts as accepted.
        zero = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    // The first item that names the coding decides, whatever follows it.
    if (kit::AsciiLower(name) == coding) return !zero;
    if (name == "*" && !zero) star = true;
  }
  return star;
}

}  // namespace

std::string PickEncoding(std::string_view accept_encoding, bool has_br, bool has_gzip) {
  // The order here is the preference, not the client's weights: "gzip;q=1, br;q=0.1" still gives
  // br when both files exist.
  if (has_br && Accepts(accept_encoding, "br")) return "br";
  if (has_gzip && Accepts(accept_encoding, "gzip")) return "gzip";
  return "";
}

namespace {

// The raw query without its "token" pairs, in the order sent.
std::string QueryWithoutToken(std::string_view query) {
  std::string kept;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::string_view key = pair.substr(0, pair.find('='));
    // Empty pairs go too, so "a=1&token=x&&b=2" becomes "a=1&b=2".
    if (key == "token" || pair.empty()) continue;
    if (!kept.empty()) kept += '&';
    kept.append(pair);
  }
  return kept;
}

}  // namespace

void serveIndex(httpx::Exchange& ex, const FS& fs, const std::string& token) {
  auto page = fs.ReadFile("index.html");
  if (!page) {
    kit::Error err("open index.html: file does not exist");
    kit::Log("read web ui index.html: {}", err);
    ex.Abort();
    ex.JSONError(httpapi::kFailed.For(err), err.message());
    return;
  }
  // The cookie goes only to a load that proves it knows the token, so one
  // GET of the page tells another local process nothing. The redirect drops
  // the token from the address bar and the history.
  if (auto given = ex.req.Query("token"); given && !token.empty() && middleware::ConstantTimeEqual(*given, token)) {
    ex.AddHeader("Set-Cookie", "halvora_local=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    // One leading slash: "//host" or "/\\host" would name another site.
    std::string_view path = ex.req.raw_path;
    size_t start = path.find_first_not_of("/\\");
    // "//host/x" becomes "/host/x", and a path of slashes alone becomes "/".
    std::string loc = "/";
    if (start != std::string_view::npos) loc.append(path.substr(start));
    // Other parameters survive: "token=x&tab=2" leads to "?tab=2". As the new address has no
    // token, the next load goes past this branch and gets the page.
    std::string rest = QueryWithoutToken(ex.req.query);
    if (!rest.empty()) loc += "?" + rest;
    // This answer carries the token in its cookie, so no cache may keep it.
    ex.SetHeader("Cache-Control", "no-store");
    ex.Redirect(httpx::Code::kFound, loc);
    return;
  }
  // The page names the hashed assets of this build: a cached copy would
  // outlive an update.
  ex.SetHeader("Cache-Control", "no-cache");
  ex.SetHeader("Content-Security-Policy", kIndexSecurityPolicy);
  ex.Data(httpx::Code::kOk, "text/html; charset=utf-8", *page);
}

kit::Result<httpx::HandlerFunc> SPA(std::shared_ptr<const FS> fs, httpx::HandlerFunc not_found, std::string token) {
  // These checks run once at set-up; the handler below relies on them and uses both without
  // testing again.
  if (!fs) return kit::Fail("web ui filesystem is required");
  if (!not_found) return kit::Fail("api not found handler is required");
  if (!fs->ReadFile("index.html")) {
    kit::Error cause("open index.html: file does not exist");
    kit::Log("web ui index.html: {}", cause);
    return kit::Fail(kit::Wrap(cause, "web ui index.html"));
  }
  // The handler holds its own share of the files, so the views it reads stay valid for as long as
  // it exists.
  return [fs, not_found, token](httpx::Exchange& ex) {
    const std::string& path = ex.req.path;
    // Comes first, so an unknown API address gets the API's own answer and not the page. "/apix"
    // is not caught by it.
    if (path == "/api" || kit::HasPrefix(path, "/api/")) {
      not_found(ex);
      return;
    }
    // The stored names have no leading slash, so it is cut off here. The trailing slash is tested
    // on path, since the cleaned name may no longer show it.
    std::string name = kit::CleanPath("/" + path).substr(1);
    if (name.empty() || kit::HasSuffix(path, "/")) {
      serveIndex(ex, *fs, token);
      return;
    }
    if (fs->IsDir(name)) {
      serveIndex(ex, *fs, token);
      return;
    }
    auto data = fs->ReadFile(name);
    if (!data) {
      // A dot in the last part means a file was wanted: a missing "/app.js" is an error, while
      // "/settings/users" is taken as a route inside the app and gets the page.
      if (kit::BaseName(name).find('.') != std::string::npos) {
        not_found(ex);
      } else {
        serveIndex(ex, *fs, token);
      }
      return;
    }
    if (kit::HasSuffix(path, "/index.html")) {
      // Relative to the request, so "/docs/index.html" leads to "/docs/". The query goes along,
      // which lets a token in it still reach serveIndex.
      std::string loc = "./";
      if (!ex.req.query.empty()) loc += "?" + ex.req.query;
      ex.Redirect(httpx::Code::kMovedPermanently, loc);
      return;
    }
    if (kit::HasPrefix(name, "assets/")) {
      // Hashed names: a new build has new names, so a copy never goes stale.
      ex.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
      auto br = fs->ReadFile(name + ".br");
      auto gz = fs->ReadFile(name + ".gz");
      if (br || gz) {
        // Set even if the plain file is sent in the end: a shared cache must not hand one client's
        // encoding to another that cannot read it.
        ex.SetHeader("Vary", "Accept-Encoding");
        std::string enc = PickEncoding(ex.req.HeaderValue("Accept-Encoding").value_or(""), br.has_value(), gz.has_value());
        if (!enc.empty()) {
          std::string ctype = TypeByExtension(name);
          ex.SetHeader("Content-Encoding", enc);
          // PickEncoding names only a coding whose file was found, so the one read here has a
          // value.
          std::string_view body = enc == "br" ? *br : *gz;
          // The type comes from the plain name and the plain data, as compressed bytes would be
          // taken for an unknown binary. A HEAD request gets the same headers without the body.
          ex.Data(httpx::Code::kOk, ctype.empty() ? Sniff(*data) : ctype,
                  ex.req.method == "HEAD" ? std::string_view() : body);
          return;
        }
      }
    }
    // Reached by files outside assets/, and by assets with no compressed copy that the client
    // accepts.
    ServeContent(ex, name, *data);
  };
}

}  // namespace internal::webui
