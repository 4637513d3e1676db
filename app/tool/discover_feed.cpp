// The day feeds of discover: the days with data, and the hots, news and
// follow posts of one day, each listed, read one by one or replaced whole.
#include <optional>
#include <utility>

#include "app/tool/discover_tools.h"
#include "app/view/view.h"

namespace app::tool {

namespace core = harness::core;

namespace {

// One definition of the day parameter for the three list and three replace schemas, so that their
// wording of the format can't drift apart.
Param feedDayParam() { return {"day", "string", "日历日 YYYY-MM-DD"}; }

struct DaysArgs {
  std::string kind;
  void Fields(ArgFields& f) { f("kind", kind); }
};
// The platform stays empty when omitted, and an empty filter means all platforms of the day.
struct HotListArgs {
  std::string day, platform;
  void Fields(ArgFields& f) {
    f("day", day);
    f("platform", platform);
  }
};
struct NewsListArgs {
  std::string day, region;
  void Fields(ArgFields& f) {
    f("day", day);
    f("region", region);
  }
};
// Both filters are optional and empty when omitted; only the day is checked by the tool.
struct PostListArgs {
  std::string day, follow_id, platform;
  void Fields(ArgFields& f) {
    f("day", day);
    f("follow_id", follow_id);
    f("platform", platform);
  }
};
// Argument reader for the three get tools, which differ only in the JSON name of their id: hot_id,
// news_id or post_id. The key is set at construction, before decoding, because Fields needs it to
// know what to read.
struct FeedIDArgs {
  std::string id;
  // Not owned: the text must outlive this object and its copies. The callers pass string literals,
  // which last for the whole program.
  const char* key;
  explicit FeedIDArgs(const char* k) : key(k) {}
  void Fields(ArgFields& f) { f(key, id); }
};

struct HotItemArgs {
  // Zero stands for no rank given. It is passed on as it is, and the service numbers such items by
  // position, so three items without ranks come back as 1, 2, 3.
  int64_t rank = 0;
  std::string title, heat, summary, url, source_ref, fetched_at;
  void Fields(ArgFields& f) {
    f("rank", rank);
    f("title", title);
    f("heat", heat);
    f("summary", summary);
    f("url", url);
    f("source_ref", source_ref);
    f("fetched_at", fetched_at);
  }
};
// Both times are kept as text here and parsed later by itemTime, so that an error can name the
// item's index.
struct NewsItemArgs {
  std::string source, region, title, summary, url, cover, published_at, source_ref, fetched_at;
  void Fields(ArgFields& f) {
    f("source", source);
    f("region", region);
    f("title", title);
    f("summary", summary);
    f("url", url);
    f("cover", cover);
    f("published_at", published_at);
    f("source_ref", source_ref);
    f("fetched_at", fetched_at);
  }
};
// likes is a display text rather than a number, as heat is for hots, so that a short form like
// 128K fits.
struct PostItemArgs {
  std::string text, media_hint, url, likes, published_at, source_ref, fetched_at;
  void Fields(ArgFields& f) {
    f("text", text);
    f("media_hint", media_hint);
    f("url", url);
    f("likes", likes);
    f("published_at", published_at);
    f("source_ref", source_ref);
    f("fetched_at", fetched_at);
  }
};

struct ReplaceHotsArgs {
  std::string day, platform;
  // Optional so that a missing or null list can be told from an empty one. An empty array clears
  // the scope, so treating a forgotten items as empty would delete a day's data by accident.
  std::optional<std::vector<HotItemArgs>> items;
  void Fields(ArgFields& f) {
    f("day", day);
    f("platform", platform);
    f("items", items);
  }
};
// There is no region here, since a news replacement covers the whole day across regions.
struct ReplaceNewsArgs {
  std::string day;
  std::optional<std::vector<NewsItemArgs>> items;
  void Fields(ArgFields& f) {
    f("day", day);
    f("items", items);
  }
};
// Day and follow_id together name the scope that is overwritten; posts of other accounts on that
// day are left alone.
struct ReplacePostsArgs {
  std::string day, follow_id;
  std::optional<std::vector<PostItemArgs>> items;
  void Fields(ArgFields& f) {
    f("day", day);
    f("follow_id", follow_id);
    f("items", items);
  }
};

// A time of item i, or "items[i]: invalid <name>: ..." for a bad text.
kit::Result<kit::Time> itemTime(size_t i, std::string_view text, std::string_view name) {
  // Empty text is no fault: an item without the time passes with an unset value. Only text that
  // can't be read as a time fails.
  auto t = parseToolTime(text, name);
  // The index is zero-based, so a bad first item reads "items[0]: ...". The service's own item
  // errors have another form, such as "hot 1: ...".
  if (!t) return kit::Fail(kit::Wrap(t.error(), "items[{}]", i));
  return *t;
}

// Shared ending of the three get tools, the counterpart of followResult for differing row types: R
// comes from the service call and the caller supplies the matching view function.
template <typename R, typename View>
kit::Result<core::ToolResult> feedResult(std::string_view name, const kit::Result<R>& r, View view) {
  if (!r) return kit::Fail(r.error());
  return marshalResult(name, view(*r));
}

// Common start of the get tools. The reader comes in by value, already built, because FeedIDArgs
// has no default constructor and must know its key before decoding; the filled copy is returned. A
// decoding error is reported before a missing id.
template <typename Args>
kit::Result<Args> readFeedID(std::string_view raw, Args a, const char* missing) {
  if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
  if (blank(a.id)) return kit::Fail(missing);
  return a;
}

struct ListDiscoverDaysDef {
  static constexpr char kName[] = "ListDiscoverDays";
  static constexpr char kDescription[] =
      "列出发现数据已有日历日。kind 只能是 hot、news、follow。"
      "读写热榜/新闻/关注动态前可先看有哪些天。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() {
    return objectSchema({{"kind", "string", "hot 热榜 / news 新闻 / follow 关注动态", {"hot", "news", "follow"}}},
                        {"kind"});
  }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    DaysArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // Only blankness is tested here. Unknown kinds are refused by ListDays, which is
    // case-sensitive: "Hot" fails although "hot" is valid.
    if (blank(a.kind)) return kit::Fail("kind is required");
    auto days = api.ListDays(ctx, a.kind);
    if (!days) return kit::Fail(days.error());
    // The kind is echoed without outer spaces, so " follow " comes back as "follow".
    return marshalResult(kName, wrapObject({{"kind", trimmed(a.kind)}, {"days", stringList(*days)}}));
  }
};

