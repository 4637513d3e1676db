// Douyin analyses on a real app.db: the header and the account-level parts
// (author, core, trend, fans, similar), their statuses and placeholders,
// saves that replace or change nothing, and reads that fail whole.
#include "app/store/douyin_analysis.h"

#include <gtest/gtest.h>

#include "app/store/testutil_test.h"
#include "kit/json.h"

namespace app::store {
namespace {

// The text is trimmed first, Unicode blanks such as U+3000 and U+00A0 included, and the word null
// must then match in lower case, so "NULL" counts as content. The key is found whatever its case,
// but its value must be the boolean true: "true" in quotes or null gives "ready". Text that is not
// JSON is "ready" as well, so a broken part is not mistaken for one that was not fetched.
TEST(DouyinPayloadStatus, BlankAndNullAreUnsetEmptyTrueIsEmptyAnythingElseIsReady) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"  \n\t", ""},
           {"null", ""},
           {" null ", ""},
           {"\u3000null\u00a0", ""},
           {R"({"empty":true})", "empty"},
           {R"({"empty":true,"kpis":[{"name":"x"}]})", "empty"},
           {R"({"Empty":true})", "empty"},
           {R"({"empty":false})", "ready"},
           {R"({"empty":"true"})", "ready"},
           {R"({"empty":null})", "ready"},
           {R"({})", "ready"},
           {R"([])", "ready"},
           {R"([{"empty":true}])", "ready"},
           {"not json", "ready"},
           {"NULL", "ready"},
       }) {
    EXPECT_EQ(payloadStatus(text), want) << text;
  }
}

// Tests save and read through repo_ and use raw_ to look at or change the tables behind its back.
// That is how they reach states a save does not produce, such as a header without its author row.
class DouyinAnalysisTest : public AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    repo_ = store_->DouyinAnalyses();
  }

  // A saveable analysis with nothing but an author: core, fans, similar and trend stay blank, so
  // their statuses are ''. The selected work and the count of 3 have no match in the empty video
  // list, and a save is expected to accept that. The two times differ so that a mix-up of the
  // columns shows.
  static DouyinAnalysis Sample(const std::string& id, const std::string& sec) {
    DouyinAnalysis a;
    a.ID = id;
    a.SecUID = sec;
    a.ShareURL = "https://v.douyin.com/" + id;
    // sec is pasted into the JSON unescaped, so callers must pass ids without quotes or
    // backslashes.
    a.AuthorJSON = R"({"uid":"u1","secUid":")" + sec + R"(","nickname":"茶师","follower":12,"labels":["茶","旅行"]})";
    a.VideosJSON = "[]";
    a.DetailsJSON = "{}";
    a.MaxCursor = "";
    a.HasMore = true;
    a.SelectedAwemeID = "aw1";
    a.VideoCount = 3;
    a.CreatedAt = At(0);
    a.UpdatedAt = At(1);
    return a;
  }

  // Rows per child table of one analysis.
  std::string ChildCounts(const std::string& id) {
    std::string out;
    // The order of this list fixes what each digit of the result means: author, core, trend, fans,
    // similar, works, then the six per-work tables. Adding or moving a table changes every
    // expected string below.
    for (const char* t : {"douyin_analysis_authors", "douyin_analysis_core", "douyin_analysis_trend",
                          "douyin_analysis_fans", "douyin_analysis_similar", "douyin_works", "douyin_work_music",
                          "douyin_work_audience", "douyin_work_index_trends", "douyin_work_compare_kpis",
                          "douyin_work_compare_refs", "douyin_work_compare_trends"}) {
      // A table name cannot be a bound parameter, so it is formatted in, while the id is bound.
      // The counts are joined without a separator, which stays readable only while each is below
      // 10.
      out += std::to_string(raw_.Count(fmt::format("SELECT COUNT(*) FROM {} WHERE analysis_id = ?", t), {id}));
    }
    return out;
  }

  std::shared_ptr<DouyinAnalysisRepository> repo_;
};

TEST_F(DouyinAnalysisTest, AnEmptyStoreListsAnEmptyList) {
  auto list = repo_->List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
}

