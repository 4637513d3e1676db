// The change hub of the features' live sockets.
#include "kit/changehub.h"

#include "kit/json.h"
#include "kit/log.h"

namespace kit {

std::string_view Change::ID(std::string_view key) const {
  for (const auto& [k, id] : IDs) {
    if (k == key) return id;
  }
  return {};
}

std::string ChangeJSON(const Change& c) {
  OrderedJSON j;
  j["type"] = c.Type;
  for (const auto& [key, id] : c.IDs) j[std::string(key)] = id;
  return Dump(j);
}

ChangeHub::ChangeHub(std::string_view label, std::vector<std::string_view> id_keys)
    : keys_(std::move(id_keys)), hub_([label](const Change& c) {
        std::string ids;
        for (const auto& [key, id] : c.IDs) ids += " " + id;
        // Keyed by the label, so that one feature's drops never hide another's.
        LogFrom(label, "{} live drop: {}{}", label, c.Type, ids);
      }) {}

void ChangeHub::publish(std::string_view type, std::span<const std::string_view> ids) {
  Change c{std::string(type), {}};
  c.IDs.reserve(keys_.size());
  for (size_t i = 0; i < keys_.size(); ++i) c.IDs.emplace_back(keys_[i], i < ids.size() ? std::string(ids[i]) : "");
  hub_.Publish(c);
}

}  // namespace kit
