// The helpers every workspace route uses: the query limit and the time
// text of replies.
#include "app/handler/http.h"

#include "kit/strconv.h"
#include "kit/text.h"

namespace app::handler {

kit::Result<int> queryLimit(const internal::httpx::Request& req, int fallback) {
  std::string raw(kit::TrimSpace(req.Query("limit").value_or("")));
  if (raw.empty()) return fallback;
  auto n = kit::Atoi(raw);
  if (!n) return kit::Fail(kit::Error(kit::ErrorKind::kInvalid, "limit: " + n.error().message(), {n.error()}));
  if (*n <= 0) return kit::Fail(kit::Error::Invalid("limit must be > 0"));
  if (*n > 100) return kit::Fail(kit::Error::Invalid("limit must be <= 100"));
  return int(*n);
}

std::string formatTime(const kit::Time& t) { return kit::FormatStored(t); }

std::string formatOptionalTime(const kit::Time& t) { return t.IsZero() ? std::string() : kit::FormatStored(t); }

}  // namespace app::handler
