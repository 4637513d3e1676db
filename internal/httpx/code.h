// The status of an HTTP answer as a typed value, so that a handler names
// the status it means (Code::kNotFound) and a bare number cannot slip into
// an answer by accident. The number leaves the type only at the wire edges:
// the server writing a status line, and a peer's status relayed as it came.
// Constants and pure functions; safe from any thread.
#pragma once

namespace internal::httpx {

enum class Code : int {
  kSwitchingProtocols = 101,
  kOk = 200,
  kCreated = 201,
  kAccepted = 202,
  kNoContent = 204,
  kPartialContent = 206,
  kMovedPermanently = 301,
  kFound = 302,
  kNotModified = 304,
  kTemporaryRedirect = 307,
  kPermanentRedirect = 308,
  kBadRequest = 400,
  kUnauthorized = 401,
  kForbidden = 403,
  kNotFound = 404,
  kMethodNotAllowed = 405,
  kConflict = 409,
  kPreconditionFailed = 412,
  kPayloadTooLarge = 413,
  kURITooLong = 414,
  kRangeNotSatisfiable = 416,
  kTooManyRequests = 429,
  kRequestHeaderFieldsTooLarge = 431,
  kInternalServerError = 500,
  kBadGateway = 502,
  kServiceUnavailable = 503,
  kInsufficientStorage = 507,
};

// The number of the status line.
constexpr int Number(Code code) { return static_cast<int>(code); }

// A status number from outside (a peer's answer that a route relays as it
// is), which need not be one of the named values.
constexpr Code CodeFromNumber(int number) { return static_cast<Code>(number); }

}  // namespace internal::httpx
