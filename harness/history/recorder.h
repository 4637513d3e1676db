// Recorder is the emitter in front of the event bus: it stores what each
// event of an agent instance says (through Service::Record) and then hands
// the same event, with its time filled in, to the inner emitter. Emit is
// safe from any thread; events of one thread reach the inner emitter in the
// order they were emitted, each after its own write.
#pragma once

#include <memory>

#include "harness/core/event.h"
#include "harness/history/service.h"
#include "kit/error.h"

namespace harness::history {

class Recorder : public core::Emitter {
 public:
  // Fails with "history service is required" or "inner emitter is required".
  static kit::Result<std::shared_ptr<Recorder>> New(std::shared_ptr<Service> svc,
                                                    std::shared_ptr<core::Emitter> inner);

  // Stores the event, logging a failure, and forwards it in any case.
  void Emit(core::Event ev) override;

  Recorder(std::shared_ptr<Service> svc, std::shared_ptr<core::Emitter> inner)
      : svc_(std::move(svc)), inner_(std::move(inner)) {}

 private:
  std::shared_ptr<Service> svc_;
  std::shared_ptr<core::Emitter> inner_;
};

// The recorder over svc that forwards to inner (the event bus).
inline kit::Result<std::shared_ptr<Recorder>> NewRecorder(std::shared_ptr<Service> svc,
                                                          std::shared_ptr<core::Emitter> inner) {
  return Recorder::New(std::move(svc), std::move(inner));
}

}  // namespace harness::history
