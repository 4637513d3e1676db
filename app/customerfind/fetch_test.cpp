// The five fetchers against the fake account service's gateway actions:
// what each sends, what it reads of the answer, and how it fails.
#include "app/customerfind/fetch.h"

#include <gtest/gtest.h>

#include "app/customerfind/testutil_test.h"

namespace app::customerfind {
namespace {

namespace fa = ::testing::fakeaccount;

// The fixture supplies the context, the caller, the fake services and Calls, which lists the
// requests recorded for one platform and action. A test first scripts the fake's answers, then
// runs a fetcher, then checks the result and the request that was sent.
class FetchTest : public GatewayFixture {};

TEST_F(FetchTest, DouyinSearchKeepsVideosAndPagesWithTheTokensAsReturned) {
  // Page one holds four entries and two survive: the entry without an id and the one of type
  // "music" are dropped. Spaces around id, title and link are there to show the trimming. The
  // second inner list is the next page, which makes has_more true on the first.
  social_->DouyinSearch("留学", {{{"a1", " 标题 ", 12, " https://s/a1 "}, {"", "no id", 5}, {"a2", "t2", -1},
                                  {"m1", "music", 3, "", "music"}},
                                 {{"a3", "t3", 4}}});
  auto first = searchDouyin(ctx_, *caller_, "留学", "", "");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->works.size(), 2u);
  EXPECT_EQ(first->works[0].ID, "a1");
  EXPECT_EQ(first->works[0].Title, "标题");
  EXPECT_EQ(first->works[0].URL, "https://s/a1");
  EXPECT_EQ(first->works[0].CommentCount, 12);
  // a2 came without a link, so its address is built from the id.
  EXPECT_EQ(first->works[1].URL, "https://www.douyin.com/video/a2");
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->page, 0);
  // The tokens go back exactly as the first page returned them; the caller neither parses nor
  // rebuilds them.
  auto second = searchDouyin(ctx_, *caller_, "留学", first->token1, first->token2);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_more);

  auto calls = Calls("douyin", "multi_search");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  // The empty cursor and search id are left out of the body altogether rather than sent as empty
  // strings, and the next check shows the same for the query.
  EXPECT_EQ(calls[0].Json(), (nlohmann::json{{"keyword", "留学"}}));
  EXPECT_FALSE(calls[0].QueryValue("cursor"));
  // A POST carries its parameters twice, in the JSON body and in the query, so both places are
  // checked.
  EXPECT_EQ(calls[0].QueryValue("keyword"), "留学");
  EXPECT_EQ(calls[1].Json(),
            (nlohmann::json{{"keyword", "留学"}, {"cursor", first->token1}, {"search_id", first->token2}}));
  EXPECT_EQ(calls[1].QueryValue("search_id"), first->token2);
}

TEST_F(FetchTest, DouyinCommentsFillLeadsFields) {
  const std::string sec = "MS4wLjABAAAA" + std::string(20, 'q');
  // The last three values are region labels in order of preference, and the first one filled wins.
  // c1 has no first label, so Guangdong beats Shenzhen; c2 has only the third; c3 has 浙江 first, so
  // Beijing is ignored.
  fa::SocialComment c1{"c1", " u1 ", " 昵称 ", " 原文 ", 1700000000, sec, "", "Guangdong", "Shenzhen"};
  fa::SocialComment c2{"c2", "u2", "n2", "t2", 0, "", "", "", "shenzhen"};
  fa::SocialComment c3{"c3", "u3", "n3", "t3", 0, "", "浙江", "Beijing", ""};
  social_->DouyinComments("a1", {{c1, c2, c3}, {c1}});
  auto page = commentsDouyin(ctx_, *caller_, "a1", "");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->comments.size(), 3u);
  const Comment& got = page->comments[0];
  EXPECT_EQ(got.ID, "c1");
  EXPECT_EQ(got.UserID, "u1");
  EXPECT_EQ(got.Nickname, "昵称");
  // The comment text keeps its outer spaces, while the user id and nickname above are trimmed.
  EXPECT_EQ(got.Text, " 原文 ");
  EXPECT_EQ(got.AtUnix, 1700000000);
  EXPECT_EQ(got.UserURL, "https://www.douyin.com/user/" + sec);
  EXPECT_EQ(got.Region, "广东");
  EXPECT_EQ(page->comments[1].Region, "深圳");
  // c2 has no sec uid, and "u2" lacks the form of one, so no profile link can be made and the
  // field stays empty.
  EXPECT_EQ(page->comments[1].UserURL, "");
  EXPECT_EQ(page->comments[2].Region, "浙江");
  EXPECT_TRUE(page->has_more);
  auto calls = Calls("douyin", "video_comments");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  // The entries come in key order because the parameters sit in a std::map. The empty cursor is
  // absent, and a GET has no body.
  EXPECT_EQ(calls[0].query, "aweme_id=a1&count=20");
  EXPECT_EQ(calls[0].body, "");
}

