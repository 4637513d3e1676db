/*
 * Builds the table of gateway tools a model can call, and finds the HTTP method of a gateway
 * action in it. Text helpers word the parameter descriptions, a builder function per platform
 * lists its rows in short form, and add() turns each short row into a platformToolSpec stamped
 * with its platform. The first use of catalogue() runs the builders in a fixed order and keeps the
 * result in one static vector, which the public functions then read. The texts chain the tools
 * together by saying which reply field feeds which argument, so renaming a tool or a field means
 * changing the texts that mention it too.
 */
#include "internal/shopapi/catalogue.h"

#include <utility>

#include <fmt/format.h>

#include "kit/text.h"

namespace internal::shopapi {

namespace {

// The kinds of parameter description the catalogue uses, so that every
// tool words the same kind of value the same way.

platformParam req(std::string name, std::string description) {
  // The third value is Required. The strings arrive by value and are moved on, so a temporary from
  // words() or paging() is handed over without a copy, while a shared text such as user_id_src is
  // copied and stays usable in later rows.
  return platformParam{std::move(name), std::move(description), true};
}

// Also marks both halves of a one-of-two choice such as user_id and share_text. Required speaks
// for one parameter alone, so the rule that one of the two is needed has to be put in the row's
// note.
platformParam opt(std::string name, std::string description) {
  return platformParam{std::move(name), std::move(description), false};
}

// Words the model takes from the user's own phrasing.
std::string words(std::string_view example) { return fmt::format("搜索词，来自用户原话。例：{}", example); }

// A page number counted from 1.
const std::string kPage = "页码，从 1 起的数字。首页不传。例：2";

// The number only ends up in the example: pageSize() closes with 例：20 and pageSize(12) with 例：12.
// It is not a default, and no row puts a page size in its defaults.
std::string pageSize(int example = 20) { return fmt::format("每页条数。用户点名时传。例：{}", example); }

// An option value the model passes only when the user states it.
std::string stated(std::string_view kind) { return fmt::format("{}。用户明确说出才原样传，不要猜。", kind); }

// A paging value copied from a field of this tool's previous reply.
std::string paging(std::string_view word, std::string_view field) {
  // The word tells the model what kind of value it is, and the field must be spelled as in the
  // reply. That field can differ from the parameter's own name: max_cursor is described with
  // paging("游标", "maxCursor"), which gives 翻页游标。来自本工具上一页返回的 maxCursor, then the rule to copy it
  // unchanged and leave it out on the first page.
  return fmt::format("翻页{}。来自本工具上一页返回的 {}，原样复制。首页不传。", word, field);
}

// A paging value whose reply field the upstream names differently per call.
std::string pagingBare(std::string_view word) {
  // Gives the kind of value and the copy rule but no field, so the model must pick the value out
  // of the reply itself. Where the reply field has one known name, paging() is the more exact
  // wording.
  return fmt::format("翻页{}。用本工具上一页返回的值原样传。首页不传。", word);
}

// A whole link or share text the user pasted.
std::string pasted(std::string_view kind) { return fmt::format("用户粘贴的{}，整段原样传。", kind); }

// An optional value passed when the user names it.
std::string named(std::string_view what, std::string_view example) {
  // The first argument can carry a format along with the name: named("月份，格式为 年-月", "2024-05")
  // gives 月份，格式为 年-月。用户点名时传。例：2024-05. Unlike stated(), it shows the model a sample value, so the
  // sample must itself be in the format described.
  return fmt::format("{}。用户点名时传。例：{}", what, example);
}

// Shared by the four TikTok tools that take a region. It joins the ban on guessing from stated()
// with an example, which stated() has no place for.
std::string region() { return "地区代码。用户明确说出才传，不要猜。例：US"; }

// Short form of a catalogue row, filled by position, so the order of these members is the order of
// the values in the brace lists below. Trailing values may be left out: a row of five values has
// an empty method and no defaults. A row with defaults must give a method first, even an empty
// one.
struct Row {
  // Must be unique over the whole catalogue, not just within a platform. Descriptions in other
  // rows refer to tools by this name.
  std::string name;
  // Unique only within its platform: user_info appears under xiaohongshu, instagram and weibo. A
  // lookup therefore needs the platform and the action together.
  std::string action;
  std::string title;
  // Becomes Description in the finished row: what the reply holds, which arguments exclude each
  // other, and as a rule a sample call.
  std::string note;
  std::vector<platformParam> params;
  // Two Douyin rows put POST here. An empty value stays empty in the finished row and is read as
  // GET by PlatformActionHTTPMethod.
  std::string method;
  // Filled by SearchLinkedInJobs alone, with a key that is not among its parameters, so the model
  // never sees it in the schema.
  std::map<std::string, std::string> defaults;
};

// Appends to whatever out already holds and keeps the order of rows, so the order of the builders
// and of their lists is the catalogue order. The rows come in by value because the loop empties
// them; the caller's data is not touched.
void add(std::vector<platformToolSpec>& out, const std::string& platform, std::vector<Row> rows) {
  for (Row& r : rows) {
    // Row and platformToolSpec order their members differently: method comes after params in one
    // and before the title in the other. The designators carry that mapping, and C++20 wants them
    // in the order platformToolSpec declares. The platform is copied twice because Group and
    // Platform hold the same name, and it is needed again for the next row.
    out.push_back(platformToolSpec{
        .Name = std::move(r.name),
        .Group = platform,
        .Platform = platform,
        .Action = std::move(r.action),
        .Method = std::move(r.method),
        .Title = std::move(r.title),
        .Description = std::move(r.note),
        .Params = std::move(r.params),
        .Defaults = std::move(r.defaults),
    });
  }
}

// Adds the 13 Xiaohongshu rows. A search yields userId or noteId, the user tools take the first
// and the note tools the second, and ListXiaohongshuUserNotes leads from a user to noteId. Picture
// notes and video notes have separate detail tools, and the note of the first sends the model to
// the second for a video.
void xiaohongshuToolSpecs(std::vector<platformToolSpec>& out) {
  // Shared by the user_notes, pgy_similar and pgy_fans_history rows. GetXiaohongshuUserInfo does
  // not use it, because the text names that very tool as a source; its own text points to
  // ListXiaohongshuUserNotes instead.
  const std::string user_id_src = "用户 id。来自 SearchXiaohongshuUsers / GetXiaohongshuUserInfo 的 userId，原样复制。";
  // Used by both detail rows. The closing words warn against mixing up the two ids, whose samples
  // in the notes look alike: 24 characters of digits and letters each.
  const std::string note_id_src =
      "笔记 id。来自 SearchXiaohongshuNotes / ListXiaohongshuUserNotes 的 noteId，原样复制。是笔记 id，不是用户 id。";
  // Paging keys differ from row to row: the searches and comments use page or cursor, the pgy rows
  // page_num and page_size. A parameter's name is also the query key, so making them uniform would
  // change what is sent. Strings with no comma between them form one value; a stray comma would
  // shift all later values of the row by one place.
  add(out, "xiaohongshu",
      {
          {"SearchXiaohongshuNotes", "search_notes", "搜索小红书笔记",
           "返回 list[].noteId。翻下一页时把上一页返回的 searchId 和 searchSessionId 原样传回。调用例：keyword=露营装备",
           {req("keyword", words("露营装备")), opt("page", kPage), opt("sort_type", stated("排序取值")),
            opt("note_type", stated("笔记类型取值")), opt("time_filter", stated("发布时间筛选取值")),
            opt("search_id", paging("搜索 id", "searchId")),
            opt("search_session_id", paging("会话", "searchSessionId"))}},
          {"SearchXiaohongshuUsers", "search_users", "搜索小红书用户",
           "返回 list[].userId；拿到 userId 后再查用户资料或笔记。调用例：keyword=穿搭博主",
           {req("keyword", "搜索词或小红书号，来自用户原话。例：穿搭博主"), opt("page", kPage),
            opt("search_id", paging("搜索 id", "searchId")), opt("source", stated("来源取值"))}},
          {"GetXiaohongshuUserInfo", "user_info", "获取小红书用户信息",
           "user_id 与 share_text 二选一。调用例：user_id=5f3c2a1b000000000101a2b3",
           {opt("user_id",
                "用户 id。来自 SearchXiaohongshuUsers / ListXiaohongshuUserNotes 的 userId，原样复制。是 id，不是用户名。"),
            opt("share_text", pasted("主页链接或分享口令"))}},
          {"GetXiaohongshuWebUserInfo", "web_user_info", "获取小红书用户信息（网页）",
           "返回 ipLocation 等资料。调用例：user_id=5f3c2a1b000000000101a2b3",
           {req("user_id", "用户 id。来自评论的 userId 或 SearchXiaohongshuUsers 的 userId，原样复制。")}},
          {"ListXiaohongshuUserNotes", "user_notes", "获取用户笔记列表",
           "返回 list[].noteId；翻页时把上一页返回的 cursor 原样传回。调用例：user_id=5f3c2a1b000000000101a2b3",
           {opt("user_id", user_id_src + "不要传用户名。"), opt("share_text", pasted("主页链接")),
            opt("cursor", paging("游标", "cursor"))}},
          {"GetXiaohongshuNoteDetail", "note_detail", "获取图文笔记详情",
           "只用于图文笔记；note_id 与 share_text 二选一；视频笔记请用 GetXiaohongshuVideoNoteDetail。"
           "调用例：note_id=64a1b2c3000000001203d4e5",
           {opt("note_id", note_id_src), opt("share_text", pasted("笔记链接或分享口令"))}},
          {"GetXiaohongshuVideoNoteDetail", "video_note_detail", "获取视频笔记详情",
           "只用于视频笔记；note_id 与 share_text 二选一。调用例：note_id=64a1b2c3000000001203d4e5",
           {opt("note_id", note_id_src), opt("share_text", pasted("视频笔记链接或分享口令"))}},
          {"GetXiaohongshuNoteComments", "note_comments", "获取笔记评论",
           "翻页时把上一页返回的 cursor 原样传回。调用例：note_id=64a1b2c3000000001203d4e5",
           {opt("note_id", "笔记 id。来自笔记列表或笔记详情的 noteId，原样复制。"),
            opt("share_text", pasted("笔记链接或分享口令")), opt("cursor", paging("游标", "cursor")),
            opt("index", "从第几条评论开始。用户明确要求时才传。"), opt("sort_strategy", stated("评论排序取值"))}},
          {"GetXiaohongshuPgyKeywordStat", "pgy_keyword_stat", "蒲公英关键词概览", "调用例：search_word=防晒霜",
           {req("search_word", "搜索词，来自用户原话、笔记内容或搜索词。例：防晒霜")}},
          {"GetXiaohongshuPgySimilar", "pgy_similar", "蒲公英相似博主",
           "user_id 用博主资料里的 userId。调用例：user_id=5f3c2a1b000000000101a2b3",
           {req("user_id", user_id_src), opt("page_num", kPage), opt("page_size", pageSize())}},
          {"GetXiaohongshuPgyContentSquare", "pgy_content_square", "蒲公英内容广场", "调用例：search_word=咖啡",
           {opt("search_word", words("咖啡")), opt("biz_type", stated("业务类型取值")),
            opt("order_by", stated("排序取值")), opt("date_range", stated("时间范围取值")), opt("page_num", kPage),
            opt("page_size", pageSize())}},
          {"GetXiaohongshuPgyLiveBloggers", "pgy_live_bloggers", "蒲公英直播博主广场", "调用例：search_word=美妆",
           {opt("search_word", words("美妆")), opt("page_num", kPage), opt("page_size", pageSize())}},
          {"GetXiaohongshuPgyFansHistory", "pgy_fans_history", "蒲公英博主粉丝增长历史",
           "user_id 用博主资料里的 userId。调用例：user_id=5f3c2a1b000000000101a2b3", {req("user_id", user_id_src)}},
      });
}

// Adds the 7 Instagram rows. A username goes through GetInstagramUserInfo to become a numeric
// userId, which the posts and Reels lists need. The posts list returns two keys per post that are
// not interchangeable: the detail tool takes the numeric postId, the comments tool the code or a
// link.
void instagramToolSpecs(std::vector<platformToolSpec>& out) {
  // For the two list rows, which accept no username. GetInstagramSimilarUsers accepts either form
  // and words its user_id separately.
  const std::string user_id_src = "数字用户 id。来自 GetInstagramUserInfo 的 userId，原样复制。不是用户名。";
  // The reply field paginationToken feeds three different parameters: pagination_token for search
  // and comments, end_cursor for posts and max_id for Reels. The second argument of paging() must
  // stay paginationToken in all of them, although the parameter names suggest otherwise.
  add(out, "instagram",
      {
          {"SearchInstagram", "search", "Instagram 综合搜索",
           "返回用户、帖子等结果；帖子详情用 postId，帖子评论用 code。调用例：keyword=latte art",
           {req("keyword", words("latte art")), opt("pagination_token", paging("令牌", "paginationToken"))}},
          {"GetInstagramUserInfo", "user_info", "通过用户名获取 Instagram 用户信息",
           "返回 userId；帖子、Reels 和相似用户工具都用这个 userId，不要把用户名当 user_id 传。调用例：username=natgeo",
           {req("username", "用户名，不带开头的 @。来自用户原话或主页链接的最后一段。例：natgeo")}},
          {"ListInstagramUserPosts", "user_posts", "获取用户帖子列表",
           "返回 list[].postId 与 list[].code；帖子详情用 postId，评论用 code。翻页时把 paginationToken 原样填进 "
           "end_cursor。调用例：user_id=787132",
           {req("user_id", user_id_src), opt("count", pageSize(12)),
            opt("end_cursor", paging("游标", "paginationToken"))}},
          {"ListInstagramUserReels", "user_reels", "获取用户 Reels 列表",
           "翻页时把 paginationToken 原样填进 max_id。调用例：user_id=787132",
           {req("user_id", user_id_src), opt("count", pageSize(12)), opt("max_id", paging("游标", "paginationToken"))}},
          {"GetInstagramPostDetail", "post_detail", "获取帖子详情",
           "只收数字 postId，不收 shortcode 或链接。调用例：post_id=3301234567890123456",
           {req("post_id",
                "数字帖子 id。来自 ListInstagramUserPosts / SearchInstagram 的 postId，原样复制。不要传 code 或链接。")}},
          {"GetInstagramPostComments", "post_comments", "获取帖子评论",
           "只收 shortcode 或帖子链接，不收数字 postId。调用例：code_or_url=C8xYz12AbCd",
           {req("code_or_url", "帖子的 shortcode（帖子列表或详情返回的 code），或用户粘贴的帖子链接。不要传 postId。"),
            opt("sort_by", stated("排序取值")), opt("pagination_token", paging("令牌", "paginationToken"))}},
          {"GetInstagramSimilarUsers", "similar_users", "获取相似用户",
           "username 与 user_id 二选一。调用例：username=natgeo",
           {opt("username", "用户名，不带开头的 @。来自用户原话或 GetInstagramUserInfo。"),
            opt("user_id", "数字用户 id。来自 GetInstagramUserInfo 的 userId，原样复制。")}},
      });
}

// Adds the 18 TikTok rows, which form several chains. GetTikTokUserIds turns a username into
// secUserId for the profile and video lists; videos yield awemeId for info, comments and the
// article tool. A live link yields roomId, GetTikTokLiveRoom adds owner.uid, and the product list
// needs both. GetTikTokCreatorInsights yields queryId for its detail and trend tools.
void tiktokToolSpecs(std::vector<platformToolSpec>& out) {
  // One value under several names: the replies call it secUserId or secUid, and the parameters
  // sec_user_id or sec_uid. The similar-users row appends a sentence to this text to point out
  // that its parameter is sec_uid.
  const std::string sec_src =
      "以 MS4wLjAB 开头的长串。来自 GetTikTokUserIds 的 secUserId 或 SearchTikTokUsers 的 secUid，原样复制。";
  // The reply says queryId while the parameter is query_id_str, so the text spells out both for
  // the detail and trend rows.
  const std::string query_id_src = "来自 GetTikTokCreatorInsights 的 queryId，原样复制。参数名是 query_id_str。";
  // Names for the same idea vary by action and have to be kept: the page size is count, limit or
  // page_size, and a video's id is aweme_id except in the article tool, which wants itemId.
  add(out, "tiktok",
      {
          {"SearchTikTokVideos", "search_videos", "搜索 TikTok 视频", "返回 list[].awemeId。调用例：keyword=skincare",
           {req("keyword", words("skincare")), opt("offset", pagingBare("偏移")), opt("count", pageSize()),
            opt("sort_type", stated("排序取值")), opt("publish_time", stated("发布时间筛选取值")),
            opt("region", region())}},
          {"SearchTikTokUsers", "search_users", "搜索 TikTok 用户",
           "返回 list[].secUid；首页不要传 cursor 和 search_id。调用例：keyword=cooking",
           {req("keyword", "搜索词或用户名，来自用户原话。例：cooking"), opt("cursor", pagingBare("游标")),
            opt("search_id", paging("搜索 id", "searchId"))}},
          {"SearchTikTokLives", "search_lives", "搜索 TikTok 直播", "调用例：keyword=makeup",
           {req("keyword", words("makeup")), opt("offset", pagingBare("偏移")), opt("count", pageSize()),
            opt("region", region())}},
          {"GetTikTokTrendingWords", "trending_words", "TikTok 每日趋势搜索词", "无参数，直接调用。", {}},
          {"GetTikTokUserIds", "user_ids", "用户名转 user_id / sec_user_id",
           "返回 userId 与 secUserId；查用户资料和作品列表优先用 secUserId。调用例：username=khaby.lame",
           {req("username", "用户名，不带开头的 @。来自用户原话或主页链接的最后一段。例：khaby.lame")}},
          {"GetTikTokUserProfile", "user_profile", "获取 TikTok 用户信息",
           "三种 id 知道哪个传哪个，优先 sec_user_id；不要把用户名填进 sec_user_id。"
           "调用例：sec_user_id=MS4wLjABAAAAv7iSuuXDJGDvJkmH_vz1qkDZYo1apxgzaxdBSeIuPiM",
           {opt("sec_user_id", sec_src), opt("user_id", "数字用户 id。来自 GetTikTokUserIds 的 userId，原样复制。"),
            opt("unique_id", "用户名，不带开头的 @。")}},
          {"ListTikTokUserVideos", "user_videos", "获取用户主页作品",
           "返回 list[].awemeId；翻页时把上一页返回的 maxCursor 原样传回。"
           "调用例：sec_user_id=MS4wLjABAAAAv7iSuuXDJGDvJkmH_vz1qkDZYo1apxgzaxdBSeIuPiM",
           {opt("sec_user_id", sec_src), opt("unique_id", "用户名，不带开头的 @。"),
            opt("max_cursor", paging("游标", "maxCursor")), opt("count", pageSize()),
            opt("sort_type", stated("排序取值"))}},
          {"GetTikTokVideoInfo", "video_info", "获取单个作品数据", "调用例：aweme_id=7350000000000000001",
           {req("aweme_id",
                "数字作品 id。来自 SearchTikTokVideos / ListTikTokUserVideos 的 awemeId，或视频链接末尾的数字。"),
            opt("region", region())}},
          {"GetTikTokVideoComments", "video_comments", "获取视频评论", "调用例：aweme_id=7350000000000000001",
           {req("aweme_id", "数字作品 id。来自作品列表或 GetTikTokVideoInfo 的 awemeId，原样复制。"),
            opt("cursor", pagingBare("游标")), opt("count", pageSize())}},
          {"GetTikTokSimilarUsers", "similar_users", "获取类似用户推荐",
           "参数名是 sec_uid，不是 sec_user_id。调用例：sec_uid=MS4wLjABAAAAv7iSuuXDJGDvJkmH_vz1qkDZYo1apxgzaxdBSeIuPiM",
           {req("sec_uid", sec_src + "参数名是 sec_uid，不是 sec_user_id。"), opt("page_token", pagingBare("令牌"))}},
          {"GetTikTokLiveRoom", "live_room", "获取直播间数据",
           "返回 roomId 与 owner.uid，查直播间商品时两者都要。调用例：room_id=7351234567890123456",
           {req("room_id", "数字直播间 id。来自 GetTikTokLiveRoomByURL 的 roomId，或用户给出的 id。")}},
          {"GetTikTokLiveRoomByURL", "live_room_by_url", "通过直播链接获取直播间",
           "返回 roomId 与 owner。调用例：live_room_url=https://www.tiktok.com/@someone/live",
           {req("live_room_url", pasted("完整直播间链接"))}},
          {"GetTikTokLiveProducts", "live_products", "获取直播间商品列表",
           "room_id 与 author_id 都要传。调用例：room_id=7351234567890123456 author_id=6812345678901234567",
           {req("room_id", "直播间 id。来自 GetTikTokLiveRoomByURL / GetTikTokLiveRoom 的 roomId，原样复制。"),
            req("author_id", "主播的数字 uid。来自 GetTikTokLiveRoom 的 owner.uid，原样复制。不要传 secUserId。"),
            opt("page_size", pageSize()), opt("offset", pagingBare("偏移")), opt("region", region())}},
          {"GetTikTokAIArticle", "ai_article", "获取作品 AI 长文", "参数名是 itemId。调用例：itemId=7350000000000000001",
           {req("itemId", "作品的数字 id，就是作品列表或详情里的 awemeId，原样复制。参数名是 itemId。")}},
          {"GetTikTokCreatorInsights", "creator_insights", "创作者搜索洞察",
           "返回 queryId，供洞察详情和趋势工具使用；可以不带关键词直接调用。调用例：limit=20",
           {opt("offset", pagingBare("偏移")), opt("limit", pageSize()), opt("tab", stated("标签页取值")),
            opt("language_filters", stated("语言筛选取值")), opt("category_filters", stated("类目筛选取值"))}},
          {"GetTikTokCreatorInsightsDetail", "creator_insights_detail", "创作者搜索洞察详情",
           "调用例：query_id_str=7361234567890123456",
           {req("query_id_str", query_id_src), opt("time_range", stated("时间范围取值")),
            opt("start_date", named("开始日期，格式为 年-月-日", "2024-05-01")),
            opt("end_date", named("结束日期，格式为 年-月-日", "2024-05-31"))}},
          {"GetTikTokCreatorInsightsTrend", "creator_insights_trend", "创作者搜索洞察趋势",
           "调用例：query_id_str=7361234567890123456",
           {req("query_id_str", query_id_src), opt("from_tab_path", stated("来源标签页路径取值"))}},
          {"GetTikTokCreatorInsightsVideos", "creator_insights_videos", "创作者搜索洞察相关视频",
           "调用例：keyword=home workout",
           {req("keyword", "关键词。来自 GetTikTokCreatorInsights 的 keyword 或用户原话。例：home workout"),
            opt("offset", pagingBare("偏移")), opt("count", pageSize())}},
      });
}

// Adds the 9 Weibo rows. SearchWeibo supplies both a uid, for the user tools, and a status id, for
// the detail and comments tools; the timeline supplies status ids as well. Nicknames are not
// accepted where a uid is asked for, so a name has to go through the search first.
void weiboToolSpecs(std::vector<platformToolSpec>& out) {
  // For the timeline, article and video lists. GetWeiboUserInfo has its own wording, since this
  // one names that tool as a source.
  const std::string uid_src = "数字 uid。来自 GetWeiboUserInfo / SearchWeibo 的 uid，原样复制。";
  // Comments page with max_id, filled from maxId in the reply, while the article and video lists
  // use since_id with no field named. The timeline and searches count pages from 1 instead.
  add(out, "weibo",
      {
          {"SearchWeibo", "search", "微博综合搜索", "返回用户的 uid 和微博 id。调用例：query=新能源汽车",
           {req("query", words("新能源汽车")), opt("page", kPage), opt("search_type", stated("搜索类型取值"))}},
          {"SearchWeiboAI", "ai_search", "微博 AI 智搜", "调用例：query=今年流行什么发型",
           {req("query", words("今年流行什么发型")), opt("page", kPage)}},
          {"GetWeiboHotSearch", "hot_search", "获取微博热搜榜", "可以不带筛选直接调用。调用例：count=20",
           {opt("category", stated("热搜分类取值")), opt("page", kPage), opt("count", pageSize()),
            opt("region_name", "地区名。用户明确说出才传，不要猜。例：北京")}},
          {"GetWeiboUserInfo", "user_info", "获取微博用户详细信息", "只收数字 uid，不收昵称。调用例：uid=1669879400",
           {req("uid", "数字 uid。来自 SearchWeibo 返回的用户 uid、用户给出的 uid，或主页链接里的数字。不要传昵称。")}},
          {"ListWeiboUserTimeline", "user_timeline", "获取用户发布的微博", "返回 status_id。调用例：uid=1669879400",
           {req("uid", uid_src), opt("page", kPage), opt("filter_type", stated("筛选类型取值")),
            opt("month", named("月份，格式为 年-月", "2024-05"))}},
          {"ListWeiboUserArticles", "user_articles", "获取用户文章列表", "调用例：uid=1669879400",
           {req("uid", uid_src), opt("since_id", pagingBare("游标"))}},
          {"ListWeiboUserVideos", "user_videos", "获取用户视频列表", "调用例：uid=1669879400",
           {req("uid", uid_src), opt("since_id", pagingBare("游标"))}},
          {"GetWeiboStatusDetail", "status_detail", "获取微博详情", "调用例：status_id=5012345678901234",
           {req("status_id", "数字微博 id。来自搜索或 ListWeiboUserTimeline 的 status_id，或微博链接的最后一段。")}},
          {"GetWeiboStatusComments", "status_comments", "获取微博评论", "调用例：status_id=5012345678901234",
           {req("status_id", "微博 id。来自搜索、用户微博列表或微博详情，原样复制。"),
            opt("max_id", paging("游标", "maxId")), opt("sort_type", stated("排序取值"))}},
      });
}

// Adds the 6 Twitter rows. The user tools accept a screen_name or a numeric rest_id; tweet ids
// come from the search or a user's tweets and lead to the detail and comments tools.
void twitterToolSpecs(std::vector<platformToolSpec>& out) {
  // Stands in all three user rows, always as an optional parameter, because rest_id can take its
  // place.
  const std::string screen_name = "用户名，不带开头的 @。来自用户原话或主页链接的最后一段。例：NASA";
  // Used by the two list rows. The profile row words rest_id itself and calls its own reply a
  // source, where this text would name it as if it were another tool.
  const std::string rest_id = "数字用户 id。来自 GetTwitterUserProfile / SearchTwitter 的 rest_id，原样复制。";
  // Cursors here are worded with pagingBare(), so the model gets no field name and must copy the
  // value from the previous page's reply.
  add(out, "twitter",
      {
          {"SearchTwitter", "search", "搜索 Twitter / X", "返回 tweetId。调用例：keyword=AI agents",
           {req("keyword", words("AI agents")), opt("search_type", stated("搜索类型取值")),
            opt("cursor", pagingBare("游标"))}},
          {"GetTwitterUserProfile", "user_profile", "获取 Twitter 用户资料", "优先传 screen_name。调用例：screen_name=NASA",
           {opt("screen_name", screen_name),
            opt("rest_id", "数字用户 id。来自 SearchTwitter 或本工具返回的 rest_id，原样复制。不要传用户名。")}},
          {"ListTwitterUserTweets", "user_tweets", "获取用户发帖", "screen_name 与 rest_id 二选一。调用例：screen_name=NASA",
           {opt("screen_name", screen_name), opt("rest_id", rest_id), opt("cursor", pagingBare("游标"))}},
          {"ListTwitterUserMedia", "user_media", "获取用户媒体", "screen_name 与 rest_id 二选一。调用例：screen_name=NASA",
           {opt("screen_name", screen_name), opt("rest_id", rest_id), opt("cursor", pagingBare("游标"))}},
          {"GetTwitterTweetDetail", "tweet_detail", "获取单个推文", "调用例：tweet_id=1790000000000000000",
           {req("tweet_id", "数字推文 id。来自 SearchTwitter / ListTwitterUserTweets 的 tweetId，或推文链接末尾的数字。")}},
          {"GetTwitterComments", "comments", "获取推文评论", "调用例：tweet_id=1790000000000000000",
           {req("tweet_id", "推文 id。来自搜索、发帖列表或推文详情的 tweetId，原样复制。"),
            opt("cursor", pagingBare("游标"))}},
      });
}

// Adds the 7 Reddit rows. The four user tools start from a username, and the home feed and a
// user's posts yield the postId that the detail tool takes.
void redditToolSpecs(std::vector<platformToolSpec>& out) {
  // Required in all four user rows. The u/ prefix is excluded here because the value is passed on
  // as the user name itself.
  const std::string username = "用户名，不带 u/。来自用户原话、帖子作者或主页链接的最后一段。例：spez";
  // A tool without arguments still needs its empty braces to fill the place of params, as in the
  // trending row. The note of such a row is the fixed sentence 无参数，直接调用。, which a test compares
  // word for word.
  add(out, "reddit",
      {
          {"GetRedditTrending", "trending", "Reddit 今日热门搜索", "无参数，直接调用。", {}},
          {"GetRedditHomeFeed", "home_feed", "Reddit 首页推荐",
           "返回 list[].postId；不带参数直接调用，翻页时传上一页返回的 after。调用例：sort=hot",
           {opt("sort", stated("排序取值")), opt("filter_posts", stated("帖子筛选取值")),
            opt("after", paging("游标", "after"))}},
          {"GetRedditUserProfile", "user_profile", "获取 Reddit 用户资料", "调用例：username=spez",
           {req("username", username)}},
          {"ListRedditUserPosts", "user_posts", "获取用户帖子列表", "调用例：username=spez",
           {req("username", username), opt("sort", stated("排序取值")), opt("after", paging("游标", "after"))}},
          {"ListRedditUserComments", "user_comments", "获取用户评论列表", "调用例：username=spez",
           {req("username", username), opt("sort", stated("排序取值")), opt("page_size", pageSize(25)),
            opt("after", paging("游标", "after"))}},
          {"ListRedditUserSubreddits", "user_subreddits", "获取用户活跃社区", "调用例：username=spez",
           {req("username", username)}},
          {"GetRedditPostDetail", "post_detail", "获取帖子详情", "调用例：post_id=1c2d3e4",
           {req("post_id",
                "帖子 id。来自 GetRedditHomeFeed / ListRedditUserPosts 的 postId，或帖子链接里的 id 部分；"
                "除非返回值本身给的就是链接，不要传完整链接。"),
            opt("include_comment_id", "用户指向某一条评论时才传。例：true"),
            opt("comment_id", "评论 id。来自评论列表或用户给出。")}},
      });
}

// Adds the 6 LinkedIn rows. Most steps pass whole links rather than ids: a job search yields url
// for the job detail, and company posts yield url for the post detail. Comments are the exception
// and take only a urn, which the company posts and the post detail both return.
void linkedinToolSpecs(std::vector<platformToolSpec>& out) {
  // An offset counted from 0, not a page number like kPage, hence the example 25 rather than 2.
  // The job search and company posts use it; post comments count pages with kPage.
  const std::string start = "翻页起点，从 0 起的数字。首页不传。例：25";
  // The job search is the one row with defaults. Its empty string holds the place of the method,
  // so that the map after it lands in defaults. As geo_code is not offered as a parameter, no
  // argument can replace the fixed value; adding such a parameter would let the model override it.
  add(out, "linkedin",
      {
          {"SearchLinkedInJobs",
           "search_jobs",
           "搜索 LinkedIn 职位",
           "返回 list[].url。地区代码已由系统固定为全球，不需要传 geo_code。调用例：keywords=product manager",
           {req("keywords", "职位搜索词，来自用户原话。例：product manager"), opt("start", start),
            opt("date_posted", stated("发布时间取值")), opt("sort_by", stated("排序取值"))},
           "",
           {{"geo_code", "92000000"}}},
          {"GetLinkedInJobDetail", "job_detail", "获取职位详情",
           "只收完整职位链接。调用例：url=https://www.linkedin.com/jobs/view/3900000000/",
           {req("url", "完整职位链接。来自 SearchLinkedInJobs 的 url，或用户粘贴的完整链接，整段原样传。"),
            opt("include_skills", named("是否带上技能要求", "true")),
            opt("include_hiring_team", named("是否带上招聘团队", "true"))}},
          {"GetLinkedInCompanyProfile", "company_profile", "获取公司主页资料",
           "调用例：url=https://www.linkedin.com/company/microsoft/",
           {req("url", "用户粘贴的完整公司主页链接，整段原样传。不要只传公司名。")}},
          {"ListLinkedInCompanyPosts", "company_posts", "获取公司帖子",
           "返回 list[].urn 与 list[].url；帖子详情用 url，帖子评论用 urn。"
           "调用例：url=https://www.linkedin.com/company/microsoft/",
           {req("url", "用户粘贴的完整公司主页链接，整段原样传。"), opt("start", start),
            opt("pagination_token", paging("令牌", "paginationToken")), opt("sort_by", stated("排序取值"))}},
          {"GetLinkedInPostDetail", "post_detail", "获取帖子详情",
           "返回评论工具要用的 urn；只收帖子链接。调用例：url=https://www.linkedin.com/posts/microsoft_activity-1234",
           {req("url", "完整帖子链接。来自 ListLinkedInCompanyPosts 的 url，或用户粘贴的链接。不要传 urn。")}},
          {"GetLinkedInPostComments", "post_comments", "获取帖子评论",
           "只收 urn，不收帖子链接。调用例：urn=urn:li:activity:7190000000000000000",
           {req("urn",
                "帖子的 urn，通常以 urn:li: 开头。来自 GetLinkedInPostDetail / ListLinkedInCompanyPosts 的 urn，原样复制。"
                "不要传 url。"),
            opt("sort_by", stated("排序取值")), opt("page", kPage),
            opt("pagination_token", paging("令牌", "paginationToken"))}},
      });
}

// Adds the 8 YouTube rows. Searches and video details yield videoId and channelId for the other
// tools. Captions take two calls: the first without language_code returns the list of languages,
// the second passes one languageCode from it to get the text.
void youtubeToolSpecs(std::vector<platformToolSpec>& out) {
  // For search, comments and channel videos. The captions row words its language_code differently,
  // because there the value should come from the tool's own first reply.
  const std::string language = named("语言代码", "en");
  const std::string country = named("国家代码", "US");
  // Used by comments, related videos and captions. GetYouTubeVideoInfo is named here as a source,
  // so that row has a shorter text that points to the search only.
  const std::string video_id = "视频 id，即 watch?v= 后面的 11 个字符。来自 SearchYouTube / GetYouTubeVideoInfo 的 videoId，原样复制。";
  // The alternative to video_id in the info, related and captions rows, where both are optional.
  // Comments take no link, so video_id is required there.
  const std::string video_url = pasted("完整视频链接");
  // The channel tools differ in what they accept: only the Shorts list takes a link in place of
  // channel_id, and the channel info note rules out a handle that begins with @.
  add(out, "youtube",
      {
          {"SearchYouTube", "search", "搜索 YouTube 视频", "返回 list[].videoId。调用例：search_query=lofi music",
           {req("search_query", words("lofi music")), opt("language_code", language),
            opt("order_by", stated("排序取值")), opt("country_code", country),
            opt("continuation_token", pagingBare("令牌"))}},
          {"GetYouTubeChannelInfo", "channel_info", "获取频道信息",
           "只收 channel_id，不收带 @ 的 handle。调用例：channel_id=UCBR8-60-B28hp2BmDPdntcQ",
           {req("channel_id",
                "频道 id，通常以 UC 开头。来自 SearchYouTube / GetYouTubeVideoInfo 的 channelId，原样复制。"
                "不要传带 @ 的 handle，也不要传完整链接。")}},
          {"GetYouTubeVideoInfo", "video_info", "获取视频详情", "video_id 与 video_url 二选一。调用例：video_id=dQw4w9WgXcQ",
           {opt("video_id", "视频 id，即 watch?v= 后面的 11 个字符。来自 SearchYouTube 的 videoId，原样复制。"),
            opt("video_url", video_url)}},
          {"GetYouTubeComments", "comments", "获取视频评论", "只收 video_id，不收链接。调用例：video_id=dQw4w9WgXcQ",
           {req("video_id", video_id), opt("language_code", language), opt("country_code", country),
            opt("sort_by", stated("排序取值")), opt("continuation_token", pagingBare("令牌"))}},
          {"ListYouTubeChannelVideos", "channel_videos", "获取频道视频", "调用例：channel_id=UCBR8-60-B28hp2BmDPdntcQ",
           {req("channel_id", "频道 id。来自 GetYouTubeChannelInfo / GetYouTubeVideoInfo 的 channelId，原样复制。"),
            opt("language_code", language), opt("country_code", country),
            opt("continuation_token", pagingBare("令牌"))}},
          {"ListYouTubeChannelShorts", "channel_shorts", "获取频道短视频",
           "channel_id 与 channel_url 二选一。调用例：channel_id=UCBR8-60-B28hp2BmDPdntcQ",
           {opt("channel_id", "频道 id。来自 GetYouTubeChannelInfo / GetYouTubeVideoInfo 的 channelId，原样复制。"),
            opt("channel_url", pasted("完整频道链接")), opt("continuation_token", pagingBare("令牌"))}},
          {"GetYouTubeRelated", "related", "获取视频相似内容", "video_id 与 video_url 二选一。调用例：video_id=dQw4w9WgXcQ",
           {opt("video_id", video_id), opt("video_url", video_url)}},
          {"GetYouTubeCaptions", "captions", "获取视频字幕",
           "先不带 language_code 调用拿到字幕列表，再传其中的 languageCode 取字幕正文；长视频的字幕可能因服务在后台"
           "处理而暂时为空，这不算失败。调用例：video_id=dQw4w9WgXcQ",
           {opt("video_id", video_id), opt("video_url", video_url),
            opt("language_code", "字幕语言。来自本工具不带语言调用时返回的 languageCode，或用户点名的语言。"),
            opt("format", "只在需要时间轴时传 srt。")}},
      });
}

// Adds the 5 Douyin rows, the last of the catalogue. Share links, profile links and short ids are
// each resolved by a tool of their own; the share link tool returns both awemeId and secUid.
void douyinLiveToolSpecs(std::vector<platformToolSpec>& out) {
  // The multi-search and the sec_user_id rows give POST as a sixth value, after the params.
  // Dropping it would not fail to compile; the action would just be reported as GET.
  add(out, "douyin",
      {
          {"SearchDouyinMulti", "multi_search", "抖音多重搜索", "每次打上游。调用例：keyword=露营", {req("keyword", words("露营"))},
           "POST"},
          {"SearchDouyinImages", "image_search", "抖音图文搜索",
           "每次打上游；翻页时把上一页返回的 cursor 和 searchId 原样传回。调用例：keyword=穿搭",
           {req("keyword", words("穿搭")), opt("cursor", paging("游标", "cursor")),
            opt("search_id", paging("搜索 id", "searchId"))}},
          {"GetDouyinVideoByShare", "video_by_share", "根据分享链接获取作品",
           "返回 awemeId 与 secUid。调用例：share_url=https://v.douyin.com/iRNBho6u/",
           {req("share_url", pasted("完整分享链接（短链或作品页链接）"))}},
          {"GetDouyinSecUserIds", "sec_user_ids", "通过博主首页获取 sec_user_id",
           "每次打上游。调用例：url=https://www.douyin.com/user/MS4wLjABAAAA",
           {req("url", "用户粘贴的完整主页链接，整段原样传。不要只传用户名。")}, "POST"},
          {"GetDouyinUserProfileByShortId", "user_profile_by_short_id", "通过 Short ID 获取用户信息",
           "返回 secUid。调用例：short_id=123456789",
           {req("short_id", "抖音短号，通常是数字。来自用户或搜索结果的 short_id。不要传 sec_uid。")}},
      });
}

// Holds the only instance of the table. The reference stays good until the program's static
// objects are destroyed, and since the vector is const, any number of threads may read it after it
// is built.
const std::vector<platformToolSpec>& catalogue() {
  // A local static is set up once, by the first caller; threads that arrive meanwhile wait for it.
  // The lambda allows the vector to be filled step by step and still be const. Should a builder
  // throw, for instance for lack of memory, the static stays unset and the next call tries again.
  static const std::vector<platformToolSpec> rows = [] {
    std::vector<platformToolSpec> out;
    // The order of these calls is the platform order that callers see and a test checks. A new
    // platform needs its call here, or its rows never reach the catalogue.
    xiaohongshuToolSpecs(out);
    instagramToolSpecs(out);
    tiktokToolSpecs(out);
    weiboToolSpecs(out);
    twitterToolSpecs(out);
    redditToolSpecs(out);
    linkedinToolSpecs(out);
    youtubeToolSpecs(out);
    douyinLiveToolSpecs(out);
    return out;
  }();
  return rows;
}

}  // namespace

// Returning by value copies the whole table, with all its strings, vectors and maps, so the caller
// may change the result freely. For reading alone, platformGatewayRows() avoids that cost.
std::vector<platformToolSpec> platformGatewaySpecs() { return catalogue(); }

// Hands out the shared vector itself, so pointers and references to its rows stay valid as long as
// it does.
const std::vector<platformToolSpec>& platformGatewayRows() { return catalogue(); }

// An unknown action and a known one with an empty method both give GET, so the answer cannot be
// used to test whether an action exists.
std::string PlatformActionHTTPMethod(std::string_view platform, std::string_view action) {
  // A plain scan of the 79 rows in catalogue order. No two rows share a platform and action, so
  // the first match is the only one.
  for (const platformToolSpec& row : catalogue()) {
    // Both parts must match. With douyin and multi_search the scan passes the rows of the other
    // platforms and stops at SearchDouyinMulti, whose method is POST.
    if (row.Platform != platform || row.Action != action) continue;
    // Trimming applies to the row's method, not to the arguments, so a method of spaces alone
    // counts as empty.
    std::string_view method = kit::TrimSpace(row.Method);
    // The text is copied into a new string, so the caller gets a value with no tie to the table.
    // For douyin and image_search the method is empty and the result is GET.
    return method.empty() ? "GET" : std::string(method);
  }
  return "GET";
}

}  // namespace internal::shopapi
