#include "harness/tool/descriptions.h"

#include <vector>

#include "kit/embed.h"
#include "kit/flat.h"
#include "kit/log.h"
#include "kit/text.h"

namespace harness::tool {
namespace embedded {
const std::vector<kit::EmbeddedFile>& EmbeddedFiles();
}  // namespace embedded

namespace {

using DescriptionMap = std::map<std::string, std::string, std::less<>>;

// Read from the flat records that the build wrote from the document, so
// that a start parses no text for them.
DescriptionMap load() {
  kit::FlatReader in(kit::FindEmbedded(embedded::EmbeddedFiles(), "descriptions.flat"));
  DescriptionMap out;
  for (size_t n = in.Count(); n > 0 && in.Ok(); --n) {
    std::string name = in.Str();
    std::string text = in.Str();
    out.emplace(std::move(name), std::string(kit::TrimSpace(text)));
  }
  // The records are part of the build and checked by the tests; damaged
  // ones mean a broken program.
  if (!in.Done()) kit::Fatal("read tool descriptions: damaged records");
  return out;
}

}  // namespace

std::string_view InitialDescriptionsJSON() {
  return kit::FindEmbedded(embedded::EmbeddedFiles(), "descriptions.json", "{}");
}

const DescriptionMap& InitialDescriptions() {
  static const DescriptionMap descriptions = load();
  return descriptions;
}

std::string_view InitialDescription(std::string_view name) {
  const DescriptionMap& m = InitialDescriptions();
  auto it = m.find(name);
  if (it == m.end()) return {};
  return it->second;
}

}  // namespace harness::tool
