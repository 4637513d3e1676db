/*
 * Writes the JSON answers of the API and picks the status of an error. Both fail overloads log the
 * error, then let failMachineState answer if the error holds a state of the machine, and only then
 * ask the family's StatusMap. StatusMap::For makes the same check through StateOf, so a caller
 * that uses the map alone gets the same status.
 */
#include "internal/httpapi/reply.h"

#include "kit/log.h"
#include "kit/version.h"

namespace internal::httpapi {

void ok(httpx::Exchange& ex) { ex.JSON(httpx::Code::kOk, "{\"ok\":true}"); }
void reply(httpx::Exchange& ex, const kit::OrderedJSON& v) { ex.JSON(httpx::Code::kOk, kit::Dump(v)); }
void reply(httpx::Exchange& ex, const kit::JSON& v) { ex.JSON(httpx::Code::kOk, kit::Dump(v)); }

namespace {

// The states of the machine, each with its status and text.
struct MachineState {
  kit::ErrorKind kind;
  httpx::Code status;
  const char* text;
};
// The order is a priority: an error that holds two of these kinds takes the earlier row.
constexpr MachineState kMachineStates[] = {
    {kit::ErrorKind::kDiskFull, kDiskFullStatus, kDiskFullText},
    {kit::ErrorKind::kStoreBusy, kStoreBusyStatus, kStoreBusyText},
    {kit::ErrorKind::kStoreGone, kStoreGoneStatus, kStoreGoneText},
};

const MachineState* StateOf(const kit::Error& err) {
  for (const MachineState& m : kMachineStates) {
    // HasKind also finds a kind under a wrap, so an invalid error caused by a full disk still
    // counts as a full disk.
    if (err.HasKind(m.kind)) return &m;
  }
  return nullptr;
}

}  // namespace

httpx::Code StatusMap::For(const kit::Error& err) const {
  if (const MachineState* m = StateOf(err)) return m->status;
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
    case kit::ErrorKind::kStoreBusy:
    case kit::ErrorKind::kStoreGone:
    case kit::ErrorKind::kUnspecified:
      // With every kind listed and no default, a compiler that checks enum switches can point out
      // a kind added later.
      break;
  }
  return otherwise;
}

namespace {

// The user's text for a state of the machine; the log keeps the technical
// one.
bool failMachineState(httpx::Exchange& ex, const kit::Error& err) {
  const MachineState* m = StateOf(err);
  if (m == nullptr) return false;
  ex.JSONError(m->status, m->text);
  return true;
}

}  // namespace

void fail(httpx::Exchange& ex, const kit::Error& err, const StatusMap& statuses) {
  kit::Log("{} {}: {}", ex.req.method, ex.req.path, err);
  if (failMachineState(ex, err)) return;
  // With the default map, Conflict("exists") is answered as 409 with the text "exists".
  ex.JSONError(statuses.For(err), err.message());
}

void fail(httpx::Exchange& ex, const kit::Error& err, const StatusMap& statuses, PublicText public_text) {
  kit::Log("{} {}: {}", ex.req.method, ex.req.path, err);
  if (failMachineState(ex, err)) return;
  ex.JSONError(statuses.For(err), public_text(err));
}

void failSave(httpx::Exchange& ex, const kit::Error& err, const StatusMap& statuses,
              const std::function<kit::Result<kit::OrderedJSON>()>& current) {
  if (!kit::Is(err, kit::ErrStaleVersion)) return fail(ex, err, statuses);
  auto now = current();
  // When the record cannot be read, the error of that read is logged and answered in place of the
  // stale version.
  if (!now) return fail(ex, now.error(), statuses);
  // This path does not go through fail, so it writes the log line itself.
  kit::Log("{} {}: {}", ex.req.method, ex.req.path, err);
  kit::OrderedJSON body = kit::OrderedJSON::object();
  body["error"] = err.message();
  body["current"] = std::move(*now);
  ex.JSON(statuses.For(err), kit::Dump(body));
}

}  // namespace internal::httpapi
