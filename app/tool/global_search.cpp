/*
 * Answers a keyword query by collecting the hits of five sources into one JSON list and cutting a
 * page out of it. Run checks the sources and the arguments, then hands the same vector to five
 * private search steps, which append their hits in the order the source gave them. The first
 * failing step ends the call, except that an unset library folder counts as no hits. No results
 * are kept between calls, so asking for the next page runs all five searches again.
 */
#include "app/tool/global_search.h"

#include <cstdint>
#include <utility>

#include "app/store/errors.h"
#include "app/store/search.h"
#include "app/tool/util.h"
#include "kit/log.h"

namespace app::tool {

namespace core = harness::core;

namespace {

// Serves as both the default and the ceiling of a page.
constexpr int64_t kGlobalMaxPage = 50;

// The zero defaults make an omitted limit look the same as an explicit 0; Run turns both into a
// full page.
struct SearchGlobalArgs {
  std::string q;
  int64_t limit = 0;
  int64_t offset = 0;
  void Fields(ArgFields& f) {
    f("q", q);
    f("limit", limit);
    f("offset", offset);
  }
};

// Starting from array() makes an empty list come out as [] and not as null.
kit::JSON globalFields(const std::vector<std::string>& fields) {
  kit::JSON out = kit::JSON::array();
  for (const std::string& f : fields) out.push_back(f);
  return out;
}

// Builds the five keys that all items share; the search steps add the keys of their own source
// afterwards.
kit::JSON globalItem(std::string_view source, std::string_view kind, std::string_view id, std::string_view title,
                     std::string_view snippet) {
  return kit::JSON{{"source", source}, {"kind", kind}, {"id", id}, {"title", title}, {"snippet", snippet}};
}

// The failure of one source, logged and wrapped with its name.
kit::Error globalSourceFailure(std::string_view source, const kit::Error& cause) {
  // With source "kanban" and cause "source broke", both the log line and the returned error read
  // "search global kanban: source broke".
  kit::Log("search global {}: {}", source, cause.message());
  return kit::Wrap(cause, "search global {}", source);
}

class SearchGlobalTool final : public harness::tool::builtin::Declared<SearchGlobalTool> {
 public:
  SearchGlobalTool(GlobalArchiveSearch archive, port::NoteSearch notes, port::PlanSearch plans,
                   port::KanbanSearch kanban, std::shared_ptr<GlobalSessions> sessions)
      : archive_(std::move(archive)),
        notes_(std::move(notes)),
        plans_(std::move(plans)),
        kanban_(std::move(kanban)),
        sessions_(std::move(sessions)) {}

