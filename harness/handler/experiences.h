// The experience routes: list, create, read, change and delete.
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <memory>
#include <utility>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"

namespace harness::experience {
class Service;
}

namespace harness::handler {

class Experiences {
 public:
  explicit Experiences(std::shared_ptr<experience::Service> experiences) : experiences_(std::move(experiences)) {}

  void ListExperiences(internal::httpx::Exchange& ex);   // GET /experiences
  void CreateExperience(internal::httpx::Exchange& ex);  // POST /experiences
  void GetExperience(internal::httpx::Exchange& ex);     // GET /experiences/:id
  void UpdateExperience(internal::httpx::Exchange& ex);  // PUT /experiences/:id
  void DeleteExperience(internal::httpx::Exchange& ex);  // DELETE /experiences/:id

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<Experiences> h);

 private:
  const std::shared_ptr<experience::Service> experiences_;
};

}  // namespace harness::handler
