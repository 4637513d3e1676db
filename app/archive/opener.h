// Opening and revealing library entries on the desktop, each noted as the
// entry's last access. A facet of the service, cheap to make.
//
// Thread safety: every method may be called from any thread at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/archive/service.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::archive {

class Opener : Facet {
 public:
  explicit Opener(const std::shared_ptr<Service>& service) : Facet(service) {}

  kit::Result<ArchiveEntry> Open(const kit::Context& ctx, std::string_view id);
  kit::Result<ArchiveEntry> Reveal(const kit::Context& ctx, std::string_view id);

 private:
  kit::Result<ArchiveEntry> launchAndTouch(const kit::Context& ctx, std::string_view id, const PathFunc& fn,
                                           std::string_view action);
};

}  // namespace app::archive
