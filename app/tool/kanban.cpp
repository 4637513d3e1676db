/*
 * Turns JSON tool calls into calls on port::Kanbans and the answers back into tool results. Each
 * Def struct describes one tool, its name, description, parameter schema and Run, and KanbanTools
 * binds them all to one shared api. Run decodes the raw text into an argument struct, checks the
 * ids it needs, calls the api and wraps the outcome under the tool's name, returning at the first
 * failure. Titles, colors, modes and positions are passed on unchecked, so their rules live behind
 * the api. Column and item writes share field lists, which keep decoding, creating and updating in
 * step.
 */
#include "app/tool/kanban.h"

#include <optional>
#include <utility>

#include "app/tool/util.h"
#include "app/view/view.h"

namespace app::tool {

namespace core = harness::core;

namespace {

// Names the family for FamilyTools, which takes it as a template argument next to the port type.
struct KanbanFamily {
  // The failure text for tools built over a null api; the header promises this wording, so change
  // both together.
  static constexpr char kMissing[] = "kanban service is not configured";
};

// The sixteen colors offered in the schemas. Nothing here checks an argument against them; a bad
// color is turned down by the api call. The descriptions of CreateKanbanColumn and
// CreateKanbanItem spell out the same names, so a new color must be added there too.
const std::vector<std::string> kCardColorEnum = {"white", "sky",  "mint", "peach",  "lemon", "lilac", "rose",  "sand",
                                                 "fog",   "coral", "teal", "indigo", "amber", "blush", "ocean", "sage"};

// The description varies by caller because a create demands a color while an update may omit it;
// the key and the allowed values stay the same.
Param cardColor(std::string description) { return {"color", "string", std::move(description), kCardColorEnum}; }
Param boardIDParam() { return {"board_id", "string", "看板 id"}; }
// The key says column while the text calls it a card, following the wording split set out in the
// header.
Param columnIDParam() { return {"column_id", "string", "卡片 id"}; }
Param itemIDParam() { return {"item_id", "string", "条目 id"}; }

// Fields pairs JSON keys with members, so decodeArgs needs no knowledge of the struct. A key
// missing here would never be filled in.
struct BoardIDArgs {
  std::string board_id;
  void Fields(ArgFields& f) { f("board_id", board_id); }
};
// Serves both board writes: the create reads only title, the update reads both. A missing title
// stays an empty string, which the service then rejects.
struct BoardTitleArgs {
  std::string board_id, title;
  void Fields(ArgFields& f) {
    f("board_id", board_id);
    f("title", title);
  }
};
// mode is kept as plain text, since the accepted spellings are decided by the api and not by this
// struct.
struct ArrangeArgs {
  std::string board_id, mode;
  void Fields(ArgFields& f) {
    f("board_id", board_id);
    f("mode", mode);
  }
};
// The fields of a column and of a card as the tools take them, in one list
// that the create and the update tool share: plainly for a create, each
// optional for an update (absent: unchanged). Each names a field's key, its
// argument, and the members of the input and of the stored record it stands
// for.
template <typename T>
using Plain = T;

// F decides how absence looks. With Plain an absent x is simply 0.0 and cannot be told from a
// given 0; with std::optional it is empty, while a given 0 holds a value.
template <template <typename> class F>
struct ColumnFields {
  // The braces value-initialize each member, so a Plain list starts as empty strings, zeros and
  // false instead of indeterminate numbers.
  F<std::string> title{}, color{};
  F<double> x{}, y{}, width{}, height{};
  F<bool> show_numbers{};
  // Self is deduced so that one list serves both a mutable struct being decoded and a const one
  // being read. The members differ in type, so fn must be a generic callable.
  template <typename Self, typename Fn>
  static void Each(Self& self, Fn&& fn) {
    using In = port::KanbanColumnInput;
    using Rec = store::KanbanColumn;
    // Each entry ties four things together: JSON key, argument, input member and stored member. A
    // new column field needs one here, or it is neither decoded nor carried over by an update.
    fn("title", self.title, &In::Title, &Rec::Title);
    fn("color", self.color, &In::Color, &Rec::Color);
    fn("x", self.x, &In::X, &Rec::X);
    fn("y", self.y, &In::Y, &Rec::Y);
    fn("width", self.width, &In::Width, &Rec::Width);
    fn("height", self.height, &In::Height, &Rec::Height);
    fn("show_numbers", self.show_numbers, &In::ShowNumbers, &Rec::ShowNumbers);
  }
};

// Works like ColumnFields, with the item records as targets. done is part of the list, so an item
// can be created already struck out.
template <template <typename> class F>
struct ItemFields {
  F<std::string> title{}, color{};
  F<bool> done{}, show_numbers{};
  template <typename Self, typename Fn>
  static void Each(Self& self, Fn&& fn) {
    using In = port::KanbanItemInput;
    using Rec = store::KanbanItem;
    fn("title", self.title, &In::Title, &Rec::Title);
    fn("color", self.color, &In::Color, &Rec::Color);
    fn("done", self.done, &In::Done, &Rec::Done);
    fn("show_numbers", self.show_numbers, &In::ShowNumbers, &Rec::ShowNumbers);
  }
};

// The arguments of a create or update tool: the id of what it acts on, then
// the shared fields.
template <typename FieldList>
struct WriteArgs {
  // Differs by tool: a column create is keyed by its board, an item create by its column, and an
  // update by the record itself. It must be set before decoding, because Fields passes it on as
  // the key.
  const char* id_key;
  std::string id;
  FieldList fields;
  void Fields(ArgFields& f) {
    f(id_key, id);
    // The two member pointers go unused here; decoding needs only the key and a reference through
    // which the argument is filled.
    FieldList::Each(fields, [&](const char* key, auto& arg, auto, auto) { f(key, arg); });
  }
};

// A create's input: every field as given.
template <typename In, typename FieldList>
In createInput(const FieldList& given) {
  // Members of In that have no entry in Each keep whatever In gives them by default.
  In in;
  // Copies without asking whether a field was sent, so an omitted width reaches the service as 0,
  // and the service picks the default.
  FieldList::Each(given, [&](const char*, const auto& arg, auto member, auto) { in.*member = arg; });
  return in;
}

template <typename FieldList>
bool anyFieldGiven(const FieldList& given) {
  bool any = false;
  // Tests for presence, not value: width 0, done false and an empty title all count as given.
  // Needs the std::optional form of a list, since plain values have no has_value.
  FieldList::Each(given, [&](const char*, const auto& arg, auto, auto) { any = any || arg.has_value(); });
  return any;
}

// An update's input: the stored record with the given fields over it.
template <typename In, typename Rec, typename FieldList>
In updateInput(const Rec& current, const FieldList& given) {
  In in;
  FieldList::Each(given, [&](const char*, const auto& arg, auto member, auto stored) {
    // Copy first, then overlay, so that an absent argument leaves the stored value standing. With
    // a stored title "g" and y 100, sending only width 0 yields "g", 100 and 0. Without the copy,
    // every omitted field would be reset to its default.
    in.*member = current.*stored;
    overlay(in.*member, arg);
  });
  return in;
}

using CreateColumnArgs = WriteArgs<ColumnFields<Plain>>;
using UpdateColumnArgs = WriteArgs<ColumnFields<std::optional>>;
struct ColumnIDArgs {
  std::string column_id;
  void Fields(ArgFields& f) { f("column_id", column_id); }
};
using CreateItemArgs = WriteArgs<ItemFields<Plain>>;
using UpdateItemArgs = WriteArgs<ItemFields<std::optional>>;
struct MoveItemArgs {
  std::string item_id, column_id;
  // Stays 0 when the key is absent, so such a move goes to the top of the column.
  int64_t sort_index = 0;
  void Fields(ArgFields& f) {
    f("item_id", item_id);
    f("column_id", column_id);
    f("sort_index", sort_index);
  }
};
struct ItemIDArgs {
  std::string item_id;
  void Fields(ArgFields& f) { f("item_id", item_id); }
};

// Returns one entry per board in its listed view, which carries a column count and not the columns
// themselves.
struct ListKanbanBoardsDef {
  static constexpr char kName[] = "ListKanbanBoards";
  static constexpr char kDescription[] =
      "列出全部任务看板（id、标题、卡片数、排列方式）。操作某块看板之前先调用本工具或 GetKanbanBoard 拿到 id，"
      "不要编造 id。";
  // True only for the two tools that read; every tool that changes a board, column or item sets it
  // to false.
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({}); }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    NoArgs a;
    // Decoding runs even though there are no arguments; an empty string is accepted as well as an
    // empty object.
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    return itemsResult(kName, api.List(ctx), view::ForTool<view::KanbanBoardListed>);
  }
};

