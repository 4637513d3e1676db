// The middleware of every request: panic recovery, the request log, the
// local API token guard, and the host and origin checks that keep other web
// pages from reaching the loopback server. All are stateless apart from the
// values captured when they are built, and run on many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/httpx/engine.h"

namespace internal::middleware {

// Catches an exception thrown anywhere later in the chain: logs
// "panic: <what>" and answers 500 {"error":"Internal Server Error"}.
httpx::HandlerFunc Recovery();
// Logs "<method> <path> <status> <duration>" after the chain returns.
httpx::HandlerFunc RequestLogger();
// Admits a request that carries the token in the "halvora_local" cookie or
// as "Bearer <token>"; otherwise 401 {"error":"unauthorized"}.
httpx::HandlerFunc LocalAPIToken(std::string token);
bool localAPITokenAccepted(const httpx::Request& req, const std::string& token);
// Equal lengths and bytes, in time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Refuses (403 {"error":"forbidden host"}) a request whose Host is not
// 127.0.0.1, localhost or [::1] with the server's port.
httpx::Engine::GuardFunc HostGuard(std::function<uint16_t()> port);
// Refuses (403 {"error":"forbidden origin"}) a WebSocket handshake or a
// state-changing /api request whose Origin is not the server's own.
httpx::Engine::GuardFunc OriginGuard(std::function<uint16_t()> port);

}  // namespace internal::middleware
