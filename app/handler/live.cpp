// The live change sockets: each forwards the change records of one
// feature's hub to one client, one compact JSON text frame per change.
#include "app/archive/service.h"
#include "app/handler/handler.h"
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

void Handler::LiveArchive(Exchange& ex) {
  liveSocket(ex, "archive", [this] { return deps_.archives->Subscribe(); },
             [](const archive::Change& c) { return archive::ChangeJSON(c); });
}

void Handler::LiveNotebooks(Exchange& ex) {
  liveSocket(ex, "notebook", [this] { return deps_.notes->Subscribe(); },
             [](const note::Change& c) { return note::ChangeJSON(c); });
}

void Handler::LivePlan(Exchange& ex) {
  liveSocket(ex, "plan", [this] { return deps_.plans->Subscribe(); },
             [](const plan::Change& c) { return plan::ChangeJSON(c); });
}

void Handler::LiveKanban(Exchange& ex) {
  liveSocket(ex, "kanban", [this] { return deps_.kanban->Subscribe(); },
             [](const kanban::Change& c) { return kanban::ChangeJSON(c); });
}

}  // namespace app::handler
