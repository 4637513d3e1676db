// Notebooks and their pages: the notebook tree, pages in a notebook or
// outside every notebook ("root" on the page routes), the search, the
// recently opened pages, and each page's links read from the relation
// graph.
#include <vector>

#include "app/graph/service.h"
#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/note/service.h"
#include "app/view/note.h"
#include "app/view/view.h"
#include "internal/httpapi/listing.h"
#include "kit/log.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

// The page routes reach the pages of no notebook through the id "root".
std::string pageNotebookID(std::string_view id) { return id == "root" ? std::string() : std::string(id); }

// Create and update share one body shape, and the flag decides how much of it counts. The parent
// and "bare" are taken on creation only; an update that sends parent_id leaves the notebook where
// it is, since moving has its own route.
note::NotebookInput notebookInput(const kit::JSON& body, bool create) {
  note::NotebookInput in;
  in.Title = Str(body, "title");
  in.Description = Str(body, "description");
  in.Color = Str(body, "color");
  in.Pinned = internal::httpapi::Flag(body, "pinned");
  if (create) {
    in.ParentID = Str(body, "parent_id");
    in.Bare = internal::httpapi::Flag(body, "bare");
  }
  return in;
}

kit::Result<kit::JSON> decodeNotebookBody(const internal::httpx::Request& req) {
  return decodeJSON(req, {
    {"title", Field::kString},     {"description", Field::kString}, {"color", Field::kString},
    {"pinned", Field::kBool},      {"parent_id", Field::kString},   {"bare", Field::kBool},
});
}
// "links" is let through as whatever JSON it is, because only UpdateNotebookPage needs it and
// pageLinksOf checks its shape there. The version is a string here and is parsed later by
// internal::httpapi::Version.
kit::Result<kit::JSON> decodePageBody(const internal::httpx::Request& req) {
  return decodeJSON(req, {
    {"title", Field::kString}, {"body", Field::kString}, {"color", Field::kString}, {"links", Field::kAny},
    {"version", Field::kString},
});
}

// The links of a page body: absent or null leaves them as they are.
kit::Result<std::optional<std::vector<graph::PageLinkInput>>> pageLinksOf(const kit::JSON& body) {
  auto it = body.find("links");
  // An empty optional inside a successful result means "not sent", which differs from a sent empty
  // list: {"title":"t"} keeps the page's links, while {"title":"t","links":[]} gives an engaged,
  // empty vector that removes them.
  if (it == body.end() || it->is_null()) return std::optional<std::vector<graph::PageLinkInput>>();
  if (!it->is_array()) return kit::Fail("decode json: json: cannot unmarshal " + std::string(kit::JSONTypeName(*it)) +
                                        " into field links of type []pageLinkBody");
  std::vector<graph::PageLinkInput> out;
  for (const auto& l : *it) {
    // A null element is let through and becomes a link with four empty fields; a number, string or
    // array in its place refuses the whole list.
    if (!l.is_object() && !l.is_null()) {
      return kit::Fail("decode json: json: cannot unmarshal " + std::string(kit::JSONTypeName(l)) +
                       " into field links of type pageLinkBody");
    }
    graph::PageLinkInput in;
    // Each key is paired with the field it fills, so one loop checks and copies all four. An
    // absent or null key leaves its field empty: {"kind":"plan_item","id":"p1"} gives an empty Aux
    // and Label. A value of another type, as in {"id":5}, refuses the list with an error that
    // names links.id.
    for (auto [key, field] : {std::pair{"kind", &in.Kind}, {"id", &in.ID}, {"aux", &in.Aux}, {"label", &in.Label}}) {
      if (!l.is_object()) break;
      auto v = l.find(key);
      if (v == l.end() || v->is_null()) continue;
      if (!v->is_string()) {
        return kit::Fail(fmt::format("decode json: json: cannot unmarshal {} into field links.{} of type string",
                                     kit::JSONTypeName(*v), key));
      }
      *field = v->get<std::string>();
    }
    out.push_back(std::move(in));
  }
  return std::optional<std::vector<graph::PageLinkInput>>(std::move(out));
}

