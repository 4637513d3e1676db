// The skill routes: list, read, create, change and delete skills, and import
// or replace a skill from an uploaded zip package.
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"

namespace harness::skill {
class Service;
}

namespace harness::handler {

class Skills {
 public:
  explicit Skills(std::shared_ptr<skill::Service> skills) : skills_(std::move(skills)) {}

  void ListSkills(internal::httpx::Exchange& ex);       // GET /skills
  void CreateSkill(internal::httpx::Exchange& ex);      // POST /skills
  void ImportSkill(internal::httpx::Exchange& ex);      // POST /skills/import
  void GetSkill(internal::httpx::Exchange& ex);         // GET /skills/:id
  void UpdateSkill(internal::httpx::Exchange& ex);      // PUT /skills/:id
  void ReplaceSkillZip(internal::httpx::Exchange& ex);  // POST /skills/:id/import
  void DeleteSkill(internal::httpx::Exchange& ex);      // DELETE /skills/:id

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<Skills> h);

 private:
  // The shared steps of ImportSkill and ReplaceSkillZip.
  void importSkillZip(internal::httpx::Exchange& ex, std::string_view id);

  const std::shared_ptr<skill::Service> skills_;
};

}  // namespace harness::handler
