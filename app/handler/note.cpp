// Notebooks and their pages: the notebook tree, pages in a notebook or
// outside every notebook ("root" on the page routes), the search, the
// recently opened pages, and each page's links read from the relation
// graph.
#include <vector>

#include "app/graph/service.h"
#include "app/handler/handler.h"
#include "app/note/service.h"
#include "kit/log.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

// The page routes reach the pages of no notebook through the id "root".
std::string pageNotebookID(std::string_view id) { return id == "root" ? std::string() : std::string(id); }

kit::OrderedJSON notebookJSON(const store::Notebook& n) {
  kit::OrderedJSON j;
  j["id"] = n.ID;
  j["parent_id"] = n.ParentID;
  j["title"] = n.Title;
  j["description"] = n.Description;
  j["color"] = n.Color;
  j["mark_color"] = n.MarkColor;
  j["pinned"] = n.Pinned;
  j["page_count"] = n.PageCount;
  j["created_at"] = formatTime(n.CreatedAt);
  j["updated_at"] = formatTime(n.UpdatedAt);
  return j;
}

kit::OrderedJSON pageLinkJSON(const graph::PageLink& l) {
  kit::OrderedJSON j;
  j["kind"] = l.Kind;
  j["id"] = l.ID;
  j["aux"] = l.Aux;
  j["label"] = l.Label;
  j["title"] = l.Title;
  j["stale"] = l.Stale;
  return j;
}

// The page's keys; body and links only when asked for.
kit::OrderedJSON pageJSON(const store::NotebookPage& p, const std::vector<graph::PageLink>* links, bool with_body) {
  kit::OrderedJSON j;
  j["id"] = p.ID;
  j["notebook_id"] = p.NotebookID;
  j["title"] = p.Title;
  if (with_body) j["body"] = p.Body;
  j["color"] = p.Color;
  j["sort_order"] = p.SortOrder;
  if (with_body) {
    kit::OrderedJSON list = kit::OrderedJSON::array();
    if (links) {
      for (const auto& l : *links) list.push_back(pageLinkJSON(l));
    }
    j["links"] = std::move(list);
  }
  j["accessed_at"] = formatOptionalTime(p.AccessedAt);
  j["notebook_title"] = p.NotebookTitle;
  j["notebook_color"] = p.NotebookColor;
  j["created_at"] = formatTime(p.CreatedAt);
  j["updated_at"] = formatTime(p.UpdatedAt);
  return j;
}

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
kit::Result<kit::JSON> decodePageBody(const internal::httpx::Request& req) {
  return decodeJSON(req, {
    {"title", Field::kString}, {"body", Field::kString}, {"color", Field::kString}, {"links", Field::kAny},
});
}