  static constexpr char kName[] = "SearchGlobal";
  // The page size 50 is written out in this text and again in Schema, so a change of
  // kGlobalMaxPage has to be made in all three places.
  static constexpr char kDescription[] =
      "模糊搜索本地数据：工作空间文件、思维笔记、任务看板、日历计划和主会话。还不知道目标在哪个模块时用它，"
      "按关键词匹配标题或正文片段。每条返回 source、kind、原始 id、"
      "标题和 snippet，不含全文。结果合并后分页，可传 limit 和 offset："
      "limit 为本页条数，默认 50，最大 50；offset 为跳过的条数，"
      "默认 0。返回 total、limit、offset。还有更多时，把 offset 加上本页条数再查。"
      "已经知道模块、要按标签/路径/时间筛选，或要打开全文时，改用该模块自己的查询："
      "工作空间用 SearchArchive / SearchArchiveContent 再 Read；"
      "笔记用 SearchNotebookContent 再 GetNotebookPage；"
      "计划用 SearchPlanContent 再 GetPlanItem；"
      "会话用 SearchChatHistory。任务看板打开整块用 GetKanbanBoard。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() {
    return objectSchema(
        {
            {"q", "string", "模糊搜索关键词。同时匹配工作空间文件、思维笔记、任务看板、日历计划和主会话的标题或正文片段"},
            {"limit", "integer", "本页条数。合并全部来源后分页。省略为 50，最大 50"},
            {"offset", "integer", "跳过的条数，从 0 开始。下一页传入上次的 offset 加上本页条数"},
        },
        {"q"});
  }

  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view raw) {
    // Calling an empty std::function throws and a null sessions_ cannot be dereferenced, so this
    // check has to come before any search step.
    if (!archive_ || !notes_ || !plans_ || !kanban_ || !sessions_) {
      return kit::Fail("global search is not configured");
    }
    SearchGlobalArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // The trimmed text is what the sources receive and what the answer echoes: "  x  " becomes
    // "x", and a query of blanks only is refused as empty.
    std::string q = trimmed(a.q);
    if (q.empty()) return kit::Fail("search query is required");
    // Limit is checked before offset, so a call with both negative reports the limit. The paging
    // loop relies on neither being negative.
    if (a.limit < 0) return kit::Fail("limit must be >= 0");
    if (a.offset < 0) return kit::Fail("offset must be >= 0");
    // 0 and 80 both become 50, while 3 stays 3. The answer reports this effective value, not the
    // one sent.
    int64_t limit = a.limit == 0 || a.limit > kGlobalMaxPage ? kGlobalMaxPage : a.limit;

    // The order of these calls is the order of the merged list, so changing it moves items to
    // other offsets.
    std::vector<kit::JSON> items;
    if (auto st = searchArchive(ctx, q, items); !st) return kit::Fail(st.error());
    if (auto st = searchNotes(ctx, q, items); !st) return kit::Fail(st.error());
    if (auto st = searchKanban(ctx, q, items); !st) return kit::Fail(st.error());
    if (auto st = searchPlans(ctx, q, items); !st) return kit::Fail(st.error());
    if (auto st = searchSessions(ctx, q, items); !st) return kit::Fail(st.error());

    int64_t total = static_cast<int64_t>(items.size());
    kit::JSON page = kit::JSON::array();
    // Comparing i - a.offset with limit avoids the sum offset + limit, which would overflow for an
    // offset near the int64 maximum. With total 10, offset 8 and limit 3, the loop takes items 8
    // and 9 and stops at total.
    for (int64_t i = a.offset; i < total && i - a.offset < limit; ++i) page.push_back(std::move(items[i]));
    kit::JSON answer{{"q", q}, {"items", std::move(page)}, {"total", total}, {"limit", limit}, {"offset", a.offset}};
    return marshalResult(kName, answer);
  }

 private:
  kit::Status searchArchive(const kit::Context& ctx, const std::string& q, std::vector<kit::JSON>& items) {
    store::ArchiveSearch filter;
    filter.Query = q;
    auto hits = archive_(ctx, filter, "all");
    if (!hits) {
      // Without a library folder the library simply has nothing to find.
      if (hits.error().Is(store::ErrArchiveWorkspaceNotSet)) return {};
      return kit::Fail(globalSourceFailure("archive", hits.error()));
    }
    for (const port::ArchiveHit& h : *hits) {
      std::string snippet = h.Snippet;
      // Only library hits get a substitute excerpt; the other sources' empty snippets are passed
      // on as they are.
      if (snippet.empty()) snippet = store::BestSnippet(q, {h.Entry.Name, h.Entry.Summary});
      kit::JSON item = globalItem("archive", h.Entry.IsDir ? "dir" : "file", h.Entry.ID, h.Entry.Name, snippet);
      item["rel_path"] = h.Entry.RelPath;
      item["parent_path"] = h.Entry.ParentPath;
      // Null means the hit carried no field list at all, which stays distinct from an empty list.
      item["hit_fields"] = h.HitFields ? globalFields(*h.HitFields) : kit::JSON(nullptr);
      items.push_back(std::move(item));
    }
    return {};
  }

