/*
 * Turns JSON tool calls about notebooks and their pages into calls on port::Notes and renders the
 * answers as tool results. Each Def struct bundles a name, a description and a schema for the
 * model with a static Run, and NoteTools hands the structs to FamilyTools as template arguments. A
 * Run decodes the raw arguments into an Args struct, checks the ids it needs, calls the service
 * and passes the outcome to a result helper, stopping at the first error. The two updates read the
 * stored record before writing, because the service input carries a whole record and not a set of
 * changes.
 */
#include "app/tool/note.h"

#include <optional>
#include <utility>

#include "app/tool/util.h"
#include "app/view/view.h"

namespace app::tool {

namespace core = harness::core;

namespace {

// Passed to FamilyTools as a type, so the text for a null api is fixed at compile time and shared
// by the whole family.
struct NoteFamily {
  static constexpr char kMissing[] = "note service is not configured";
};

// Notebook and page parameters share this list. It only goes into the schema: no Run compares a
// color with it, so an unlisted name travels on to the service call. The CreateNotebook
// description spells out the same names in prose, so a change here has to be made there too.
const std::vector<std::string> kNoteColorEnum = {
    "none", "white", "snow", "ivory", "cloud", "mist",  "petal", "frost", "lilac", "linen", "yellow", "peach", "mint",
    "sky",  "lavender", "rose", "cream", "fog", "coral", "lemon", "teal", "indigo", "sand", "blush", "ocean", "amber"};

// Takes the description from the caller because the meaning of an omitted color differs: yellow
// for a new notebook, cloud for a new page, unchanged for an update.
Param noteColor(std::string description) { return {"color", "string", std::move(description), kNoteColorEnum}; }
Param notebookIDParam() { return {"notebook_id", "string", "思维笔记 id"}; }
Param pageIDParam() { return {"page_id", "string", "页面 id"}; }

// Fields pairs each JSON key with the member it fills. A key that is absent from the call leaves
// the member at its initial value, which is how Run recognizes a missing limit.
struct NoteSearchArgs {
  std::string q;
  // Kept at 64 bits so that Run can test the range before it narrows the number to int. 0 lies
  // outside the accepted range and so stands for not given.
  int64_t limit = 0;
  void Fields(ArgFields& f) {
    f("q", q);
    f("limit", limit);
  }
};

// An omitted id leaves the string empty, which requireIDs then reports as missing; decoding alone
// does not refuse it.
struct NotebookIDArgs {
  std::string notebook_id;
  void Fields(ArgFields& f) { f("notebook_id", notebook_id); }
};

struct PageIDArgs {
  std::string notebook_id, page_id;
  void Fields(ArgFields& f) {
    f("notebook_id", notebook_id);
    f("page_id", page_id);
  }
};

// Plain members suffice here, because a new notebook has no old value to keep: an omitted
// description and an empty one both arrive as an empty string.
struct CreateNotebookArgs {
  std::string title, description, color;
  bool pinned = false;
  void Fields(ArgFields& f) {
    f("title", title);
    f("description", description);
    f("color", color);
    f("pinned", pinned);
  }
};

// The optionals keep omitted apart from empty. Without "description" the member stays nullopt and
// the stored text survives, while "description":"" holds an empty string and clears it. A JSON
// null counts as not given.
struct UpdateNotebookArgs {
  std::string notebook_id;
  std::optional<std::string> title, description, color;
  std::optional<bool> pinned;
  void Fields(ArgFields& f) {
    f("notebook_id", notebook_id);
    f("title", title);
    f("description", description);
    f("color", color);
    f("pinned", pinned);
  }
};

// Of these only notebook_id is checked by Run; title, body and color may be empty.
struct CreatePageArgs {
  std::string notebook_id, title, body, color;
  void Fields(ArgFields& f) {
    f("notebook_id", notebook_id);
    f("title", title);
    f("body", body);
    f("color", color);
  }
};

// The ids are plain strings because they are required, the rest optional so that Run can tell
// which fields to merge.
struct UpdatePageArgs {
  std::string notebook_id, page_id;
  std::optional<std::string> title, body, color;
  void Fields(ArgFields& f) {
    f("notebook_id", notebook_id);
    f("page_id", page_id);
    f("title", title);
    f("body", body);
    f("color", color);
  }
};

// Leaves the body out of a listing, where the tests find body_len instead, so that many long pages
// do not fill the model's context.
kit::OrderedJSON pageListView(const store::NotebookPage& p) {
  return view::NotebookPage(p, view::Reader::kTool, view::PageForm::kListed);
}

// Get, create and update all answer in this form, so after a write the model sees the full page
// the service returned.
kit::OrderedJSON pageView(const store::NotebookPage& p) {
  return view::NotebookPage(p, view::Reader::kTool, view::PageForm::kFull);
}

// Builds one of two shapes, told apart by "kind". Only a Kind of exactly "page" reads h.Page; any
// other value is rendered from h.Notebook.
kit::OrderedJSON noteSearchItem(const port::NoteHit& h) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  if (h.Kind == "page") {
    v["kind"] = "page";
    v["id"] = h.Page.ID;
    // GetNotebookPage needs both ids, so a page hit carries its notebook's id and can be opened
    // without a listing in between.
    v["notebook_id"] = h.Page.NotebookID;
    v["notebook_title"] = h.Page.NotebookTitle;
    v["title"] = h.Page.Title;
  } else {
    v["kind"] = "notebook";
    v["id"] = h.Notebook.ID;
    v["title"] = h.Notebook.Title;
  }
  v["snippet"] = h.Snippet;
  v["hit_fields"] = stringList(h.Fields);
  return v;
}

struct ListNotebooksDef {
  static constexpr char kName[] = "ListNotebooks";
  static constexpr char kDescription[] =
      "列出全部思维笔记（id、标题、描述、颜色、是否置顶、页数）。读写某一本之前先调用本工具或 GetNotebook 拿到 notebook_id，"
      "不要编造 id。";
  // Among these tools the ones that only read set this true and the ones that write set it false;
  // a new Def has to choose in the same way.
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({}); }
  static kit::Result<core::ToolResult> Run(port::Notes& api, const kit::Context& ctx, std::string_view raw) {
    // Even without parameters the input is decoded, so that a wrong shape is refused: an empty
    // string and {} pass, while [1] gives a decode error.
    NoArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // The service's result is passed on unopened, so the helper deals with failure as well as
    // success. An empty list becomes {"items":[]}.
    return itemsResult(kName, api.ListNotebooks(ctx), view::ForTool<view::Notebook>);
  }
};

