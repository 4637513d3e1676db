// The live change sockets: each forwards the change records of one
// feature's hub to one client, one compact JSON text frame per change.
#include "app/archive/service.h"
#include "app/handler/features.h"
#include "app/kanban/service.h"
#include "app/note/service.h"
#include "app/plan/service.h"
#include "internal/httpapi/live.h"
#include "kit/changehub.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

// The route of one hub. It subscribes before the handshake answer goes out,
// so that a client sees every change made after its upgrade completed; the
// subscription is cancelled exactly once on every way out.
template <class Service>
internal::httpx::HandlerFunc liveRoute(std::shared_ptr<Service> service, std::string_view label) {
  return [service = std::move(service), label](Exchange& ex) {
    auto [queue, cancel] = service->Subscribe();
    internal::httpapi::ServeLive(ex, label, std::move(queue), std::move(cancel),
                                 [](const kit::Change& c) { return kit::ChangeJSON(c); });
  };
}

}  // namespace

internal::httpx::HandlerFunc ArchiveLive(std::shared_ptr<archive::Service> archive) {
  return liveRoute(std::move(archive), "archive");
}

internal::httpx::HandlerFunc NotebookLive(std::shared_ptr<note::Service> notes) {
  return liveRoute(std::move(notes), "notebook");
}

internal::httpx::HandlerFunc PlanLive(std::shared_ptr<plan::Service> plans) {
  return liveRoute(std::move(plans), "plan");
}

internal::httpx::HandlerFunc KanbanLive(std::shared_ptr<kanban::Service> kanban) {
  return liveRoute(std::move(kanban), "kanban");
}

}  // namespace app::handler
