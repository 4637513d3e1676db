// The platform fetchers of customer finding: the five gateway actions it
// reads (Douyin multi_search, video_comments and video_by_share,
// Xiaohongshu search_notes and note_comments), each turned into plain works
// and comments with the paging tokens the runner keeps. Stateless; the
// caller must allow concurrent calls. Internal to the package.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/customerfind/service.h"

namespace app::customerfind {

// One page of search results with its paging tokens. Douyin: token1 is the
// reply's cursor, token2 its search id, page 0. Xiaohongshu: token1 the
// search id, token2 the search session id, page the next page.
struct SearchPage {
  std::vector<Work> works;
  std::string token1;
  std::string token2;
  bool has_more = false;
  int64_t page = 0;
};

struct CommentPage {
  std::vector<Comment> comments;
  std::string cursor;
  bool has_more = false;
};

struct ShareWork {
  std::string aweme_id;
  std::string desc;
  std::string url;
  int64_t comment_count = 0;
};

// One gateway call with the parameters whose values are not empty: as
// query entries, and for POST also as a JSON object of strings. A status of
// 300 or more fails with "<platform> <action> status <n>: <body>".
kit::Result<std::string> callPlatform(const kit::Context& ctx, const Gateway& caller, std::string_view platform,
                                      std::string_view action, const std::map<std::string, std::string>& params);

kit::Result<SearchPage> searchDouyin(const kit::Context& ctx, const Gateway& caller, std::string_view keyword,
                                     std::string_view cursor, std::string_view search_id);
kit::Result<CommentPage> commentsDouyin(const kit::Context& ctx, const Gateway& caller, std::string_view aweme_id,
                                        std::string_view cursor);
kit::Result<ShareWork> douyinWorkByShare(const kit::Context& ctx, const Gateway& caller, std::string_view share_url);
kit::Result<SearchPage> searchXiaohongshu(const kit::Context& ctx, const Gateway& caller, std::string_view keyword,
                                          std::string_view search_id, int64_t page,
                                          std::string_view search_session_id);
kit::Result<CommentPage> commentsXiaohongshu(const kit::Context& ctx, const Gateway& caller,
                                             std::string_view note_id, std::string_view share_text,
                                             std::string_view cursor);

// The answer decoders on their own (the fuzz target drives them).
kit::Result<SearchPage> decodeDouyinSearch(std::string_view body);
kit::Result<CommentPage> decodeDouyinComments(std::string_view body);
kit::Result<ShareWork> decodeDouyinShare(std::string_view body);
kit::Result<SearchPage> decodeXiaohongshuSearch(std::string_view body);
kit::Result<CommentPage> decodeXiaohongshuComments(std::string_view body);

}  // namespace app::customerfind