struct SearchNotebookContentDef {
  static constexpr char kName[] = "SearchNotebookContent";
  static constexpr char kDescription[] =
      "按关键词检索思维笔记标题/描述，以及页标题/正文。直接查业务库，不经过全文索引。"
      "返回本或页的摘要和一行摘录，不含页全文。读某一页请再用 GetNotebookPage。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() {
    return objectSchema(
        {
            {"q", "string", "关键词，匹配思维笔记标题/描述或页标题/正文"},
            {"limit", "integer", "最多返回条数，默认 40，最大 40"},
        },
        {"q"});
  }
  static kit::Result<core::ToolResult> Run(port::Notes& api, const kit::Context& ctx, std::string_view raw) {
    NoteSearchArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // Anything outside 1 to 40 becomes 40, not the nearest bound: 7 stays 7, but 0, -3 and 100 all
    // give 40. The test runs on the 64-bit value, so the cast cannot change the number.
    int limit = a.limit >= 1 && a.limit <= 40 ? static_cast<int>(a.limit) : 40;
    return itemsResult(kName, api.Search(ctx, a.q, limit), noteSearchItem);
  }
};

struct GetNotebookDef {
  static constexpr char kName[] = "GetNotebook";
  static constexpr char kDescription[] =
      "读取一本思维笔记的元信息（不含正文）。页列表请用 ListNotebookPages，"
      "某一页正文用 GetNotebookPage。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({notebookIDParam()}, {"notebook_id"}); }
  static kit::Result<core::ToolResult> Run(port::Notes& api, const kit::Context& ctx, std::string_view raw) {
    NotebookIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // The check looks at the trimmed id, but the call below gets it as sent. A single space
    // therefore fails here, while a real id with spaces around it passes and then ends in
    // "notebook not found".
    if (auto st = requireIDs({{"notebook_id", a.notebook_id}}); !st) return kit::Fail(st.error());
    return viewResult(kName, api.GetNotebook(ctx, a.notebook_id), view::ForTool<view::Notebook>);
  }
};

