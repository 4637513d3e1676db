/*
 * Reports the refused items of a list answer twice, as a log line each and as an entry under
 * "refused", with one template serving both JSON types.
 */
#include "internal/httpapi/listing.h"

#include "kit/log.h"

namespace internal::httpapi {

kit::OrderedJSON RefusalJSON(const kit::Refusal& r) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["path"] = r.path;
  j["error"] = r.error.message();
  return j;
}

namespace {

template <typename J>
void addRefused(const httpx::Request& req, J& answer, const std::vector<kit::Refusal>& refused) {
  if (refused.empty()) return;
  J list = J::array();
  for (const auto& r : refused) {
    kit::Log("{} {}: refused {}: {}", req.method, req.path, r.path, r.error);
    // RefusalJSON builds ordered JSON; the conversion to J lets the same entry go into either kind
    // of answer.
    list.push_back(J(RefusalJSON(r)));
  }
  answer["refused"] = std::move(list);
}

}  // namespace

void AddRefused(const httpx::Request& req, kit::JSON& answer, const std::vector<kit::Refusal>& refused) {
  addRefused(req, answer, refused);
}

void AddRefused(const httpx::Request& req, kit::OrderedJSON& answer, const std::vector<kit::Refusal>& refused) {
  addRefused(req, answer, refused);
}

}  // namespace internal::httpapi