// The full read of a board, and the source of the column and item ids that the other tools ask
// for.
struct GetKanbanBoardDef {
  static constexpr char kName[] = "GetKanbanBoard";
  static constexpr char kDescription[] =
      "读取一块任务看板的完整内容：标题、视口、排列方式、全部卡片与条目。增删改卡片或条目前先调用，"
      "确认现有 id。board_id 来自 ListKanbanBoards。"
      "卡片 id 字段名为 column_id。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({boardIDParam()}, {"board_id"}); }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    BoardIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // Stops a missing or blank id here, with a message naming the key, before the api is asked to
    // look anything up.
    if (auto st = requireIDs({{"board_id", a.board_id}}); !st) return kit::Fail(st.error());
    return viewResult(kName, api.Load(ctx, a.board_id), view::ForTool<view::KanbanBoard>);
  }
};

// Needs no id check, since the service assigns the id; the returned board holds it along with the
// starting columns.
struct CreateKanbanBoardDef {
  static constexpr char kName[] = "CreateKanbanBoard";
  static constexpr char kDescription[] =
      "新建一块任务看板。title 必填。创建后会带上默认卡片。不要编造 id，"
      "后续用返回的 board_id。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({{"title", "string", "看板名称"}}, {"title"}); }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    BoardTitleArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    return viewResult(kName, api.Create(ctx, a.title), view::ForTool<view::KanbanBoard>);
  }
};