struct CreateNotebookDef {
  static constexpr char kName[] = "CreateNotebook";
  static constexpr char kDescription[] =
      "新建一本思维笔记。title 必填。color 可选：none / white / snow / ivory / cloud / mist / petal / frost / lilac / linen / yellow / peach / mint / sky / lavender / rose / cream / fog / coral / lemon / teal / indigo / sand / blush / ocean / amber，"
      "省略为 yellow。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            {"title", "string", "思维笔记标题"},
            {"description", "string", "简介"},
            noteColor("封面颜色，省略为 yellow"),
            {"pinned", "boolean", "是否置顶，默认 false"},
        },
        {"title"});
  }
  static kit::Result<core::ToolResult> Run(port::Notes& api, const kit::Context& ctx, std::string_view raw) {
    CreateNotebookArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // Filled by position, so the order has to match port::NotebookInput; title, description and
    // color are all strings, and a swap would still compile. The model has no parameter for the
    // last two members, so they are constants.
    port::NotebookInput in{a.title, a.description, a.color, a.pinned, "", false};
    // A blank title or an unknown color is not caught above; the tests expect such calls to fail
    // with an error about that field.
    return viewResult(kName, api.CreateNotebook(ctx, in), view::ForTool<view::Notebook>);
  }
};

struct UpdateNotebookDef {
  static constexpr char kName[] = "UpdateNotebook";
  static constexpr char kDescription[] =
      "修改思维笔记的标题、简介、颜色或置顶。未传的字段保持原值。删除请用 DeleteNotebook。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            notebookIDParam(),
            {"title", "string", "标题；省略则不变"},
            {"description", "string", "简介；省略则不变，空字符串清空"},
            noteColor("封面颜色；省略则不变"),
            {"pinned", "boolean", "是否置顶；省略则不变"},
        },
        {"notebook_id"});
  }
  static kit::Result<core::ToolResult> Run(port::Notes& api, const kit::Context& ctx, std::string_view raw) {
    UpdateNotebookArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"notebook_id", a.notebook_id}}); !st) return kit::Fail(st.error());
    // Refuses a call that would only write the old values back. Presence counts, not content:
    // "pinned":false is enough to pass even if the notebook is already unpinned.
    if (!anyGiven(a.title, a.description, a.color, a.pinned)) {
      return kit::Fail("at least one field is required to update");
    }
    // Has to precede the write, since this is the only source of the values the model left out. An
    // unknown id also ends here.
    auto nb = api.GetNotebook(ctx, a.notebook_id);
    if (!nb) return kit::Fail(nb.error());
    port::NotebookInput in{nb->Title, nb->Description, nb->Color, nb->Pinned, "", false};
    // overlay replaces its target only if the optional holds a value. With
    // {"description":"","color":"mint"} on a yellow notebook, title and pinned keep their stored
    // values, the description becomes empty and the color mint.
    overlay(in.Title, a.title);
    overlay(in.Description, a.description);
    overlay(in.Color, a.color);
    overlay(in.Pinned, a.pinned);
    return viewResult(kName, api.UpdateNotebook(ctx, a.notebook_id, in), view::ForTool<view::Notebook>);
  }
};