// Joins two services: the note service stores notebooks and pages, the graph service holds the
// links of pages. The handler keeps nothing of a request, so one instance serves every route bound
// to it.
class NotebookHandler {
 public:
  NotebookHandler(std::shared_ptr<note::Service> notes, std::shared_ptr<graph::Service> graph)
      : notes_(std::move(notes)), graph_(std::move(graph)) {}

  void ListNotebooks(Exchange& ex);            // GET /notebooks
  void CreateNotebook(Exchange& ex);           // POST /notebooks
  void SearchNotebooks(Exchange& ex);          // GET /notebooks/search
  void ListRecentNotebookPages(Exchange& ex);  // GET /notebooks/recent-pages
  void GetNotebook(Exchange& ex);              // GET /notebooks/:id
  void UpdateNotebook(Exchange& ex);           // PUT /notebooks/:id
  void MoveNotebook(Exchange& ex);             // POST /notebooks/:id/move
  void SetNotebookMarkColor(Exchange& ex);     // PUT /notebooks/:id/color
  void DeleteNotebook(Exchange& ex);           // DELETE /notebooks/:id
  void ListNotebookPages(Exchange& ex);        // GET /notebooks/:id/pages
  void CreateNotebookPage(Exchange& ex);       // POST /notebooks/:id/pages
  void GetNotebookPage(Exchange& ex);          // GET /notebooks/:id/pages/:pageId
  void UpdateNotebookPage(Exchange& ex);       // PUT /notebooks/:id/pages/:pageId
  void MoveNotebookPage(Exchange& ex);         // POST /notebooks/:id/pages/:pageId/move
  void TouchNotebookPage(Exchange& ex);        // POST /notebooks/:id/pages/:pageId/touch
  void DeleteNotebookPage(Exchange& ex);       // DELETE /notebooks/:id/pages/:pageId

 private:
  // A page with its links from the graph; the failure to read them is
  // logged ("page links <notebook>/<page>: <error>").
  kit::Result<kit::OrderedJSON> pageView(const kit::Context& ctx, const store::NotebookPage& page);
  // The common ending of the routes that answer with one page. Here a failure to read the links
  // fails the whole answer, unlike in ListNotebookPages, which lists such a page without them.
  void replyPageView(Exchange& ex, const store::NotebookPage& page);

  std::shared_ptr<note::Service> notes_;
  std::shared_ptr<graph::Service> graph_;
};

}  // namespace

kit::Result<kit::OrderedJSON> NotebookHandler::pageView(const kit::Context& ctx, const store::NotebookPage& page) {
  // The links are looked up by notebook and page id together, with an empty notebook id for a page
  // outside every notebook. That is why MoveNotebookPage has to retarget them.
  auto links = graph_->PageLinks(ctx, page.NotebookID, page.ID);
  if (!links) {
    kit::Log("page links {}/{}: {}", page.NotebookID, page.ID, links.error());
    return kit::Fail(links.error());
  }
  return view::RoutePage(page, view::PageForm::kFull, *links);
}

void NotebookHandler::replyPageView(Exchange& ex, const store::NotebookPage& page) {
  auto view = pageView(ex.req.ctx, page);
  if (!view) {
    fail(ex, view.error(), kAppStatuses);
    return;
  }
  reply(ex, *view);
}

void NotebookHandler::ListNotebooks(Exchange& ex) {
  auto list = notes_->ListNotebooks(ex.req.ctx);
  if (!list) {
    fail(ex, list.error(), kFailed);
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& n : *list) out.push_back(view::ForRoute<view::Notebook>(n));
  reply(ex, out);
}

