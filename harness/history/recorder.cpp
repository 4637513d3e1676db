/*
 * Tries to store each event through the service before passing it to the inner emitter; a failed
 * write is logged and the event still goes on.
 */
#include "harness/history/recorder.h"

#include "kit/log.h"

namespace harness::history {

kit::Result<std::shared_ptr<Recorder>> Recorder::New(std::shared_ptr<Service> svc,
                                                     std::shared_ptr<core::Emitter> inner) {
  if (!svc) return kit::Fail("history service is required");
  if (!inner) return kit::Fail("inner emitter is required");
  return std::make_shared<Recorder>(std::move(svc), std::move(inner));
}

void Recorder::Emit(core::Event ev) {
  // Filled before the write, so the record and the forwarded event carry the same time.
  if (ev.Time.IsZero()) ev.Time = svc_->Clock().Now();
  if (auto st = svc_->Record(kit::Context::Background(), ev); !st) {
    kit::Log("record history event {} {}: {}", ev.Type, ev.InstanceID, st.error());
  }
  inner_->Emit(std::move(ev));
}

}  // namespace harness::history