// A save keeps the known fields of a part, not its text. Unknown keys disappear, missing ones come
// back as zero, "" or [], and the keys are written in a fixed order, so what is read can differ
// from what was saved.
TEST_F(DouyinAnalysisTest, AccountPartsReadBackAsTheirMirrorsSay) {
  DouyinAnalysis a = Sample("a1", "sec-1");
  // "UID" in capitals must still land in uid, "extra" must vanish, and the missing labels must
  // become an empty list.
  a.AuthorJSON = R"({"UID":"u1","secUid":"sec-1","nickname":"茶师","extra":"gone","follower":12,"liveStatus":1})";
  // d2 stands before d1 to prove that entries keep their given order and are not sorted by name.
  // The x of a kpi and the weekChange of a chart point are unknown there and get dropped.
  a.CoreJSON = R"({"kpis":[{"name":"播放","week":1.5,"month":2,"weekChange":-0.25,"monthChange":3,"x":1},
                          {"name":"点赞","week":0,"month":0}],
                  "chart":[{"name":"d2","week":4,"month":5,"weekChange":9},{"name":"d1","week":1,"month":1}]})";
  // A fractional days is cut to 7, not rounded to 8 and not refused, whereas a fractional follower
  // count in the author fails the save.
  a.TrendCompareJSON = R"({"days":7.9,"newFans":10,"avgSharesChange":-1.5})";
  // Four edge cases: zCustom is not a default chart but has an entry, so it survives; lonely has
  // no entries and is lost; age is null and comes back as the default []; a chart named "empty" is
  // dropped even with data. As that key holds a list and not true, the part still counts as
  // "ready".
  a.FansJSON = R"({"gender":[{"name":"女","value":60},{"name":"男","value":40}],"zCustom":[{"name":"x","value":1}],
                  "lonely":[],"empty":[{"name":"y","value":2}],"age":null})";
  // Rank 2 comes before rank 1 on purpose, since the position in the list decides the order. 1e3
  // must be accepted as the whole number 1000.
  a.SimilarJSON = R"({"list":[{"userId":"s2","name":"B","rank":2,"followers":1e3},{"userId":"s1","name":"A","rank":1}]})";
  ASSERT_TRUE(repo_->Create(ctx_, a));

  auto got = repo_->Get(ctx_, "a1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Keys(got->AuthorJSON),
            (std::vector<std::string>{"uid", "secUid", "nickname", "uniqueId", "avatar", "cover", "follower",
                                      "following", "awemeCount", "totalFavorited", "favoritingCount", "maxFollower",
                                      "signature", "ipLocation", "userAge", "gender", "city", "province",
                                      "customVerify", "enterpriseVerify", "labels", "liveStatus"}));
  EXPECT_EQ(J(got->AuthorJSON)["uid"], "u1");
  EXPECT_EQ(J(got->AuthorJSON)["labels"], kit::JSON::array());
  EXPECT_EQ(J(got->AuthorJSON)["liveStatus"], 1);
  EXPECT_EQ(raw_.Text("SELECT labels_json FROM douyin_analysis_authors"), "[]");

  // Comparing the whole text also pins the key order and the zeros written for absent changes,
  // which a comparison of parsed values would partly hide.
  EXPECT_EQ(got->CoreJSON,
            R"({"kpis":[{"name":"播放","week":1.5,"month":2,"weekChange":-0.25,"monthChange":3},)"
            R"({"name":"点赞","week":0,"month":0,"weekChange":0,"monthChange":0}],)"
            R"("chart":[{"name":"d2","week":4,"month":5},{"name":"d1","week":1,"month":1}]})");
  EXPECT_EQ(Keys(got->TrendCompareJSON).size(), 19u);
  EXPECT_EQ(Keys(got->TrendCompareJSON).front(), "days");
  EXPECT_EQ(J(got->TrendCompareJSON)["days"], 7);
  EXPECT_EQ(J(got->TrendCompareJSON)["avgSharesChange"], -1.5);
  EXPECT_EQ(raw_.Text("SELECT days FROM douyin_analysis_trend"), "7");

  // Keys gives the order in the text, and the loop gives the parsed object's own order, which the
  // check below takes to be byte order.
  auto fans = J(got->FansJSON);
  std::vector<std::string> charts;
  for (auto it = fans.begin(); it != fans.end(); ++it) charts.push_back(it.key());
  EXPECT_EQ(Keys(got->FansJSON), charts);  // written in byte order
  EXPECT_EQ(fans.size(), 19u);             // the 18 defaults and zCustom; lonely and empty gone
  EXPECT_EQ(fans["gender"], J(R"([{"name":"女","value":60},{"name":"男","value":40}])"));
  EXPECT_EQ(fans["secondTagTgi"], kit::JSON::array());
  EXPECT_EQ(fans["age"], kit::JSON::array());
  EXPECT_EQ(fans["zCustom"], J(R"([{"name":"x","value":1}])"));
  EXPECT_FALSE(fans.contains("lonely"));
  EXPECT_FALSE(fans.contains("empty"));

  EXPECT_EQ(got->SimilarJSON,
            R"({"list":[{"userId":"s2","name":"B","avatar":"","followers":1000,"likes":0,"works":0,"firstTag":"",)"
            R"("secondTag":"","awemeUrl":"","rank":2},{"userId":"s1","name":"A","avatar":"","followers":0,"likes":0,)"
            R"("works":0,"firstTag":"","secondTag":"","awemeUrl":"","rank":1}]})");
  EXPECT_EQ(got->coreStatus, "ready");
  EXPECT_EQ(got->MaxCursor, "");  // stored as given, not the column default
  EXPECT_TRUE(got->HasMore);
  EXPECT_EQ(got->CreatedAt, At(0));
  EXPECT_EQ(got->UpdatedAt, At(1));
  EXPECT_EQ(got->VideosJSON, "[]");
  EXPECT_EQ(got->DetailsJSON, "{}");

  auto by_sec = repo_->GetBySecUID(ctx_, "sec-1");
  ASSERT_TRUE(by_sec);
  EXPECT_EQ(by_sec->FansJSON, got->FansJSON);
}

