// The live change hub of a feature (the file library, notebooks, plans,
// kanban boards): a kit::Hub of change records, each a type and the ids it
// names under the feature's JSON keys. A record that a full queue refuses
// is logged as "<label> live drop: <type> <id>...". Safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/hub.h"

namespace kit {

// One change: its type ("created", "updated", ...) and its ids, each under
// its JSON key, in the hub's key order. The keys are the hub's static text.
struct Change {
  std::string Type;
  std::vector<std::pair<std::string_view, std::string>> IDs;

  // The id under key; "" when the change names none.
  std::string_view ID(std::string_view key) const;
};

// {"type":...,"<key>":...,...}, compact, every key present in order.
std::string ChangeJSON(const Change& c);

using ChangeQueue = HubQueue<Change>;

class ChangeHub {
 public:
  using Cancel = Hub<Change>::Cancel;

  // label starts the drop line; id_keys are the JSON keys of the ids that
  // Publish takes, in order. Both name static text (string literals).
  ChangeHub(std::string_view label, std::vector<std::string_view> id_keys);
  ChangeHub(const ChangeHub&) = delete;
  ChangeHub& operator=(const ChangeHub&) = delete;

  std::pair<std::shared_ptr<ChangeQueue>, Cancel> Subscribe() { return hub_.Subscribe(); }
  // One id for each of the hub's keys, in their order.
  template <class... IDs>
  void Publish(std::string_view type, const IDs&... ids) {
    const std::array<std::string_view, sizeof...(IDs)> given{std::string_view(ids)...};
    publish(type, given);
  }
  size_t Subscribers() const { return hub_.Subscribers(); }

 private:
  void publish(std::string_view type, std::span<const std::string_view> ids);

  const std::vector<std::string_view> keys_;
  Hub<Change> hub_;
};

}  // namespace kit