// Changes the title alone; the arrangement has its own tool, and columns and items have theirs.
struct UpdateKanbanBoardDef {
  static constexpr char kName[] = "UpdateKanbanBoard";
  static constexpr char kDescription[] =
      "修改任务看板标题。board_id 与 title 必填。删除请用 DeleteKanbanBoard。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema({boardIDParam(), {"title", "string", "看板名称"}}, {"board_id", "title"});
  }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    BoardTitleArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"board_id", a.board_id}}); !st) return kit::Fail(st.error());
    return viewResult(kName, api.UpdateTitle(ctx, a.board_id, a.title), view::ForTool<view::KanbanBoard>);
  }
};

// Takes the board's columns and items with it, as the description tells the model.
struct DeleteKanbanBoardDef {
  static constexpr char kName[] = "DeleteKanbanBoard";
  static constexpr char kDescription[] =
      "删除一块任务看板及其全部卡片和条目。不可恢复。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({boardIDParam()}, {"board_id"}); }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    BoardIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"board_id", a.board_id}}); !st) return kit::Fail(st.error());
    // The api reports only success or an error here, so there is no record to show afterwards.
    if (auto st = api.Delete(ctx, a.board_id); !st) return kit::Fail(st.error());
    // Echoes the id next to the ok flag, so the caller can see which board went.
    return okResult(kName, {{"board_id", a.board_id}});
  }
};

// Sets the arrange mode and returns the board as it stands afterwards.
struct ArrangeKanbanBoardDef {
  static constexpr char kName[] = "ArrangeKanbanBoard";
  static constexpr char kDescription[] =
      "设置任务看板排列方式。mode 只能是 natural（自然排列）或 order（顺序排列）"
      "。顺序排列时新增或删除卡片后应再调用本工具。board_id 来自 ListKanbanBoards 或 GetKanbanBoard。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    // The enum only guides the model. Run hands mode on as received, so a value such as "Order"
    // still reaches the api and fails there.
    return objectSchema({boardIDParam(), {"mode", "string", "natural 自然排列 / order 顺序排列", {"natural", "order"}}},
                        {"board_id", "mode"});
  }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    ArrangeArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"board_id", a.board_id}}); !st) return kit::Fail(st.error());
    return viewResult(kName, api.SaveArrange(ctx, a.board_id, a.mode), view::ForTool<view::KanbanBoard>);
  }
};