struct ListDiscoverHotsDef {
  static constexpr char kName[] = "ListDiscoverHots";
  static constexpr char kDescription[] =
      "按日历日列出社媒热榜。day 必填 YYYY-MM-DD；platform 可选，"
      "省略则返回该日全部平台。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() {
    return objectSchema({feedDayParam(), {"platform", "string", "平台；省略则返回该日全部平台"}}, {"day"});
  }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    HotListArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (blank(a.day)) return kit::Fail("day is required");
    // An omitted platform goes into the filter as an empty string, which selects the rows of all
    // platforms that day.
    auto hots = api.ListHots(ctx, store::DiscoverHotFilter{a.day, a.platform});
    if (!hots) return kit::Fail(hots.error());
    // The filters are echoed next to the rows, even when empty, so the answer has the same keys
    // each time: a day without data gives an empty items array and platform "".
    return marshalResult(kName, wrapObject({{"day", trimmed(a.day)},
                                            {"platform", trimmed(a.platform)},
                                            {"items", viewList(*hots, view::ForTool<view::DiscoverHot>)}}));
  }
};

struct GetDiscoverHotDef {
  static constexpr char kName[] = "GetDiscoverHot";
  static constexpr char kDescription[] =
      "读取一条社媒热榜。hot_id 来自 ListDiscoverHots。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({{"hot_id", "string", "热榜条目 id"}}, {"hot_id"}); }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    // The key given to FeedIDArgs must be the same name as in Schema, or the id the model sends
    // would not be found.
    auto a = readFeedID(raw, FeedIDArgs("hot_id"), "hot_id is required");
    if (!a) return kit::Fail(a.error());
    return feedResult(kName, api.GetHot(ctx, a->id), view::ForTool<view::DiscoverHot>);
  }
};

