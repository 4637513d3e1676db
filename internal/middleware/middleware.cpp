#include "internal/middleware/middleware.h"

#include <charconv>
#include <chrono>
#include <string>

#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace internal::middleware {
namespace {

// A request's time, formatted only when its log line is written: the log's
// limit holds back nearly every line of a route that is called again and
// again (the health check), and those are not formatted at all.
struct Took {
  std::chrono::nanoseconds d;
};

}  // namespace
}  // namespace internal::middleware

template <>
struct fmt::formatter<internal::middleware::Took> : fmt::formatter<std::string_view> {
  auto format(const internal::middleware::Took& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kit::FormatDuration(t.d), ctx);
  }
};

namespace internal::middleware {

httpx::HandlerFunc Recovery() {
  return [](httpx::Exchange& ex) {
    try {
      ex.Next();
    } catch (const std::exception& e) {
      kit::Log("panic: {}", e.what());
      ex.Abort();
      if (!ex.streamed() && !ex.hijacked()) {
        ex.JSON(httpx::Code::kInternalServerError, "{\"error\":\"Internal Server Error\"}");
      }
    } catch (...) {
      kit::Log("panic: unknown exception");
      ex.Abort();
      if (!ex.streamed() && !ex.hijacked()) {
        ex.JSON(httpx::Code::kInternalServerError, "{\"error\":\"Internal Server Error\"}");
      }
    }
  };
}

httpx::HandlerFunc RequestLogger() {
  return [](httpx::Exchange& ex) {
    auto start = std::chrono::steady_clock::now();
    ex.Next();
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // Each request is a source of its own (method and path), so that a
    // request repeated many times is limited without hiding the others.
    std::string source = ex.req.method;
    source.append(" ").append(ex.req.path);
    kit::LogFrom(source, "{} {} {} {}", ex.req.method, ex.req.path, httpx::Number(ex.status()), Took{elapsed});
  };
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Keep the compiler from ending the loop early.
  volatile unsigned char result = diff;
  return result == 0;
}

bool localAPITokenAccepted(const httpx::Request& req, const std::string& token) {
  if (auto cookie = req.Cookie("halvora_local"); cookie && ConstantTimeEqual(*cookie, token)) return true;
  auto auth = req.HeaderValue("Authorization");
  if (!auth || auth->size() < 7 || auth->substr(0, 7) != "Bearer ") return false;
  return ConstantTimeEqual(kit::TrimSpace(auth->substr(7)), token);
}

httpx::HandlerFunc LocalAPIToken(std::string token) {
  return [token = std::move(token)](httpx::Exchange& ex) {
    if (localAPITokenAccepted(ex.req, token)) return;
    ex.AbortWithJSON(httpx::Code::kUnauthorized, "{\"error\":\"unauthorized\"}");
  };
}

namespace {

// host is one of the loopback names (in any case) with ":port". Compared in
// place: this runs on every request.
bool OwnAuthority(std::string_view host, uint16_t port) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  const std::string_view p(digits, static_cast<size_t>(end - digits));
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host.size() == name.size() + 1 + p.size() && kit::AsciiEqualFold(host.substr(0, name.size()), name) &&
        host[name.size()] == ':' && host.substr(name.size() + 1) == p) {
      return true;
    }
  }
  return false;
}

}  // namespace

httpx::Engine::GuardFunc HostGuard(std::function<uint16_t()> port) {
  return [port = std::move(port)](httpx::Exchange& ex) {
    // Two Host headers leave open which one a check and a proxy read.
    int hosts = 0;
    for (const auto& h : ex.req.headers) hosts += kit::AsciiEqualFold(h.name, "Host") ? 1 : 0;
    if (hosts > 1) {
      ex.JSON(httpx::Code::kBadRequest, "{\"error\":\"too many Host headers\"}");
      return false;
    }
    auto host = ex.req.HeaderValue("Host");
    if (host && OwnAuthority(*host, port())) return true;
    ex.JSON(httpx::Code::kForbidden, "{\"error\":\"forbidden host\"}");
    return false;
  };
}

httpx::Engine::GuardFunc OriginGuard(std::function<uint16_t()> port) {
  return [port = std::move(port)](httpx::Exchange& ex) {
    auto origin = ex.req.HeaderValue("Origin");
    if (!origin) return true;
    const auto& m = ex.req.method;
    bool api = ex.req.path == "/api" || kit::HasPrefix(ex.req.path, "/api/");
    bool changes = m != "GET" && m != "HEAD";
    bool upgrade = ex.req.HeaderValue("Upgrade").has_value();
    if (!upgrade && !(api && changes)) return true;
    std::string_view o = *origin;
    for (std::string_view scheme : {"http://"}) {
      if (kit::HasPrefix(o, scheme) && OwnAuthority(o.substr(scheme.size()), port())) return true;
    }
    ex.JSON(httpx::Code::kForbidden, "{\"error\":\"forbidden origin\"}");
    return false;
  };
}

}  // namespace internal::middleware