// Shares its field list with UpdateKanbanColumn but uses the plain form, in which an omitted field
// and a zero look alike.
struct CreateKanbanColumnDef {
  static constexpr char kName[] = "CreateKanbanColumn";
  static constexpr char kDescription[] =
      "在任务看板上新建一张卡片。board_id、title、color 必填。"
      "color 只能是 white / sky / mint / peach / lemon / lilac / rose / sand / fog / coral / teal / indigo / amber / blush / ocean / sage。"
      "x/y 都省略时自动排到右侧。width 省略则为 300。height 省略则随内容。"
      "卡片 id 字段名为 column_id。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    // These keys must match those in ColumnFields::Each, plus board_id. The schema and the decoder
    // are separate lists, and nothing ties them together at compile time.
    return objectSchema(
        {
            boardIDParam(),
            {"title", "string", "卡片标题"},
            cardColor("卡片颜色"),
            {"x", "number", "画布 X；与 y 都省略时自动排到右侧"},
            {"y", "number", "画布 Y"},
            {"width", "number", "卡片宽度；省略则为 300"},
            {"height", "number", "卡片高度；省略则随内容"},
            {"show_numbers", "boolean", "是否显示条目编号"},
        },
        {"board_id", "title", "color"});
  }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    // Sets id_key only; the id and the fields start empty and are filled by decodeArgs.
    CreateColumnArgs a{"board_id"};
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"board_id", a.id}}); !st) return kit::Fail(st.error());
    auto in = createInput<port::KanbanColumnInput>(a.fields);
    // x and y both 0 mean automatic placement to the service, whether they were omitted or sent as
    // 0.
    return viewResult(kName, api.CreateColumn(ctx, a.id, in), view::ForTool<view::KanbanColumn>);
  }
};

// A partial update for the caller but a full one for the api: the stored column is read, the given
// fields are laid over it, and the whole input is sent.
struct UpdateKanbanColumnDef {
  static constexpr char kName[] = "UpdateKanbanColumn";
  static constexpr char kDescription[] =
      "修改任务看板上一张卡片的标题、颜色、坐标、宽度、高度或是否显示条目编号。"
      "column_id 必填（卡片 id），至少改一个字段。未传字段保持原值。"
      "删除请用 DeleteKanbanColumn。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            columnIDParam(),
            {"title", "string", "卡片标题；省略则不变"},
            cardColor("卡片颜色；省略则不变"),
            {"x", "number", "画布 X；省略则不变"},
            {"y", "number", "画布 Y；省略则不变"},
            {"width", "number", "卡片宽度；省略则不变"},
            {"height", "number", "卡片高度；省略则不变"},
            {"show_numbers", "boolean", "是否显示条目编号；省略则不变"},
        },
        {"column_id"});
  }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    UpdateColumnArgs a{"column_id"};
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"column_id", a.id}}); !st) return kit::Fail(st.error());
    // Checked before the read, so a call that changes nothing costs no lookup. A field sent as
    // null counts as not given.
    if (!anyFieldGiven(a.fields)) return kit::Fail("at least one field is required to update");
    // Supplies the values for omitted fields, and makes an unknown column fail before any write.
    auto cur = api.GetColumn(ctx, a.id);
    if (!cur) return kit::Fail(cur.error());
    auto in = updateInput<port::KanbanColumnInput>(*cur, a.fields);
    return viewResult(kName, api.UpdateColumn(ctx, a.id, in), view::ForTool<view::KanbanColumn>);
  }
};

// Removes the column's items as well; the answer holds only the column id and the ok flag.
struct DeleteKanbanColumnDef {
  static constexpr char kName[] = "DeleteKanbanColumn";
  static constexpr char kDescription[] =
      "删除任务看板上的一张卡片及其全部条目。不可恢复。column_id 是卡片 id。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({columnIDParam()}, {"column_id"}); }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    ColumnIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"column_id", a.column_id}}); !st) return kit::Fail(st.error());
    if (auto st = api.DeleteColumn(ctx, a.column_id); !st) return kit::Fail(st.error());
    return okResult(kName, {{"column_id", a.column_id}});
  }
};

// The id names the column that receives the item. The service chooses the position, so the input
// has no sort_index.
struct CreateKanbanItemDef {
  static constexpr char kName[] = "CreateKanbanItem";
  static constexpr char kDescription[] =
      "在指定卡片末尾新建一条条目。column_id、title、color 必填。"
      "column_id 是卡片 id。color 只能是 white / sky / mint / peach / lemon / lilac / rose / sand / fog / coral / teal / indigo / amber / blush / ocean / sage。"
      "划掉把 done 设为 true。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            columnIDParam(),
            {"title", "string", "条目标题"},
            cardColor("条目颜色"),
            {"done", "boolean", "是否划掉"},
            {"show_numbers", "boolean", "是否显示编号"},
        },
        {"column_id", "title", "color"});
  }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    CreateItemArgs a{"column_id"};
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"column_id", a.id}}); !st) return kit::Fail(st.error());
    // An omitted done or show_numbers becomes false, and an omitted title becomes an empty string.
    auto in = createInput<port::KanbanItemInput>(a.fields);
    return viewResult(kName, api.CreateItem(ctx, a.id, in), view::ForTool<view::KanbanItem>);
  }
};