struct ReplaceDiscoverHotsDef {
  static constexpr char kName[] = "ReplaceDiscoverHots";
  static constexpr char kDescription[] =
      "覆盖某平台在某一天的热榜。day 与 platform 必填；items 必填，"
      "空数组表示清空该日该平台。不会改其它平台。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    // Describes one array element. Only the title is required; the rank and the times have
    // defaults further down the path.
    kit::JSON item = objectSchema(
        {
            {"rank", "integer", "排名，从 1 起；省略则按数组顺序"},
            {"title", "string", "标题"},
            {"heat", "string", "热度文案，如 128K"},
            {"summary", "string", "摘要"},
            {"url", "string", "链接"},
            {"source_ref", "string", "抓取源引用"},
            {"fetched_at", "string", "抓取时间 UTC RFC3339"},
        },
        {"title"});
    return objectSchema(
        {
            feedDayParam(),
            {"platform", "string", "平台，如 x / weibo / reddit"},
            {"items", "array", "覆盖该日该平台热榜；空数组表示清空。不会改其它平台。", {}, item},
        },
        {"day", "platform", "items"});
  }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    ReplaceHotsArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // The schema already marks these as required, but Run checks them itself, since decoding
    // leaves an absent field empty and reports no error. The order decides which message a call
    // with several gaps gets.
    if (blank(a.day)) return kit::Fail("day is required");
    if (blank(a.platform)) return kit::Fail("platform is required");
    if (!a.items) return kit::Fail("items is required");
    // The list is converted in full before the service is called, so one unreadable time anywhere
    // in it leaves the stored day as it was.
    std::vector<port::DiscoverHotInput> in;
    for (size_t i = 0; i < a.items->size(); ++i) {
      const HotItemArgs& it = (*a.items)[i];
      auto fetched = itemTime(i, it.fetched_at, "fetched_at");
      if (!fetched) return kit::Fail(fetched.error());
      // Filled by position in the field order of DiscoverHotInput. Five of the values are
      // neighbouring strings, so the compiler would not notice a swap.
      in.push_back({it.rank, it.title, it.heat, it.summary, it.url, it.source_ref, *fetched});
    }
    // Replaces the rows of this day and platform only; an empty list clears them. Other platforms
    // on the same day keep theirs.
    auto hots = api.ReplaceHots(ctx, a.day, a.platform, in);
    if (!hots) return kit::Fail(hots.error());
    // Shows the rows the service returned rather than the input, so the caller sees the ranks and
    // times filled in by the service.
    return marshalResult(kName, wrapObject({{"day", trimmed(a.day)},
                                            {"platform", trimmed(a.platform)},
                                            {"items", viewList(*hots, view::ForTool<view::DiscoverHot>)}}));
  }
};

struct ListDiscoverNewsDef {
  static constexpr char kName[] = "ListDiscoverNews";
  static constexpr char kDescription[] =
      "按日历日列出发现新闻。day 必填 YYYY-MM-DD；region 可选。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() {
    return objectSchema({feedDayParam(), {"region", "string", "地区；省略则返回该日全部"}}, {"day"});
  }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    NewsListArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (blank(a.day)) return kit::Fail("day is required");
    // An empty region selects the whole day, in the same way as an empty platform does for hots.
    auto news = api.ListNews(ctx, store::DiscoverNewsFilter{a.day, a.region});
    if (!news) return kit::Fail(news.error());
    return marshalResult(kName, wrapObject({{"day", trimmed(a.day)},
                                            {"region", trimmed(a.region)},
                                            {"items", viewList(*news, view::ForTool<view::DiscoverNews>)}}));
  }
};

struct GetDiscoverNewsDef {
  static constexpr char kName[] = "GetDiscoverNews";
  static constexpr char kDescription[] =
      "读取一条发现新闻。news_id 来自 ListDiscoverNews。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({{"news_id", "string", "新闻 id"}}, {"news_id"}); }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    auto a = readFeedID(raw, FeedIDArgs("news_id"), "news_id is required");
    if (!a) return kit::Fail(a.error());
    // a->id is passed with any outer spaces still on it; readFeedID has only made sure that it is
    // not blank.
    return feedResult(kName, api.GetNews(ctx, a->id), view::ForTool<view::DiscoverNews>);
  }
};