TEST_F(FetchTest, DouyinShareGivesTheWorkOrFails) {
  social_->DouyinShare("https://v.douyin.com/x/", {" 77 ", " 描述 ", 9});
  auto w = douyinWorkByShare(ctx_, *caller_, "https://v.douyin.com/x/");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->aweme_id, "77");
  EXPECT_EQ(w->desc, "描述");
  EXPECT_EQ(w->url, "https://v.douyin.com/x/");
  EXPECT_EQ(w->comment_count, 9);
  // An answer without a work id is an error, not an empty work, so a caller never gets a ShareWork
  // with nothing to look up.
  EXPECT_EQ(douyinWorkByShare(ctx_, *caller_, "https://v.douyin.com/none/").error().message(),
            "douyin share missing aweme id");
}

TEST_F(FetchTest, XiaohongshuSearchPagesByNumber) {
  // The untitled note falls back to its description. The note whose id is a single space counts as
  // having none and is dropped, which leaves one work of two.
  social_->XiaohongshuSearch("k", {{{"n1", "", 5}, {" ", "blank", 5}}, {{"n2", "t2", 1}}});
  auto first = searchXiaohongshu(ctx_, *caller_, "k", "", 1, "");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->works.size(), 1u);
  EXPECT_EQ(first->works[0].Title, "desc");  // the fake's description of an untitled note
  EXPECT_EQ(first->works[0].URL, "https://www.xiaohongshu.com/explore/n1");
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->page, 2);
  // Here token1 is the search id and token2 the session id, and the page number comes from the
  // previous answer.
  auto second = searchXiaohongshu(ctx_, *caller_, "k", first->token1, first->page, first->token2);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_more);
  auto calls = Calls("xiaohongshu", "search_notes");
  ASSERT_EQ(calls.size(), 2u);
  // Page 1 was passed in but is not sent; a page number appears in the query only from the second
  // page on.
  EXPECT_EQ(calls[0].query, "keyword=k");
  EXPECT_EQ(calls[1].query, "keyword=k&page=2&search_id=xs-id&search_session_id=xs-session");
}

TEST_F(FetchTest, XiaohongshuCommentsWithANullUser) {
  fa::SocialComment c{"x1", "u1", "n1", "文本", 1700000000000, "", "Beijing"};
  fa::SocialComment none{"x2", "", "", "匿名", 0};
  // A comment whose user is null is kept with its text; only its user id and profile link are
  // empty.
  none.no_user = true;
  social_->XiaohongshuComments("https://xhslink.com/a", {{c, none}});
  // The note id is empty, so only the share text is sent, percent-encoded in the query (":" as
  // %3A, "/" as %2F).
  auto page = commentsXiaohongshu(ctx_, *caller_, "", "https://xhslink.com/a", "");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->comments.size(), 2u);
  EXPECT_EQ(page->comments[0].UserURL, "https://www.xiaohongshu.com/user/profile/u1");
  EXPECT_EQ(page->comments[0].Region, "北京");
  EXPECT_EQ(page->comments[1].UserID, "");
  EXPECT_EQ(page->comments[1].UserURL, "");
  EXPECT_EQ(page->comments[1].Text, "匿名");
  EXPECT_EQ(Calls("xiaohongshu", "note_comments")[0].query, "share_text=https%3A%2F%2Fxhslink.com%2Fa");
}