TEST_F(DouyinAnalysisTest, SimilarRowsOfEqualPositionFollowTheirRank) {
  DouyinAnalysis a = Sample("a1", "sec-1");
  // The empty list makes the status "ready". With the part left blank, Get would answer null and
  // ignore the rows inserted below.
  a.SimilarJSON = R"({"list":[]})";
  ASSERT_TRUE(repo_->Create(ctx_, a));
  // Position comes first and rank only breaks ties: a leads with position 0 despite rank 9, then b
  // (rank 2) goes before c (rank 3) at position 1.
  raw_.Exec("INSERT INTO douyin_analysis_similar (analysis_id, user_id, rank, sort_order) VALUES "
            "('a1', 'c', 3, 1), ('a1', 'b', 2, 1), ('a1', 'a', 9, 0)");
  auto got = repo_->Get(ctx_, "a1");
  ASSERT_TRUE(got);
  std::vector<std::string> ids;
  auto similar = J(got->SimilarJSON);
  for (const auto& e : similar["list"]) ids.push_back(e["userId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

// Get rebuilds a "ready" part from its rows, while List does not load it and shows null. "empty"
// looks the same in both because the header status alone is enough to tell it.
TEST_F(DouyinAnalysisTest, StatusesDecideWhatIsStoredAndHowGetAndListShowIt) {
  struct Case {
    std::string name, text, status, get, list;
    int rows;
  };
  // What Get returns for a ready fans part without rows: the 18 default charts in byte order.
  const std::string fans18 =
      R"({"age":[],"ageTgi":[],"city":[],"cityLabel":[],"cityLabelTgi":[],"cityTgi":[],"deviceBrand":[],)"
      R"("deviceBrandTgi":[],"devicePrice":[],"devicePriceTgi":[],"firstTag":[],"firstTagTgi":[],"gender":[],)"
      R"("genderTgi":[],"province":[],"provinceTgi":[],"secondTag":[],"secondTagTgi":[]})";
  // The first word of a name picks the field, the table and the status column, so it must be core,
  // fans, similar or trend. Data beside "empty":true is thrown away, hence 0 rows. A trend is one
  // row of numbers and so takes a row even for {}, where the list parts take none.
  const std::vector<Case> cases = {
      {"core unset", "", "", "null", "null", 0},
      {"core blank", "  ", "", "null", "null", 0},
      {"core null", "null", "", "null", "null", 0},
      {"core empty with data", R"({"empty":true,"kpis":[{"name":"x"}]})", "empty", R"({"empty":true})",
       R"({"empty":true})", 0},
      {"core {}", "{}", "ready", R"({"kpis":[],"chart":[]})", "null", 0},
      {"fans {}", "{}", "ready", fans18, "null", 0},
      {"fans empty", R"({"empty":true})", "empty", R"({"empty":true})", R"({"empty":true})", 0},
      {"similar {}", "{}", "ready", R"({"list":[]})", "null", 0},
      {"trend {}", "{}", "ready", "", "null", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DouyinAnalysis a = Sample("s" + std::to_string(n), "sec-s" + std::to_string(n));
    // The cases share one store, so each needs its own id and its own sec_uid or the second Create
    // would fail as a duplicate.
    ++n;
    std::string part = c.name.substr(0, c.name.find(' '));
    std::string* field = part == "core" ? &a.CoreJSON
                         : part == "fans" ? &a.FansJSON
                         : part == "similar" ? &a.SimilarJSON
                                             : &a.TrendCompareJSON;
    *field = c.text;
    ASSERT_TRUE(repo_->Create(ctx_, a));
    std::string table = part == "trend" ? "douyin_analysis_trend" : "douyin_analysis_" + part;
    EXPECT_EQ(raw_.Count(fmt::format("SELECT COUNT(*) FROM {} WHERE analysis_id = ?", table), {a.ID}), c.rows);
    EXPECT_EQ(raw_.Text(fmt::format("SELECT {}_status FROM douyin_analyses WHERE id = ?", part), {a.ID}), c.status);
    auto got = repo_->Get(ctx_, a.ID);
    ASSERT_TRUE(got) << got.error().message();
    std::string* got_field = part == "core" ? &got->CoreJSON
                             : part == "fans" ? &got->FansJSON
                             : part == "similar" ? &got->SimilarJSON
                                                 : &got->TrendCompareJSON;
    // The trend case leaves its get text blank and is checked by value instead: all 19 numbers of
    // an empty object must be 0.
    if (part == "trend") {
      auto t = J(*got_field);
      EXPECT_EQ(t.size(), 19u);
      for (auto it = t.begin(); it != t.end(); ++it) EXPECT_EQ(it.value(), 0) << it.key();
    } else {
      EXPECT_EQ(*got_field, c.get);
    }
    auto list = repo_->List(ctx_);
    ASSERT_TRUE(list);
    for (const auto& l : *list) {
      // Analyses of earlier cases are still in the list, so pick out this one.
      if (l.ID != a.ID) continue;
      const std::string& lf = part == "core" ? l.CoreJSON
                              : part == "fans" ? l.FansJSON
                              : part == "similar" ? l.SimilarJSON
                                                  : l.TrendCompareJSON;
      EXPECT_EQ(lf, c.list);
      EXPECT_EQ(l.VideosJSON, "[]");
      EXPECT_EQ(l.DetailsJSON, "{}");
      EXPECT_EQ(J(l.AuthorJSON)["nickname"], "茶师");
    }
  }
}

// The header still says "ready" once the rows are gone. A trend has nothing to be built from
// without its row and reads as null, while core, being lists, reads as two empty ones. Neither is
// an error, unlike a missing author row.
TEST_F(DouyinAnalysisTest, AReadyPartWithoutRowsReadsBackEmpty) {
  DouyinAnalysis a = Sample("a1", "sec-1");
  a.TrendCompareJSON = R"({"days":3})";
  a.CoreJSON = R"({"kpis":[{"name":"x"}]})";
  ASSERT_TRUE(repo_->Create(ctx_, a));
  raw_.Exec("DELETE FROM douyin_analysis_trend");
  raw_.Exec("DELETE FROM douyin_analysis_core");
  auto got = repo_->Get(ctx_, "a1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->TrendCompareJSON, "null");
  EXPECT_EQ(got->CoreJSON, R"({"kpis":[],"chart":[]})");
}

// a and c tie at At(10), so the greater id puts c first; b with At(5) comes last.
TEST_F(DouyinAnalysisTest, ListIsNewestChangeFirstWithTheGreaterIDOnTies) {
  DouyinAnalysis a = Sample("a", "sec-a"), b = Sample("b", "sec-b"), c = Sample("c", "sec-c");
  a.UpdatedAt = At(10);
  b.UpdatedAt = At(5);
  c.UpdatedAt = At(10);
  for (const auto& x : {a, b, c}) ASSERT_TRUE(repo_->Create(ctx_, x));
  auto list = repo_->List(ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& x : *list) ids.push_back(x.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

// One duplicate clashes on sec_uid and the other on the id. The second matters more for the child
// rows: it carries the id of the stored analysis, so a save that cleared or wrote children before
// failing would damage a1.
TEST_F(DouyinAnalysisTest, ATakenSecUIDOrIDFailsTheCreateAndChangesNothing) {
  DouyinAnalysis a = Sample("a1", "sec-1");
  a.CoreJSON = R"({"kpis":[{"name":"first"}]})";
  ASSERT_TRUE(repo_->Create(ctx_, a));
  std::string before = ChildCounts("a1");
  DouyinAnalysis same_sec = Sample("a2", "sec-1");
  same_sec.CoreJSON = R"({"kpis":[{"name":"second"}]})";
  DouyinAnalysis same_id = Sample("a1", "sec-2");
  for (const auto& dup : {same_sec, same_id}) {
    auto st = repo_->Create(ctx_, dup);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("create douyin analysis: ")) << st.error().message();
    EXPECT_NE(st.error().message().find("UNIQUE"), std::string::npos) << st.error().message();
  }
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM douyin_analyses"), 1);
  EXPECT_EQ(ChildCounts("a1"), before);
  // The refused analysis must leave no child rows behind, neither its author nor its core kpi.
  EXPECT_EQ(ChildCounts("a2"), "000000000000");
  EXPECT_EQ(raw_.Text("SELECT name FROM douyin_analysis_core"), "first");
}

TEST_F(DouyinAnalysisTest, UnknownIDsAreNotFoundByIdentityAndChangeNothing) {
  ASSERT_TRUE(repo_->Create(ctx_, Sample("a1", "sec-1")));
  // The ghost carries a sec_uid that is in use, yet Update must look for the id alone and report
  // it as not found, not touch a1 or complain of a duplicate.
  DouyinAnalysis ghost = Sample("ghost", "sec-1");
  auto g = repo_->Get(ctx_, "ghost");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), ErrDouyinAnalysisNotFound);
  auto gs = repo_->GetBySecUID(ctx_, " sec-1");  // matched exactly
  ASSERT_FALSE(gs);
  EXPECT_EQ(gs.error(), ErrDouyinAnalysisNotFound);
  auto u = repo_->Update(ctx_, ghost);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), ErrDouyinAnalysisNotFound);
  auto d = repo_->Delete(ctx_, "ghost");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), ErrDouyinAnalysisNotFound);
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM douyin_analysis_authors WHERE analysis_id = 'ghost'"), 0);
  // Only the author digit is set, as Sample fills no other part.
  EXPECT_EQ(ChildCounts("a1"), "100000000000");
}