// Overwrites a day's news for all regions at once. To change one region, the call must also carry
// the items of the others, or they are lost.
struct ReplaceDiscoverNewsDef {
  static constexpr char kName[] = "ReplaceDiscoverNews";
  static constexpr char kDescription[] =
      "覆盖某一天的全部新闻。day 必填；items 必填，空数组表示清空该日新闻。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    // Source and title are the required names of an item. Run does not test them; the service
    // does, with messages such as "news 0: source is required".
    kit::JSON item = objectSchema(
        {
            {"source", "string", "媒体来源，如 Reuters"},
            {"region", "string", "地区，如 全球 / 欧洲"},
            {"title", "string", "标题"},
            {"summary", "string", "摘要"},
            {"url", "string", "链接"},
            {"cover", "string", "封面 URL"},
            {"published_at", "string", "发布时间 UTC RFC3339"},
            {"source_ref", "string", "抓取源引用"},
            {"fetched_at", "string", "抓取时间 UTC RFC3339"},
        },
        {"source", "title"});
    return objectSchema(
        {
            feedDayParam(),
            {"items", "array", "覆盖该日全部新闻；空数组表示清空。", {}, item},
        },
        {"day", "items"});
  }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    ReplaceNewsArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (blank(a.day)) return kit::Fail("day is required");
    if (!a.items) return kit::Fail("items is required");
    std::vector<port::DiscoverNewsInput> in;
    for (size_t i = 0; i < a.items->size(); ++i) {
      const NewsItemArgs& it = (*a.items)[i];
      // The publishing time is parsed first, so an item with two bad times reports published_at.
      auto published = itemTime(i, it.published_at, "published_at");
      if (!published) return kit::Fail(published.error());
      auto fetched = itemTime(i, it.fetched_at, "fetched_at");
      if (!fetched) return kit::Fail(fetched.error());
      // The two times are not side by side: published comes after cover, and fetched after
      // source_ref. Both have the same type, so exchanging them would compile and mislabel the
      // dates.
      in.push_back({it.source, it.region, it.title, it.summary, it.url, it.cover, *published, it.source_ref,
                    *fetched});
    }
    // The day's format has not been checked up to this point, only that it is not blank. The
    // service looks at the items first, so a bad day together with a faulty item reports the item.
    auto news = api.ReplaceNews(ctx, a.day, in);
    if (!news) return kit::Fail(news.error());
    return marshalResult(kName, wrapObject({{"day", trimmed(a.day)}, {"items", viewList(*news, view::ForTool<view::DiscoverNews>)}}));
  }
};

struct ListDiscoverFollowPostsDef {
  static constexpr char kName[] = "ListDiscoverFollowPosts";
  static constexpr char kDescription[] =
      "按日历日列出关注动态。day 必填 YYYY-MM-DD；follow_id 或 platform 可选过滤。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() {
    return objectSchema(
        {
            feedDayParam(),
            {"follow_id", "string", "关注账号 id；省略则返回该日全部关注动态"},
            {"platform", "string", "按账号平台过滤"},
        },
        {"day"});
  }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    PostListArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (blank(a.day)) return kit::Fail("day is required");
    // Field order is day, follow_id, platform. The filters are passed as typed: the platform " x"
    // matches nothing, although the answer echoes it as "x".
    auto posts = api.ListFollowPosts(ctx, store::DiscoverFollowPostFilter{a.day, a.follow_id, a.platform});
    if (!posts) return kit::Fail(posts.error());
    return marshalResult(kName, wrapObject({{"day", trimmed(a.day)},
                                            {"follow_id", trimmed(a.follow_id)},
                                            {"platform", trimmed(a.platform)},
                                            {"items", viewList(*posts, view::ForTool<view::DiscoverFollowPost>)}}));
  }
};