struct DeleteNotebookDef {
  static constexpr char kName[] = "DeleteNotebook";
  static constexpr char kDescription[] =
      "删除一本思维笔记及其全部页面和图片。不可恢复。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({notebookIDParam()}, {"notebook_id"}); }
  static kit::Result<core::ToolResult> Run(port::Notes& api, const kit::Context& ctx, std::string_view raw) {
    NotebookIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"notebook_id", a.notebook_id}}); !st) return kit::Fail(st.error());
    if (auto st = api.DeleteNotebook(ctx, a.notebook_id); !st) return kit::Fail(st.error());
    // There is no record left to show, so the answer repeats the id, and okResult adds "ok":true.
    return okResult(kName, {{"notebook_id", a.notebook_id}});
  }
};

struct ListNotebookPagesDef {
  static constexpr char kName[] = "ListNotebookPages";
  static constexpr char kDescription[] =
      "列出一本思维笔记的全部页面（id、标题、排序、正文长度），不含正文。读某一页请再用 GetNotebookPage。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({notebookIDParam()}, {"notebook_id"}); }
  static kit::Result<core::ToolResult> Run(port::Notes& api, const kit::Context& ctx, std::string_view raw) {
    NotebookIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"notebook_id", a.notebook_id}}); !st) return kit::Fail(st.error());
    // Opened by hand instead of going through itemsResult, because the answer carries the
    // notebook's id beside the items.
    auto pages = api.ListPages(ctx, a.notebook_id);
    if (!pages) return kit::Fail(pages.error());
    // Trimmed for the answer only; ListPages received the id as sent.
    return marshalResult(kName, wrapObject({{"notebook_id", trimmed(a.notebook_id)},
                                            {"items", viewList(*pages, pageListView)}}));
  }
};

struct GetNotebookPageDef {
  static constexpr char kName[] = "GetNotebookPage";
  static constexpr char kDescription[] =
      "读取思维笔记某一页的完整正文。page_id 来自 ListNotebookPages。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({notebookIDParam(), pageIDParam()}, {"notebook_id", "page_id"}); }
  static kit::Result<core::ToolResult> Run(port::Notes& api, const kit::Context& ctx, std::string_view raw) {
    PageIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"notebook_id", a.notebook_id}, {"page_id", a.page_id}}); !st) {
      return kit::Fail(st.error());
    }
    // The page is looked up inside the given notebook: a valid page id under another notebook's id
    // fails with "note not found".
    return viewResult(kName, api.GetPage(ctx, a.notebook_id, a.page_id), pageView);
  }
};

// The HTML outline rules exist only in the texts shown to the model. Run neither parses nor
// converts the body, so a change in the expected structure has to be made in both the description
// and the schema, here and in UpdateNotebookPage.
struct CreateNotebookPageDef {
  static constexpr char kName[] = "CreateNotebookPage";
  static constexpr char kDescription[] =
      "在指定思维笔记末尾新建一页。title 是脑图中心节点，可空。body 必须是脑图用的 HTML："
      "h2 为一级分支，h3 为二级分支，其后的 p/ul/ol/blockquote 挂在最近标题下，"
      "li 为节点。不要用 h1、Markdown 或纯文本。color 可选，"
      "省略则为 cloud（云白）。不是工作空间文件，也不是思维画布。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            notebookIDParam(),
            {"title", "string", "页标题，可空"},
            {"body", "string",
             "页正文 HTML。标题是导图中心；h2 一级分支，h3 二级分支；其后 p/ul/ol/blockquote "
             "挂在最近标题下；li 是节点。不要用 h1、Markdown 或纯文本。可空"},
            noteColor("页颜色；省略则为 cloud"),
        },
        {"notebook_id"});
  }
  static kit::Result<core::ToolResult> Run(port::Notes& api, const kit::Context& ctx, std::string_view raw) {
    CreatePageArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"notebook_id", a.notebook_id}}); !st) return kit::Fail(st.error());
    // An omitted color goes on as an empty string, and the page comes back as cloud in the tests;
    // the default is not applied here.
    return viewResult(kName, api.CreatePage(ctx, a.notebook_id, port::NotePageInput{a.title, a.body, a.color}),
                      pageView);
  }
};