TEST_F(DouyinAnalysisTest, AnUpdateReplacesEveryChildRowAndKeepsSecUIDAndCreation) {
  DouyinAnalysis a = Sample("a1", "sec-1");
  a.FansJSON = R"({"gender":[{"name":"女","value":1}]})";
  a.CoreJSON = R"({"kpis":[{"name":"old"}]})";
  a.VideosJSON = R"([{"awemeId":"v1"}])";
  ASSERT_TRUE(repo_->Create(ctx_, a));
  // The copy starts out equal to a, so each difference checked below comes from a field set here.
  // SecUID and CreatedAt are changed just to show that Update ignores them.
  DouyinAnalysis b = a;
  b.SecUID = "other";
  b.CreatedAt = At(99);
  b.UpdatedAt = At(100);
  // Blanking a part that was "ready" must reset its status and remove its rows; otherwise Get
  // would go on showing the old chart.
  b.FansJSON = "";
  b.CoreJSON = R"({"kpis":[{"name":"new"}]})";
  b.VideosJSON = R"([{"awemeId":"v2"},{"awemeId":"v3"}])";
  b.HasMore = false;
  ASSERT_TRUE(repo_->Update(ctx_, b));
  auto got = repo_->Get(ctx_, "a1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->SecUID, "sec-1");
  EXPECT_EQ(got->CreatedAt, At(0));
  EXPECT_EQ(got->UpdatedAt, At(100));
  EXPECT_FALSE(got->HasMore);
  EXPECT_EQ(got->FansJSON, "null");
  EXPECT_EQ(J(got->CoreJSON)["kpis"][0]["name"], "new");
  // One author, one core kpi, no trend, fans or similar rows, and two works. A leftover v1 would
  // make the sixth digit 3.
  EXPECT_EQ(ChildCounts("a1"), "110002000000");
  EXPECT_EQ(raw_.Column("SELECT aweme_id FROM douyin_works ORDER BY sort_order"),
            (std::vector<std::string>{"v2", "v3"}));
}

TEST_F(DouyinAnalysisTest, APartThatDoesNotDecodeFailsTheSaveAndKeepsTheEarlierAnalysis) {
  DouyinAnalysis a = Sample("a1", "sec-1");
  a.CoreJSON = R"({"kpis":[{"name":"kept"}]})";
  ASSERT_TRUE(repo_->Create(ctx_, a));
  struct Case {
    std::string name, prefix;
    std::function<void(DouyinAnalysis&)> spoil;
  };
  // Each entry breaks one field of a valid copy, and the prefix tells which step must refuse it.
  // {"empty":false} counts as "ready", so it is decoded as charts and fails because false is not a
  // list. The repeated work id decodes well and fails only at the insert, so whatever the
  // transaction has done by then must be undone.
  const std::vector<Case> cases = {
      {"core list", "decode douyin core: ", [](DouyinAnalysis& x) { x.CoreJSON = "[1]"; }},
      {"author empty", "decode douyin author: ", [](DouyinAnalysis& x) { x.AuthorJSON = ""; }},
      {"author wrong type", "decode douyin author: ", [](DouyinAnalysis& x) { x.AuthorJSON = R"({"follower":"12"})"; }},
      {"author float count", "decode douyin author: ", [](DouyinAnalysis& x) { x.AuthorJSON = R"({"follower":1.5})"; }},
      {"fans non-list", "decode douyin fans: ", [](DouyinAnalysis& x) { x.FansJSON = R"({"gender":{"a":1}})"; }},
      {"fans empty false", "decode douyin fans: ", [](DouyinAnalysis& x) { x.FansJSON = R"({"empty":false})"; }},
      {"similar list", "decode douyin similar: ", [](DouyinAnalysis& x) { x.SimilarJSON = R"({"list":{}})"; }},
      {"trend text", "decode douyin trend: ", [](DouyinAnalysis& x) { x.TrendCompareJSON = R"({"days":"7"})"; }},
      {"videos object", "decode douyin videos: ", [](DouyinAnalysis& x) { x.VideosJSON = "{}"; }},
      {"details list", "decode douyin details: ", [](DouyinAnalysis& x) { x.DetailsJSON = "[]"; }},
      {"two works one id", "insert douyin work: ",
       [](DouyinAnalysis& x) { x.VideosJSON = R"([{"awemeId":"v"},{"awemeId":"v"}])"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DouyinAnalysis b = a;
    b.UpdatedAt = At(50);
    c.spoil(b);
    auto st = repo_->Update(ctx_, b);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
    auto got = repo_->Get(ctx_, "a1");
    ASSERT_TRUE(got);
    // At(1) and not At(50) shows that the header was left alone too, not just the child rows.
    EXPECT_EQ(got->UpdatedAt, At(1));
    EXPECT_EQ(J(got->CoreJSON)["kpis"][0]["name"], "kept");
  }
}

// null is a valid author with every field at its default, whereas blank text fails to decode. The
// secUid inside the author stays "" and is not filled in from the header.
TEST_F(DouyinAnalysisTest, ANullAuthorStillWritesItsRow) {
  DouyinAnalysis a = Sample("a1", "sec-1");
  a.AuthorJSON = "null";
  ASSERT_TRUE(repo_->Create(ctx_, a));
  auto got = repo_->Get(ctx_, "a1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(J(got->AuthorJSON)["secUid"], "");
  EXPECT_EQ(J(got->AuthorJSON)["labels"], kit::JSON::array());
}

// The author is required, so its absence is an error and not a placeholder. One damaged analysis
// makes List fail as a whole instead of being skipped, though a1 can still be read by its id.
TEST_F(DouyinAnalysisTest, AMissingAuthorRowFailsGetAndTheWholeList) {
  ASSERT_TRUE(repo_->Create(ctx_, Sample("a1", "sec-1")));
  ASSERT_TRUE(repo_->Create(ctx_, Sample("a2", "sec-2")));
  raw_.Exec("DELETE FROM douyin_analysis_authors WHERE analysis_id = 'a2'");
  auto g = repo_->Get(ctx_, "a2");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "douyin author missing analysis_id=a2");
  auto l = repo_->List(ctx_);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "douyin author missing analysis_id=a2");
  EXPECT_TRUE(repo_->Get(ctx_, "a1"));
}

TEST_F(DouyinAnalysisTest, AStoredTimeThatDoesNotParseFailsTheRead) {
  ASSERT_TRUE(repo_->Create(ctx_, Sample("a1", "sec-1")));
  // The message must quote the stored text, so that the bad row can be found from the error.
  raw_.Exec("UPDATE douyin_analyses SET updated_at = 'yesterday'");
  auto g = repo_->Get(ctx_, "a1");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().message().starts_with(R"(parse douyin analysis updated_at "yesterday": )"))
      << g.error().message();
  EXPECT_FALSE(repo_->List(ctx_));
}

TEST_F(DouyinAnalysisTest, DeleteRemovesTheHeaderAndAllTwelveChildTablesOfThatIDOnly) {
  // Fills every child table. The key v1 in the details matches the work in the video list, and its
  // parts go to the per-work tables: music, audience, index trends, then summary, comparisons and
  // dailyTrends of compare.
  auto full = [](const std::string& id, const std::string& sec) {
    DouyinAnalysis a = Sample(id, sec);
    a.CoreJSON = R"({"kpis":[{"name":"k"}],"chart":[{"name":"c"}]})";
    a.TrendCompareJSON = R"({"days":1})";
    a.FansJSON = R"({"gender":[{"name":"女","value":1}]})";
    a.SimilarJSON = R"({"list":[{"userId":"s"}]})";
    a.VideosJSON = R"([{"awemeId":"v1"}])";
    a.DetailsJSON = R"({"v1":{"video":{"awemeId":"v1"},
      "aweme":{"music":{"id":"m"}},
      "audience":{"gender":[{"name":"女","value":1}]},
      "index":{"counts":[{"name":"播放","items":[{"name":"d1","value":1}]}]},
      "compare":{"summary":[{"title":"t","value":1,"diff":2}],"comparisons":[{"title":"p","mine":1}],
                 "dailyTrends":[{"name":"s","items":[{"name":"d","value":1}]}]}}})";
    return a;
  };
  ASSERT_TRUE(repo_->Create(ctx_, full("a1", "sec-1")));
  ASSERT_TRUE(repo_->Create(ctx_, full("a2", "sec-2")));
  // Core counts 2 because the kpi and the chart point share one table; every other table holds one
  // row.
  EXPECT_EQ(ChildCounts("a1"), "121111111111");
  ASSERT_TRUE(repo_->Delete(ctx_, "a1"));
  EXPECT_EQ(ChildCounts("a1"), "000000000000");
  // Both analyses hold the work v1 and the similar user s, so a delete that matched on those ids
  // instead of analysis_id would show up here.
  EXPECT_EQ(ChildCounts("a2"), "121111111111");
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM douyin_analyses"), 1);
}

}  // namespace
}  // namespace app::store