struct GetDiscoverFollowPostDef {
  static constexpr char kName[] = "GetDiscoverFollowPost";
  static constexpr char kDescription[] =
      "读取一条关注动态正文。post_id 来自 ListDiscoverFollowPosts。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({{"post_id", "string", "关注动态 id"}}, {"post_id"}); }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    auto a = readFeedID(raw, FeedIDArgs("post_id"), "post_id is required");
    if (!a) return kit::Fail(a.error());
    // Same path as the hot and news getters; a failed lookup passes through feedResult with the
    // service's message.
    return feedResult(kName, api.GetFollowPost(ctx, a->id), view::ForTool<view::DiscoverFollowPost>);
  }
};

struct ReplaceDiscoverFollowPostsDef {
  static constexpr char kName[] = "ReplaceDiscoverFollowPosts";
  static constexpr char kDescription[] =
      "覆盖某关注账号在某一天的动态。day 与 follow_id 必填；items 必填，"
      "空数组表示清空该日该账号。不会改其它账号。follow_id 来自 ListDiscoverFollows。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    // The text is the one required name of a post, and it is kept as sent, markup included.
    kit::JSON item = objectSchema(
        {
            {"text", "string", "正文"},
            {"media_hint", "string", "媒体提示，如图/视频"},
            {"url", "string", "原帖链接"},
            {"likes", "string", "互动数文案"},
            {"published_at", "string", "发布时间 UTC RFC3339"},
            {"source_ref", "string", "抓取源引用"},
            {"fetched_at", "string", "抓取时间 UTC RFC3339"},
        },
        {"text"});
    return objectSchema(
        {
            feedDayParam(),
            {"follow_id", "string", "关注账号 id，来自 ListDiscoverFollows"},
            {"items", "array", "覆盖该日该账号动态；空数组表示清空。不会改其它账号。", {}, item},
        },
        {"day", "follow_id", "items"});
  }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    ReplacePostsArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (blank(a.day)) return kit::Fail("day is required");
    // Catches only a blank id. An id that belongs to no account is refused by the service, even
    // when items is empty and there would be nothing to write.
    if (blank(a.follow_id)) return kit::Fail("follow_id is required");
    if (!a.items) return kit::Fail("items is required");
    std::vector<port::DiscoverPostInput> in;
    // Converts from the front and stops at the first bad time, so one error is reported per call
    // even if later items are bad too.
    for (size_t i = 0; i < a.items->size(); ++i) {
      const PostItemArgs& it = (*a.items)[i];
      auto published = itemTime(i, it.published_at, "published_at");
      if (!published) return kit::Fail(published.error());
      auto fetched = itemTime(i, it.fetched_at, "fetched_at");
      if (!fetched) return kit::Fail(fetched.error());
      // By position again: likes is the fourth string, and source_ref separates the two times as
      // it does for news.
      in.push_back({it.text, it.media_hint, it.url, it.likes, *published, it.source_ref, *fetched});
    }
    // The scope is one account on one day, so filling a day for several accounts takes one call
    // for each.
    auto posts = api.ReplaceFollowPosts(ctx, a.day, a.follow_id, in);
    if (!posts) return kit::Fail(posts.error());
    return marshalResult(kName, wrapObject({{"day", trimmed(a.day)},
                                            {"follow_id", trimmed(a.follow_id)},
                                            {"items", viewList(*posts, view::ForTool<view::DiscoverFollowPost>)}}));
  }
};

}  // namespace

// Lists the Defs in the order in which the tools are offered: the days first, then list, get and
// replace for each feed. DiscoverTools appends the result to the account tools and relies on this
// order.
std::vector<std::shared_ptr<core::Tool>> discoverFeedTools(const std::shared_ptr<port::Discover>& api) {
  return FamilyTools<port::Discover, DiscoverFamily, ListDiscoverDaysDef, ListDiscoverHotsDef, GetDiscoverHotDef,
                     ReplaceDiscoverHotsDef, ListDiscoverNewsDef, GetDiscoverNewsDef, ReplaceDiscoverNewsDef,
                     ListDiscoverFollowPostsDef, GetDiscoverFollowPostDef, ReplaceDiscoverFollowPostsDef>(api);
}

}  // namespace app::tool