// The links of a page body: absent or null leaves them as they are.
kit::Result<std::optional<std::vector<graph::PageLinkInput>>> pageLinksOf(const kit::JSON& body) {
  auto it = body.find("links");
  if (it == body.end() || it->is_null()) return std::optional<std::vector<graph::PageLinkInput>>();
  if (!it->is_array()) return kit::Fail("decode json: json: cannot unmarshal " + std::string(kit::JSONTypeName(*it)) +
                                        " into field links of type []pageLinkBody");
  std::vector<graph::PageLinkInput> out;
  for (const auto& l : *it) {
    if (!l.is_object() && !l.is_null()) {
      return kit::Fail("decode json: json: cannot unmarshal " + std::string(kit::JSONTypeName(l)) +
                       " into field links of type pageLinkBody");
    }
    graph::PageLinkInput in;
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

}  // namespace

kit::Result<kit::OrderedJSON> Handler::pageView(const kit::Context& ctx, const store::NotebookPage& page) {
  auto links = deps_.graph->PageLinks(ctx, page.NotebookID, page.ID);
  if (!links) {
    kit::Log("page links {}/{}: {}", page.NotebookID, page.ID, links.error());
    return kit::Fail(links.error());
  }
  return pageJSON(page, &*links, true);
}

void Handler::replyPageView(Exchange& ex, const store::NotebookPage& page) {
  auto view = pageView(ex.req.ctx, page);
  if (!view) {
    fail(ex, statusForApp(view.error()), view.error());
    return;
  }
  reply(ex, *view);
}

void Handler::ListNotebooks(Exchange& ex) {
  auto list = deps_.notes->ListNotebooks(ex.req.ctx);
  if (!list) {
    fail(ex, 500, list.error());
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& n : *list) out.push_back(notebookJSON(n));
  reply(ex, out);
}

void Handler::CreateNotebook(Exchange& ex) {
  auto body = decodeNotebookBody(ex.req);
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto n = deps_.notes->CreateNotebook(ex.req.ctx, notebookInput(*body, true));
  if (!n) {
    fail(ex, statusForApp(n.error()), n.error());
    return;
  }
  reply(ex, notebookJSON(*n));
}

void Handler::SearchNotebooks(Exchange& ex) {
  auto limit = queryLimit(ex.req, 80);
  if (!limit) {
    fail(ex, 400, limit.error());
    return;
  }
  auto hits = deps_.notes->Search(ex.req.ctx, ex.req.Query("q").value_or(""), *limit);
  if (!hits) {
    fail(ex, statusForApp(hits.error()), hits.error());
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& h : *hits) {
    kit::OrderedJSON j = h.Kind == "page" ? pageJSON(h.Page, nullptr, false) : notebookJSON(h.Notebook);
    j["kind"] = h.Kind;
    j["snippet"] = h.Snippet;
    j["hit_fields"] = h.Fields;
    out.push_back(std::move(j));
  }
  reply(ex, out);
}

void Handler::ListRecentNotebookPages(Exchange& ex) {
  auto limit = queryLimit(ex.req, 10);
  if (!limit) {
    fail(ex, 400, limit.error());
    return;
  }
  auto pages = deps_.notes->ListRecentPages(ex.req.ctx, *limit);
  if (!pages) {
    fail(ex, 500, pages.error());
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& p : *pages) out.push_back(pageJSON(p, nullptr, true));
  reply(ex, out);
}

void Handler::GetNotebook(Exchange& ex) {
  auto n = deps_.notes->GetNotebook(ex.req.ctx, ex.req.Param("id"));
  if (!n) {
    fail(ex, statusForApp(n.error()), n.error());
    return;
  }
  reply(ex, notebookJSON(*n));
}

void Handler::UpdateNotebook(Exchange& ex) {
  auto body = decodeNotebookBody(ex.req);
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto n = deps_.notes->UpdateNotebook(ex.req.ctx, ex.req.Param("id"), notebookInput(*body, false));
  if (!n) {
    fail(ex, statusForApp(n.error()), n.error());
    return;
  }
  reply(ex, notebookJSON(*n));
}

void Handler::MoveNotebook(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto n = deps_.notes->MoveNotebook(ex.req.ctx, ex.req.Param("id"), kit::TrimSpace(Str(*body, "parent_id")));
  if (!n) {
    fail(ex, statusForApp(n.error()), n.error());
    return;
  }
  reply(ex, notebookJSON(*n));
}

void Handler::SetNotebookMarkColor(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"color", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto n = deps_.notes->SetMarkColor(ex.req.ctx, ex.req.Param("id"), Str(*body, "color"));
  if (!n) {
    fail(ex, statusForApp(n.error()), n.error());
    return;
  }
  reply(ex, notebookJSON(*n));
}

void Handler::DeleteNotebook(Exchange& ex) {
  if (auto st = deps_.notes->DeleteNotebook(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, statusForApp(st.error()), st.error());
    return;
  }
  ok(ex);
}

void Handler::ListNotebookPages(Exchange& ex) {
  auto pages = deps_.notes->ListPages(ex.req.ctx, pageNotebookID(ex.req.Param("id")));
  if (!pages) {
    fail(ex, statusForApp(pages.error()), pages.error());
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& p : *pages) {
    auto view = pageView(ex.req.ctx, p);
    if (!view) {
      fail(ex, statusForApp(view.error()), view.error());
      return;
    }
    out.push_back(std::move(*view));
  }
  reply(ex, out);
}

void Handler::CreateNotebookPage(Exchange& ex) {
  auto body = decodePageBody(ex.req);
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  note::PageInput in{Str(*body, "title"), Str(*body, "body"), Str(*body, "color")};
  auto p = deps_.notes->CreatePage(ex.req.ctx, pageNotebookID(ex.req.Param("id")), in);
  if (!p) {
    fail(ex, statusForApp(p.error()), p.error());
    return;
  }
  replyPageView(ex, *p);
}

void Handler::GetNotebookPage(Exchange& ex) {
  auto p = deps_.notes->GetPage(ex.req.ctx, pageNotebookID(ex.req.Param("id")), ex.req.Param("pageId"));
  if (!p) {
    fail(ex, statusForApp(p.error()), p.error());
    return;
  }
  replyPageView(ex, *p);
}

void Handler::UpdateNotebookPage(Exchange& ex) {
  auto body = decodePageBody(ex.req);
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto links = pageLinksOf(*body);
  if (!links) {
    kit::Log("decode json {}: {}", ex.req.path, links.error());
    fail(ex, 400, links.error());
    return;
  }
  std::string notebook = pageNotebookID(ex.req.Param("id"));
  std::string page_id = ex.req.Param("pageId");
  // A bad link list is refused before the page is stored, so that it
  // changes nothing.
  if (*links) {
    if (auto st = deps_.graph->CheckPageLinks(notebook, page_id, **links); !st) {
      fail(ex, statusForApp(st.error()), st.error());
      return;
    }
  }
  note::PageInput in{Str(*body, "title"), Str(*body, "body"), Str(*body, "color")};
  auto p = deps_.notes->UpdatePage(ex.req.ctx, notebook, page_id, in);
  if (!p) {
    fail(ex, statusForApp(p.error()), p.error());
    return;
  }
  if (*links) {
    if (auto st = deps_.graph->ReplacePageLinks(ex.req.ctx, notebook, page_id, **links); !st) {
      fail(ex, statusForApp(st.error()), st.error());
      return;
    }
  }
  replyPageView(ex, *p);
}

void Handler::MoveNotebookPage(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"notebook_id", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  std::string source = pageNotebookID(ex.req.Param("id"));
  std::string target = pageNotebookID(kit::TrimSpace(Str(*body, "notebook_id")));
  std::string page_id = ex.req.Param("pageId");
  auto p = deps_.notes->MovePage(ex.req.ctx, source, page_id, target);
  if (!p) {
    fail(ex, statusForApp(p.error()), p.error());
    return;
  }
  if (auto st = deps_.graph->RetargetPage(ex.req.ctx, p->ID, source, p->NotebookID); !st) {
    fail(ex, statusForApp(st.error()), st.error());
    return;
  }
  replyPageView(ex, *p);
}

void Handler::TouchNotebookPage(Exchange& ex) {
  auto p = deps_.notes->TouchPage(ex.req.ctx, pageNotebookID(ex.req.Param("id")), ex.req.Param("pageId"));
  if (!p) {
    fail(ex, statusForApp(p.error()), p.error());
    return;
  }
  replyPageView(ex, *p);
}

void Handler::DeleteNotebookPage(Exchange& ex) {
  if (auto st = deps_.notes->DeletePage(ex.req.ctx, pageNotebookID(ex.req.Param("id")), ex.req.Param("pageId"));
      !st) {
    fail(ex, statusForApp(st.error()), st.error());
    return;
  }
  ok(ex);
}

}  // namespace app::handler
