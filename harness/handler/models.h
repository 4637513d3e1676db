// The model settings and custom model routes. A new model makes built-in
// specialist profiles possible; the routes create them through a function.
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::settings {
class Service;
}

namespace harness::handler {

class Models {
 public:
  // Creates the built-in specialist profiles that a new model makes possible.
  using EnsureSpecialists = std::function<kit::Status(const kit::Context&)>;

  Models(std::shared_ptr<settings::Service> settings, EnsureSpecialists ensure_specialists)
      : settings_(std::move(settings)), ensure_specialists_(std::move(ensure_specialists)) {}

  void GetSettings(internal::httpx::Exchange& ex);   // GET /settings
  void SaveSettings(internal::httpx::Exchange& ex);  // PUT /settings
  void ListModels(internal::httpx::Exchange& ex);    // GET /models
  void CreateModel(internal::httpx::Exchange& ex);   // POST /models
  void UpdateModel(internal::httpx::Exchange& ex);   // PUT /models/:id
  void DeleteModel(internal::httpx::Exchange& ex);   // DELETE /models/:id
  // POST /models/test: one short call to the model a form describes, so
  // that a user learns before saving whether address, key and name work.
  void TestModel(internal::httpx::Exchange& ex);

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<Models> h);

 private:
  const std::shared_ptr<settings::Service> settings_;
  const EnsureSpecialists ensure_specialists_;
};

}  // namespace harness::handler
