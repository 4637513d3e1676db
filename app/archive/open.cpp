// Opening and revealing entries on the desktop.
#include "app/archive/opener.h"

#include "app/archive/paths.h"
#include "kit/log.h"
#include "kit/logwrap.h"
#include "kit/timefmt.h"

namespace app::archive {

// Runs fn on the entry's resolved path and stamps the access time only afterwards, so a failed
// launch leaves the stored time as it was.
kit::Result<ArchiveEntry> Opener::launchAndTouch(const kit::Context& ctx, std::string_view id, const PathFunc& fn,
                                                 std::string_view action) {
  auto r = core_->resolveLocalPath(ctx, id, true);
  if (!r) return kit::Fail(r.error());
  if (auto s = fn(r->first); !s) return kit::Fail(kit::LogWrap(s.error(), "{} archive path {}", action, r->first));
  kit::Time now = core_->clock->Now().UTC();
  // fn has already succeeded by now, so an error from here does not mean that the desktop did
  // nothing.
  if (auto s = repo_->TouchEntry(ctx, r->second.ID, now); !s) {
    return kit::Fail(kit::LogWrap(s.error(), "touch archive entry {}", r->second.ID));
  }
  // The entry was read before the stamp, so the same instant is set on it for the caller.
  r->second.AccessedAt = now;
  return r->second;
}

kit::Result<ArchiveEntry> Opener::Open(const kit::Context& ctx, std::string_view id) {
  return launchAndTouch(ctx, id, core_->open_path, "open");
}

kit::Result<ArchiveEntry> Opener::Reveal(const kit::Context& ctx, std::string_view id) {
  return launchAndTouch(ctx, id, core_->reveal_path, "reveal");
}

}  // namespace app::archive
