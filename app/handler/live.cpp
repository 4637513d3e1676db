// The live change sockets: each forwards the change records of one
// feature's hub to one client, one compact JSON text frame per change.
#include "app/archive/service.h"
#include "app/handler/features.h"
#include "app/kanban/service.h"
#include "app/note/service.h"
#include "app/plan/service.h"
#include "internal/httpapi/live.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

// Subscribed before the handshake answer goes out, so that a client sees
// every change made after its upgrade completed; the subscription is
// cancelled exactly once on every way out.
template <class Subscribe, class Encode>
void liveSocket(Exchange& ex, std::string_view label, Subscribe subscribe, Encode encode) {
  auto [queue, cancel] = subscribe();
  internal::httpapi::ServeLive(ex, label, std::move(queue), std::move(cancel), std::move(encode));
}

}  // namespace

internal::httpx::HandlerFunc ArchiveLive(std::shared_ptr<archive::Service> archives) {
  return [service = std::move(archives)](Exchange& ex) {
    liveSocket(ex, "archive", [&] { return service->Subscribe(); },
               [](const archive::Change& c) { return archive::ChangeJSON(c); });
  };
}

internal::httpx::HandlerFunc NotebookLive(std::shared_ptr<note::Service> notes) {
  return [service = std::move(notes)](Exchange& ex) {
    liveSocket(ex, "notebook", [&] { return service->Subscribe(); },
               [](const note::Change& c) { return note::ChangeJSON(c); });
  };
}

internal::httpx::HandlerFunc PlanLive(std::shared_ptr<plan::Service> plans) {
  return [service = std::move(plans)](Exchange& ex) {
    liveSocket(ex, "plan", [&] { return service->Subscribe(); },
               [](const plan::Change& c) { return plan::ChangeJSON(c); });
  };
}

internal::httpx::HandlerFunc KanbanLive(std::shared_ptr<kanban::Service> kanban) {
  return [service = std::move(kanban)](Exchange& ex) {
    liveSocket(ex, "kanban", [&] { return service->Subscribe(); },
               [](const kanban::Change& c) { return kanban::ChangeJSON(c); });
  };
}

}  // namespace app::handler
