// The preset and release readers over any bytes: the seed catalogue's
// document and its flat records, the cloud presets, the agent-call reply and the release check.
// Whatever the bytes, nothing crashes, and a list the presets reply names
// is read whole or not at all.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/bootstrap/catalog.h"
#include "internal/shopauth/wire.h"
#include "kit/log.h"

namespace sa = internal::shopauth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kit::SetLogSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  fuzz::Input in(data, size);
  std::string_view body = in.Rest();
  if (auto c = internal::bootstrap::ParseCatalog(body)) {
    for (const auto& a : c->agents) (void)a.name.size();
  }
  // Flat records never hold more rows than they have bytes.
  if (auto c = internal::bootstrap::ReadFlatCatalog(body)) {
    if (c->agents.size() + c->tools.size() + c->rules.size() > body.size()) std::abort();
  }
  if (auto p = sa::ReadClientPresets(body)) {
    if (p->Agents) {
      for (const auto& a : *p->Agents) {
        if (a.ToolNames && a.ToolNames->size() > body.size()) std::abort();
      }
    }
  }
  (void)sa::ReadAgentCallOK(body);
  if (auto r = sa::ReadAppReleaseCheck(body)) {
    if (r->Data.FileSize && *r->Data.FileSize < 0 && body.find('-') == std::string_view::npos) std::abort();
  }
  return 0;
}