struct UpdateNotebookPageDef {
  static constexpr char kName[] = "UpdateNotebookPage";
  static constexpr char kDescription[] =
      "修改思维笔记某一页的标题、正文或颜色。未传的字段保持原值；传空字符串可清空标题/正文。"
      "先 GetNotebookPage。body 若要改，必须整页换成脑图用的 HTML："
      "标题是中心，h2 一级分支，h3 二级分支，p/ul/ol/blockquote 挂在最近标题下，"
      "li 为节点。不要改成 h1、Markdown 或纯文本。不是思维画布。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            notebookIDParam(),
            pageIDParam(),
            {"title", "string", "页标题；省略则不变"},
            {"body", "string",
             "页正文 HTML，省略则不变。要改就必须是整页导图结构：标题是中心，h2 一级分支，h3 二级分支，"
             "p/ul/ol/blockquote 挂在最近标题下，li 是节点。不要改成 h1、Markdown 或纯文本"},
            noteColor("页颜色；省略则不变"),
        },
        {"notebook_id", "page_id"});
  }
  static kit::Result<core::ToolResult> Run(port::Notes& api, const kit::Context& ctx, std::string_view raw) {
    UpdatePageArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"notebook_id", a.notebook_id}, {"page_id", a.page_id}}); !st) {
      return kit::Fail(st.error());
    }
    // Tested before the page is read, so a call with nothing to change costs no lookup.
    if (!anyGiven(a.title, a.body, a.color)) return kit::Fail("title, body or color is required");
    auto page = api.GetPage(ctx, a.notebook_id, a.page_id);
    if (!page) return kit::Fail(page.error());
    port::NotePageInput in{page->Title, page->Body, page->Color};
    overlay(in.Title, a.title);
    // The body is replaced whole and never patched: sending <h3>x</h3> over <h2>分支</h2> leaves
    // only the h3, which is why the description asks for the entire page.
    overlay(in.Body, a.body);
    // An empty color counts as given and overwrites the stored one in the input, unlike an omitted
    // color, which keeps it.
    overlay(in.Color, a.color);
    return viewResult(kName, api.UpdatePage(ctx, a.notebook_id, a.page_id, in), pageView);
  }
};

struct DeleteNotebookPageDef {
  static constexpr char kName[] = "DeleteNotebookPage";
  static constexpr char kDescription[] =
      "删除思维笔记中的一页。不可恢复。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({notebookIDParam(), pageIDParam()}, {"notebook_id", "page_id"}); }
  static kit::Result<core::ToolResult> Run(port::Notes& api, const kit::Context& ctx, std::string_view raw) {
    PageIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"notebook_id", a.notebook_id}, {"page_id", a.page_id}}); !st) {
      return kit::Fail(st.error());
    }
    if (auto st = api.DeletePage(ctx, a.notebook_id, a.page_id); !st) return kit::Fail(st.error());
    // Both ids are echoed, since a page is addressed by the pair.
    return okResult(kName, {{"notebook_id", a.notebook_id}, {"page_id", a.page_id}});
  }
};

}  // namespace

// A Def becomes a tool only by being listed here, and the order of the list is the one the header
// promises.
std::vector<std::shared_ptr<core::Tool>> NoteTools(std::shared_ptr<port::Notes> api) {
  return FamilyTools<port::Notes, NoteFamily, ListNotebooksDef, SearchNotebookContentDef, GetNotebookDef,
                     CreateNotebookDef, UpdateNotebookDef, DeleteNotebookDef, ListNotebookPagesDef, GetNotebookPageDef,
                     CreateNotebookPageDef, UpdateNotebookPageDef, DeleteNotebookPageDef>(api);
}

}  // namespace app::tool