// Follows the same read, overlay and write steps as UpdateKanbanColumn. Position and column are
// not among its fields; moving is left to MoveKanbanItem.
struct UpdateKanbanItemDef {
  static constexpr char kName[] = "UpdateKanbanItem";
  static constexpr char kDescription[] =
      "修改一条条目的标题、颜色、划掉状态或是否显示编号。item_id 必填，"
      "至少改一个字段。未传字段保持原值。划掉把 done 设为 true。删除请用 DeleteKanbanItem。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            itemIDParam(),
            {"title", "string", "条目标题；省略则不变"},
            cardColor("条目颜色；省略则不变"),
            {"done", "boolean", "是否划掉；省略则不变"},
            {"show_numbers", "boolean", "是否显示编号；省略则不变"},
        },
        {"item_id"});
  }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    UpdateItemArgs a{"item_id"};
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"item_id", a.id}}); !st) return kit::Fail(st.error());
    // Presence is what counts, so sending done as false is a valid way to reopen an item.
    if (!anyFieldGiven(a.fields)) return kit::Fail("at least one field is required to update");
    auto cur = api.GetItem(ctx, a.id);
    if (!cur) return kit::Fail(cur.error());
    auto in = updateInput<port::KanbanItemInput>(*cur, a.fields);
    return viewResult(kName, api.UpdateItem(ctx, a.id, in), view::ForTool<view::KanbanItem>);
  }
};

// Handles both a reorder within one column and a move to another, depending on whether column_id
// is the item's present column.
struct MoveKanbanItemDef {
  static constexpr char kName[] = "MoveKanbanItem";
  static constexpr char kDescription[] =
      "把一条条目移到指定卡片的指定位置。item_id、column_id、sort_index 必填。"
      "column_id 是目标卡片 id；sort_index 从 0 起。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            itemIDParam(),
            {"column_id", "string", "目标卡片 id"},
            {"sort_index", "integer", "目标卡片中的位置，从 0 起"},
        },
        {"item_id", "column_id", "sort_index"});
  }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    MoveItemArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // Both ids are checked in one call; sort_index is left to the api, which knows how many items
    // the column holds.
    if (auto st = requireIDs({{"item_id", a.item_id}, {"column_id", a.column_id}}); !st) return kit::Fail(st.error());
    return viewResult(kName, api.MoveItem(ctx, a.item_id, a.column_id, a.sort_index), view::ForTool<view::KanbanItem>);
  }
};

// Deletes by item id alone; the column is not needed to find the item.
struct DeleteKanbanItemDef {
  static constexpr char kName[] = "DeleteKanbanItem";
  static constexpr char kDescription[] =
      "删除任务看板上的一条条目。不可恢复。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({itemIDParam()}, {"item_id"}); }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    ItemIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"item_id", a.item_id}}); !st) return kit::Fail(st.error());
    if (auto st = api.DeleteItem(ctx, a.item_id); !st) return kit::Fail(st.error());
    return okResult(kName, {{"item_id", a.item_id}});
  }
};

}  // namespace

std::vector<std::shared_ptr<core::Tool>> KanbanTools(std::shared_ptr<port::Kanbans> api) {
  // The order of this list is the order of the returned tools, which the header documents. A new
  // Def has no effect until it is added here.
  return FamilyTools<port::Kanbans, KanbanFamily, ListKanbanBoardsDef, GetKanbanBoardDef, CreateKanbanBoardDef,
                     UpdateKanbanBoardDef, DeleteKanbanBoardDef, ArrangeKanbanBoardDef, CreateKanbanColumnDef,
                     UpdateKanbanColumnDef, DeleteKanbanColumnDef, CreateKanbanItemDef, UpdateKanbanItemDef,
                     MoveKanbanItemDef, DeleteKanbanItemDef>(api);
}

}  // namespace app::tool
