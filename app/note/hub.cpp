// The notebook change hub.
#include "app/note/hub.h"

#include "kit/json.h"
#include "kit/log.h"

namespace app::note {

// The keys come out in the order they are set here.
std::string ChangeJSON(const Change& c) {
  kit::OrderedJSON j;
  j["type"] = c.Type;
  j["notebook_id"] = c.NotebookID;
  j["page_id"] = c.PageID;
  return kit::Dump(j);
}

// The callback logs a record that a subscriber's full queue could not take.
Hub::Hub()
    : hub_([](const Change& c) { kit::Log("notebook live drop: {} {} {}", c.Type, c.NotebookID, c.PageID); }) {}

// The views are copied, since queued records outlive the call.
void Hub::Publish(std::string_view type, std::string_view notebook_id, std::string_view page_id) {
  hub_.Publish(Change{std::string(type), std::string(notebook_id), std::string(page_id)});
}

}  // namespace app::note
