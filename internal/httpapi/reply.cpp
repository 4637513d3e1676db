#include "internal/httpapi/reply.h"

#include "kit/log.h"
#include "kit/version.h"

namespace internal::httpapi {

void ok(httpx::Exchange& ex) { ex.JSON(httpx::Code::kOk, "{\"ok\":true}"); }
void reply(httpx::Exchange& ex, const kit::OrderedJSON& v) { ex.JSON(httpx::Code::kOk, kit::Dump(v)); }
void reply(httpx::Exchange& ex, const kit::JSON& v) { ex.JSON(httpx::Code::kOk, kit::Dump(v)); }

httpx::Code StatusMap::For(const kit::Error& err) const {
  if (err.HasKind(kit::ErrorKind::kDiskFull)) return kDiskFullStatus;
  switch (err.kind()) {
    case kit::ErrorKind::kNotFound:
      return not_found;
    case kit::ErrorKind::kConflict:
      return conflict;
    case kit::ErrorKind::kInvalid:
      return invalid;
    case kit::ErrorKind::kUnavailable:
      return unavailable;
    case kit::ErrorKind::kForbidden:
      return forbidden;
    case kit::ErrorKind::kInternal:
      return internal;
    case kit::ErrorKind::kDiskFull:  // answered above
    case kit::ErrorKind::kUnspecified:
      break;
  }
  return otherwise;
}

namespace {

// The user's text for a full disk; the log keeps the technical one.
bool failDiskFull(httpx::Exchange& ex, const kit::Error& err) {
  if (!err.HasKind(kit::ErrorKind::kDiskFull)) return false;
  ex.JSONError(kDiskFullStatus, kDiskFullText);
  return true;
}

}  // namespace

void fail(httpx::Exchange& ex, const kit::Error& err, const StatusMap& statuses) {
  kit::Log("{} {}: {}", ex.req.method, ex.req.path, err);
  if (failDiskFull(ex, err)) return;
  ex.JSONError(statuses.For(err), err.message());
}

void fail(httpx::Exchange& ex, const kit::Error& err, const StatusMap& statuses, PublicText public_text) {
  kit::Log("{} {}: {}", ex.req.method, ex.req.path, err);
  if (failDiskFull(ex, err)) return;
  ex.JSONError(statuses.For(err), public_text(err));
}

void failSave(httpx::Exchange& ex, const kit::Error& err, const StatusMap& statuses,
              const std::function<kit::Result<kit::OrderedJSON>()>& current) {
  if (!kit::Is(err, kit::ErrStaleVersion)) return fail(ex, err, statuses);
  auto now = current();
  if (!now) return fail(ex, now.error(), statuses);
  kit::Log("{} {}: {}", ex.req.method, ex.req.path, err);
  kit::OrderedJSON body = kit::OrderedJSON::object();
  body["error"] = err.message();
  body["current"] = std::move(*now);
  ex.JSON(statuses.For(err), kit::Dump(body));
}

}  // namespace internal::httpapi