void NotebookHandler::CreateNotebook(Exchange& ex) {
  auto body = decodeNotebookBody(ex.req);
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // With true, parent_id and bare are taken from the body as well.
  auto n = notes_->CreateNotebook(ex.req.ctx, notebookInput(*body, true));
  if (!n) {
    fail(ex, n.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::Notebook>(*n));
}

void NotebookHandler::SearchNotebooks(Exchange& ex) {
  auto limit = queryLimit(ex.req, 80);
  if (!limit) {
    fail(ex, limit.error(), kRefused);
    return;
  }
  auto hits = notes_->Search(ex.req.ctx, ex.req.Query("q").value_or(""), *limit);
  if (!hits) {
    fail(ex, hits.error(), kAppStatuses);
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& h : *hits) {
    // A hit carries a page or a notebook, and Kind tells which of the two members to show. Pages
    // go out in the listed form, without body and links; the snippet and the hit fields stand in
    // for the text that matched.
    kit::OrderedJSON j = h.Kind == "page" ? view::RoutePage(h.Page, view::PageForm::kListed) : view::ForRoute<view::Notebook>(h.Notebook);
    j["kind"] = h.Kind;
    j["snippet"] = h.Snippet;
    j["hit_fields"] = h.Fields;
    out.push_back(std::move(j));
  }
  reply(ex, out);
}

void NotebookHandler::ListRecentNotebookPages(Exchange& ex) {
  // The limit is settled before the service is asked, so a bad one such as "limit=0" is refused
  // without reading a page.
  auto limit = queryLimit(ex.req, 10);
  if (!limit) {
    fail(ex, limit.error(), kRefused);
    return;
  }
  auto pages = notes_->ListRecentPages(ex.req.ctx, *limit);
  if (!pages) {
    fail(ex, pages.error(), kFailed);
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  // The full form is built without asking the graph, so this answer does not tell which links a
  // page has; reading the single page does.
  for (const auto& p : *pages) out.push_back(view::RoutePage(p, view::PageForm::kFull));
  reply(ex, out);
}

void NotebookHandler::GetNotebook(Exchange& ex) {
  // The id is passed on as it stands. "root" is no notebook, so GET /notebooks/root ends as not
  // found; only the page routes translate it.
  auto n = notes_->GetNotebook(ex.req.ctx, ex.req.Param("id"));
  if (!n) {
    fail(ex, n.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::Notebook>(*n));
}

void NotebookHandler::UpdateNotebook(Exchange& ex) {
  auto body = decodeNotebookBody(ex.req);
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // With false, a parent_id or bare in the body is ignored.
  auto n = notes_->UpdateNotebook(ex.req.ctx, ex.req.Param("id"), notebookInput(*body, false));
  if (!n) {
    fail(ex, n.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::Notebook>(*n));
}

void NotebookHandler::MoveNotebook(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The parent id is trimmed before the lookup, and a missing one arrives as an empty string.
  // "root" has no special meaning here, as it has for pages.
  auto n = notes_->MoveNotebook(ex.req.ctx, ex.req.Param("id"), kit::TrimSpace(Str(*body, "parent_id")));
  if (!n) {
    fail(ex, n.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::Notebook>(*n));
}

void NotebookHandler::SetNotebookMarkColor(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"color", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The mark colour is a value of its own beside the notebook's colour and accepts other names:
  // "red" is refused by UpdateNotebook as a colour but stored here.
  auto n = notes_->SetMarkColor(ex.req.ctx, ex.req.Param("id"), Str(*body, "color"));
  if (!n) {
    fail(ex, n.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::Notebook>(*n));
}

void NotebookHandler::DeleteNotebook(Exchange& ex) {
  if (auto st = notes_->DeleteNotebook(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, st.error(), kAppStatuses);
    return;
  }
  ok(ex);
}

void NotebookHandler::ListNotebookPages(Exchange& ex) {
  // The pages are read before the view is looked at, so an unknown notebook is reported first,
  // even when the view is unknown too.
  auto pages = notes_->ListPages(ex.req.ctx, pageNotebookID(ex.req.Param("id")));
  if (!pages) {
    fail(ex, pages.error(), kAppStatuses);
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  // A list shows the pages' titles, colours and times: "view=list" sends
  // those alone, without bodies and links, and a page opened is read whole.
  if (auto form = ex.req.Query("view")) {
    // An unknown view is refused rather than answered with the full list, so that a misspelt
    // "list" does not quietly send every body.
    if (*form != "list") {
      fail(ex, kit::Error::Invalid(fmt::format("unknown page view {}", kit::Quote(*form))), kRefused);
      return;
    }
    // This branch leaves the graph alone: no link is read, and links that do not read cannot
    // disturb the list.
    for (const auto& p : *pages) out.push_back(view::RoutePage(p, view::PageForm::kListed));
    reply(ex, out);
    return;
  }
  for (const auto& p : *pages) {
    // The graph is asked once per page. The local name view hides the namespace view inside this
    // loop, which is why the fallback below spells out app::view.
    auto view = pageView(ex.req.ctx, p);
    if (!view) {
      // A page whose links do not read is listed without them, and says
      // why; the other pages are not held back by it.
      kit::OrderedJSON bare = app::view::RoutePage(p, app::view::PageForm::kFull);
      // The refusal names the page by its id and carries the reason, so a client can tell "no
      // links" from "links not readable": both show an empty link list, but only the second has
      // "refused".
      bare["refused"] = internal::httpapi::RefusalJSON({p.ID, view.error()});
      out.push_back(std::move(bare));
      continue;
    }
    out.push_back(std::move(*view));
  }
  reply(ex, out);
}

void NotebookHandler::CreateNotebookPage(Exchange& ex) {
  auto body = decodePageBody(ex.req);
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The version stays unset here; only an update passes one.
  note::PageInput in{Str(*body, "title"), Str(*body, "body"), Str(*body, "color")};
  auto p = notes_->CreatePage(ex.req.ctx, pageNotebookID(ex.req.Param("id")), in);
  if (!p) {
    fail(ex, p.error(), kAppStatuses);
    return;
  }
  replyPageView(ex, *p);
}

void NotebookHandler::GetNotebookPage(Exchange& ex) {
  // The page is asked for by notebook and page id together, not by page id alone.
  auto p = notes_->GetPage(ex.req.ctx, pageNotebookID(ex.req.Param("id")), ex.req.Param("pageId"));
  if (!p) {
    fail(ex, p.error(), kAppStatuses);
    return;
  }
  replyPageView(ex, *p);
}

// The order of the steps matters: all that can be refused from the request itself (body, link
// list, version) is checked first, then the page is stored, and the links are replaced last. A
// refused save therefore leaves the old links in place.
void NotebookHandler::UpdateNotebookPage(Exchange& ex) {
  auto body = decodePageBody(ex.req);
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto links = pageLinksOf(*body);
  if (!links) {
    kit::Log("decode json {}: {}", ex.req.path, links.error());
    fail(ex, links.error(), kRefused);
    return;
  }
  // Translated once and used for both services, so that the page store and the graph agree on the
  // empty id for "root".
  std::string notebook = pageNotebookID(ex.req.Param("id"));
  std::string page_id = ex.req.Param("pageId");
  // A bad link list is refused before the page is stored, so that it
  // changes nothing.
  if (*links) {
    // Reached only when the body sent a list. An empty list is checked as well, and later clears
    // the links.
    if (auto st = graph_->CheckPageLinks(notebook, page_id, **links); !st) {
      fail(ex, st.error(), kAppStatuses);
      return;
    }
  }
  auto version = internal::httpapi::Version(*body);
  if (!version) {
    fail(ex, version.error(), kRefused);
    return;
  }
  // An update replaces title, body and colour as a whole: a key left out counts as empty, so a
  // body with only "links" also empties the title. Only the links are kept when absent.
  note::PageInput in{Str(*body, "title"), Str(*body, "body"), Str(*body, "color"), *version};
  auto p = notes_->UpdatePage(ex.req.ctx, notebook, page_id, in);
  if (!p) {
    // failSave gets a way to read the page as it is stored now, links included, in the same form
    // as a normal answer. A failure of that read is handed back to failSave instead of being
    // answered here.
    failSave(ex, p.error(), kAppStatuses, [&]() -> kit::Result<kit::OrderedJSON> {
      auto now = notes_->GetPage(ex.req.ctx, notebook, page_id);
      if (!now) return kit::Fail(now.error());
      return pageView(ex.req.ctx, *now);
    });
    return;
  }
  // An absent list skips this step; a sent one replaces all links of the page, so a client has to
  // send those it wants to keep. The answer below reads them back from the graph.
  if (*links) {
    if (auto st = graph_->ReplacePageLinks(ex.req.ctx, notebook, page_id, **links); !st) {
      fail(ex, st.error(), kAppStatuses);
      return;
    }
  }
  replyPageView(ex, *p);
}

void NotebookHandler::MoveNotebookPage(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"notebook_id", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  std::string source = pageNotebookID(ex.req.Param("id"));
  // Trimming comes before the translation: " root " becomes "root" and then the empty id. A
  // missing notebook_id ends as the same empty id, so it too moves the page out of every notebook.
  std::string target = pageNotebookID(kit::TrimSpace(Str(*body, "notebook_id")));
  std::string page_id = ex.req.Param("pageId");
  auto p = notes_->MovePage(ex.req.ctx, source, page_id, target);
  if (!p) {
    fail(ex, p.error(), kAppStatuses);
    return;
  }
  // The links are filed under the notebook id as well, so they have to follow the page before
  // replyPageView looks for them under the new one. The target comes from the stored page, not
  // from the request.
  if (auto st = graph_->RetargetPage(ex.req.ctx, p->ID, source, p->NotebookID); !st) {
    fail(ex, st.error(), kAppStatuses);
    return;
  }
  replyPageView(ex, *p);
}

void NotebookHandler::TouchNotebookPage(Exchange& ex) {
  // Marks the page as opened, which sets its accessed_at, and answers with the whole page.
  auto p = notes_->TouchPage(ex.req.ctx, pageNotebookID(ex.req.Param("id")), ex.req.Param("pageId"));
  if (!p) {
    fail(ex, p.error(), kAppStatuses);
    return;
  }
  replyPageView(ex, *p);
}

void NotebookHandler::DeleteNotebookPage(Exchange& ex) {
  if (auto st = notes_->DeletePage(ex.req.ctx, pageNotebookID(ex.req.Param("id")), ex.req.Param("pageId"));
      !st) {
    fail(ex, st.error(), kAppStatuses);
    return;
  }
  ok(ex);
}

// The fixed paths "search", "recent-pages" and "live" also fit the pattern "/notebooks/:id" and
// are listed ahead of it; keep that order when adding another. All page routes carry the notebook
// id in ":id", where "root" is allowed.
internal::httpx::Routes NotebookRoutes(std::shared_ptr<note::Service> notes, std::shared_ptr<graph::Service> graph) {
  using internal::httpx::Bind;
  // notes is copied, not moved, because the live route in the list below needs it too.
  auto h = std::make_shared<NotebookHandler>(notes, graph);
  return {
      {"GET", "/notebooks", Bind(h, &NotebookHandler::ListNotebooks)},
      {"POST", "/notebooks", Bind(h, &NotebookHandler::CreateNotebook)},
      {"GET", "/notebooks/search", Bind(h, &NotebookHandler::SearchNotebooks)},
      {"GET", "/notebooks/recent-pages", Bind(h, &NotebookHandler::ListRecentNotebookPages)},
      {"GET", "/notebooks/live", NotebookLive(notes)},
      {"GET", "/notebooks/:id", Bind(h, &NotebookHandler::GetNotebook)},
      {"PUT", "/notebooks/:id", Bind(h, &NotebookHandler::UpdateNotebook)},
      {"POST", "/notebooks/:id/move", Bind(h, &NotebookHandler::MoveNotebook)},
      {"PUT", "/notebooks/:id/color", Bind(h, &NotebookHandler::SetNotebookMarkColor)},
      {"DELETE", "/notebooks/:id", Bind(h, &NotebookHandler::DeleteNotebook)},
      {"GET", "/notebooks/:id/pages", Bind(h, &NotebookHandler::ListNotebookPages)},
      {"POST", "/notebooks/:id/pages", Bind(h, &NotebookHandler::CreateNotebookPage)},
      {"GET", "/notebooks/:id/pages/:pageId", Bind(h, &NotebookHandler::GetNotebookPage)},
      {"PUT", "/notebooks/:id/pages/:pageId", Bind(h, &NotebookHandler::UpdateNotebookPage)},
      {"POST", "/notebooks/:id/pages/:pageId/move", Bind(h, &NotebookHandler::MoveNotebookPage)},
      {"POST", "/notebooks/:id/pages/:pageId/touch", Bind(h, &NotebookHandler::TouchNotebookPage)},
      {"DELETE", "/notebooks/:id/pages/:pageId", Bind(h, &NotebookHandler::DeleteNotebookPage)},
  };
}

}  // namespace app::handler
