#include "harness/tool/descriptions.h"

#include <vector>

#include "kit/embed.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"

namespace harness::tool {
namespace embedded {
const std::vector<kit::EmbeddedFile>& EmbeddedFiles();
}  // namespace embedded

namespace {

using DescriptionMap = std::map<std::string, std::string, std::less<>>;

DescriptionMap load() {
  kit::Result<kit::JSON> doc = kit::ParseJSON(InitialDescriptionsJSON());
  // The file is part of the build and checked by the tests; a broken one
  // means a broken program.
  if (!doc) kit::Fatal("parse tool descriptions: {}", doc.error().message());
  if (!doc->is_object()) kit::Fatal("parse tool descriptions: not an object");
  DescriptionMap out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it.value().is_string()) kit::Fatal("parse tool descriptions: {} is not a string", it.key());
    out.emplace(it.key(), std::string(kit::TrimSpace(it.value().get<std::string>())));
  }
  return out;
}

}  // namespace

std::string_view InitialDescriptionsJSON() {
  for (const kit::EmbeddedFile& f : embedded::EmbeddedFiles()) {
    if (f.path == "descriptions.json") return f.data;
  }
  return "{}";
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