  kit::Status searchNotes(const kit::Context& ctx, const std::string& q, std::vector<kit::JSON>& items) {
    // Paging happens after the merge, so the source is asked for everything; passing the page
    // limit here would make total and later pages wrong.
    auto hits = notes_(ctx, q, kGlobalSourceLimit);
    if (!hits) return kit::Fail(globalSourceFailure("notebook", hits.error()));
    for (const port::NoteHit& h : *hits) {
      kit::JSON item;
      // Any kind other than "page" is read as a notebook. Only pages need the notebook keys, since
      // a notebook's own id is already the item id.
      if (h.Kind == "page") {
        item = globalItem("notebook", "page", h.Page.ID, h.Page.Title, h.Snippet);
        item["notebook_id"] = h.Page.NotebookID;
        item["notebook_title"] = h.Page.NotebookTitle;
      } else {
        item = globalItem("notebook", "notebook", h.Notebook.ID, h.Notebook.Title, h.Snippet);
      }
      item["hit_fields"] = globalFields(h.Fields);
      items.push_back(std::move(item));
    }
    return {};
  }

  kit::Status searchKanban(const kit::Context& ctx, const std::string& q, std::vector<kit::JSON>& items) {
    auto hits = kanban_(ctx, q, kGlobalSourceLimit);
    if (!hits) return kit::Fail(globalSourceFailure("kanban", hits.error()));
    for (const port::KanbanHit& h : *hits) {
      kit::JSON item;
      // Each level names its parents: an item carries its board and column, a column its board,
      // and a board nothing more. Unknown kinds fall through to the board case.
      if (h.Kind == "item") {
        item = globalItem("kanban", "item", h.Item.ID, h.Item.Title, h.Snippet);
        item["board_id"] = h.BoardID;
        item["board_title"] = h.BoardTitle;
        item["column_id"] = h.Item.ColumnID;
        item["column_title"] = h.ColumnTitle;
      } else if (h.Kind == "column") {
        item = globalItem("kanban", "column", h.Column.ID, h.Column.Title, h.Snippet);
        item["board_id"] = h.BoardID;
        item["board_title"] = h.BoardTitle;
      } else {
        item = globalItem("kanban", "board", h.Board.ID, h.Board.Title, h.Snippet);
      }
      item["hit_fields"] = globalFields(h.Fields);
      items.push_back(std::move(item));
    }
    return {};
  }

  kit::Status searchPlans(const kit::Context& ctx, const std::string& q, std::vector<kit::JSON>& items) {
    auto hits = plans_(ctx, q, kGlobalSourceLimit);
    if (!hits) return kit::Fail(globalSourceFailure("plan", hits.error()));
    for (const port::PlanHit& h : *hits) {
      kit::JSON item = globalItem("plan", "item", h.Item.ID, h.Item.Title, h.Snippet);
      item["hit_fields"] = globalFields(h.Fields);
      items.push_back(std::move(item));
    }
    return {};
  }

  kit::Status searchSessions(const kit::Context& ctx, const std::string& q, std::vector<kit::JSON>& items) {
    auto hits = sessions_->Search(ctx, q, kGlobalSourceLimit);
    if (!hits) return kit::Fail(globalSourceFailure("session", hits.error()));
    // Session items have no hit_fields key, because GlobalSession carries no list of matched
    // fields.
    for (const GlobalSession& s : *hits) items.push_back(globalItem("session", "session", s.InstanceID, s.Title, s.Snippet));
    return {};
  }

  GlobalArchiveSearch archive_;
  port::NoteSearch notes_;
  port::PlanSearch plans_;
  port::KanbanSearch kanban_;
  std::shared_ptr<GlobalSessions> sessions_;
};

}  // namespace

// A null source is accepted here and shows up only as an error from Run, so the tool can still be
// registered.
std::shared_ptr<core::Tool> NewSearchGlobal(GlobalArchiveSearch archive, port::NoteSearch notes, port::PlanSearch plans,
                                            port::KanbanSearch kanban, std::shared_ptr<GlobalSessions> sessions) {
  return std::make_shared<SearchGlobalTool>(std::move(archive), std::move(notes), std::move(plans), std::move(kanban),
                                            std::move(sessions));
}

}  // namespace app::tool