TEST_F(FetchTest, FailuresCarryTheirMessages) {
  account_->Fixture("GET", "/api/douyin/v1/video_comments", fa::Reply::JSON(404, {{"message", "no"}}));
  // The body of the failed answer is repeated unchanged after the status.
  EXPECT_EQ(commentsDouyin(ctx_, *caller_, "a1", "").error().message(),
            R"(douyin video_comments status 404: {"message":"no"})");
  account_->Fixture("GET", "/api/xiaohongshu/v1/search_notes", fa::Reply::JSON(200, {{"searchId", 5}}));
  // rfind with position 0 is a test for a prefix. Only the prefix is fixed, as the rest is the
  // parser's own wording.
  EXPECT_EQ(searchXiaohongshu(ctx_, *caller_, "k", "", 1, "").error().message().rfind("decode xiaohongshu search: ", 0),
            0u);
  account_->Fixture("GET", "/api/xiaohongshu/v1/note_comments", fa::Reply::Text(200, "not json"));
  EXPECT_EQ(commentsXiaohongshu(ctx_, *caller_, "n", "", "").error().message().rfind("decode xiaohongshu comments: ", 0),
            0u);
  // A count given as the string "9" is refused, not converted to a number.
  account_->Fixture("GET", "/api/douyin/v1/video_by_share", fa::Reply::JSON(200, {{"stats", {{"comment", "9"}}}}));
  EXPECT_EQ(douyinWorkByShare(ctx_, *caller_, "u").error().message().rfind("decode douyin share: ", 0), 0u);
  // Nested too deep: refused before any walk.
  account_->Fixture("POST", "/api/douyin/v1/multi_search",
                    fa::Reply::Text(200, std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_EQ(searchDouyin(ctx_, *caller_, "k", "", "").error().message().rfind("decode douyin search: ", 0), 0u);
  // Logged out: the account service's own 401, nothing sent.
  ASSERT_TRUE(shop_->Logout());
  // The journal still holds the multi_search call made above, so it must be cleared for the empty
  // list below to prove that the logged-out search sent nothing.
  account_->ClearJournal();
  auto out = searchDouyin(ctx_, *caller_, "k", "", "");
  EXPECT_EQ(out.error().message(), "未登录");
  EXPECT_TRUE(Calls("douyin", "multi_search").empty());
}

TEST(DecodeAnswers, TypeMismatchesAndNulls) {
  // A null body, or a null field, reads as absent and gives an empty page. A value of the wrong
  // type fails the whole answer: a number as cursor, a fraction as count, an array at the top.
  EXPECT_TRUE(decodeDouyinSearch("null"));
  EXPECT_TRUE(decodeDouyinSearch(R"({"list":null,"cursor":null})"));
  EXPECT_FALSE(decodeDouyinSearch(R"({"cursor":1})"));
  EXPECT_FALSE(decodeDouyinSearch(R"({"list":[{"video":{"stats":{"comment":1.5}}}]})"));
  EXPECT_FALSE(decodeDouyinSearch(R"([])"));
  EXPECT_FALSE(decodeDouyinComments(R"({"list":[{"author":"x"}]})"));
  EXPECT_FALSE(decodeXiaohongshuSearch(R"({"nextPage":"2"})"));
  // There are more pages only when nextPage is greater than page, so 3 after 3 ends the search, as
  // does 0 after 1.
  auto x = decodeXiaohongshuSearch(R"({"page":3,"nextPage":3})");
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->has_more);
  EXPECT_FALSE(decodeXiaohongshuSearch(R"({"page":1,"nextPage":0})")->has_more);
  EXPECT_FALSE(decodeXiaohongshuComments(R"({"hasMore":"yes"})"));
}

}  // namespace
}  // namespace app::customerfind
