// The works and details of a saved analysis: how a stored and re-read
// analysis differs from what was saved, as one table, and the rows a save
// leaves behind.
#include <gtest/gtest.h>

#include <functional>

#include "app/store/douyin_analysis.h"
#include "app/store/douyin_payload.h"
#include "app/store/testutil_test.h"
#include "kit/json.h"
#include "testing/fixtures/logcapture.h"

namespace app::store {
namespace {

// Collects the ids in array order, so comparing the result checks the order of the works as well
// as which works there are.
std::vector<std::string> Ids(const kit::JSON& videos) {
  std::vector<std::string> ids;
  for (const auto& v : videos) ids.push_back(v["awemeId"]);
  return ids;
}

// Saves through the repository and reads back with a separate Get, so the tests see what the
// stored rows give and not the text that went in. Tests that need row states no save here produces
// edit the tables through raw_.
class DouyinWorksTest : public AppStoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the repository is taken from store_.
    AppStoreTest::SetUp();
    repo_ = store_->DouyinAnalyses();
  }

  // Saves a new analysis with these works and reads it back.
  kit::Result<DouyinAnalysis> Save(const std::string& videos, const std::string& details) {
    DouyinAnalysis a;
    // The counter goes up before Create, so the first analysis is "w1" and Last() names the newest
    // attempt even when saving it failed.
    a.ID = "w" + std::to_string(++n_);
    a.SecUID = "sec-" + a.ID;
    a.AuthorJSON = "{}";
    a.VideosJSON = videos;
    a.DetailsJSON = details;
    a.CreatedAt = At(0);
    a.UpdatedAt = At(0);
    // A failed Create comes back as the result of Save, so one assertion on Save covers both the
    // write and the read.
    if (auto st = repo_->Create(ctx_, a); !st) return kit::Fail(st.error());
    return repo_->Get(ctx_, a.ID);
  }
  // The id of the newest Save, for tests that change rows and read the analysis again. Before the
  // first Save it is "w0", which no analysis gets.
  std::string Last() const { return "w" + std::to_string(n_); }

  std::shared_ptr<DouyinAnalysisRepository> repo_;
  int n_ = 0;
};

// One row of the table: the two texts to save and a check on the parsed values read back. The
// check sees parsed values, so the order of keys in the text is left to the loop that runs the
// table.
struct WorkCase {
  std::string name, videos, details;
  std::function<void(const kit::JSON& videos, const kit::JSON& details)> check;
};

// Each case is saved as a new analysis in the same database. Its own check covers what is special
// to it; the loop then adds the rules that hold for every result: key order, the fixed shape of a
// video, and a text that survives decoding and encoding.
TEST_F(DouyinWorksTest, AStoredAndReReadAnalysisChangesOnlyAsItShould) {
  const std::vector<WorkCase> cases = {
      {"blank videos and null details", "  ", " null ",
       [](const kit::JSON& v, const kit::JSON& d) {
         // Blank text and a JSON null both mean nothing was given: videos turn into an empty array
         // and details into an empty object, never into null.
         EXPECT_EQ(v, kit::JSON::array());
         EXPECT_EQ(d, kit::JSON::object());
       }},
      {"null videos and empty details", "null", "",
       [](const kit::JSON& v, const kit::JSON& d) {
         EXPECT_TRUE(v.empty());
         EXPECT_TRUE(d.empty());
       }},
      {"a video's author and music are dropped, the aweme's music stays",
       R"([{"awemeId":"v1","author":{"nickname":"x"},"music":{"id":"m1"}}])",
       R"({"v1":{"video":{"awemeId":"v1","music":{"id":"m2"}},"aweme":{"music":{"id":"m3","original":true,"duration":30}}}})",
       [](const kit::JSON& v, const kit::JSON& d) {
         EXPECT_FALSE(v[0].contains("author"));
         EXPECT_FALSE(v[0].contains("music"));
         // Three music objects go in: m1 on the listed video, m2 on the detail's video and m3 on
         // the aweme. Only m3 comes back.
         EXPECT_FALSE(d["v1"]["video"].contains("music"));
         EXPECT_EQ(d["v1"]["aweme"]["music"]["id"], "m3");
         EXPECT_EQ(d["v1"]["aweme"]["music"]["original"], true);
         EXPECT_EQ(d["v1"]["aweme"]["music"]["duration"], 30);
       }},
      {"the detail's video is merged over the listed one",
       R"([{"awemeId":"v1","desc":"listed","cover":"lc","playUrl":"lp","createTime":5,"duration":6,"awemeType":2,
           "imageCount":3,"images":["i1"],"stats":{"play":9,"digg":8}}])",
       R"({"v1":{"video":{"awemeId":"v1","desc":"detail","images":[],"stats":{"play":0}},"playFetched":true}})",
       [](const kit::JSON& v, const kit::JSON& d) {
         // After the merge the work has one video, shown alike in the list and in its detail.
         EXPECT_EQ(v[0], d["v1"]["video"]);
         EXPECT_EQ(v[0]["desc"], "detail");
         // Fields the detail's video does not give, from here to imageCount, keep the listed
         // values.
         EXPECT_EQ(v[0]["cover"], "lc");
         EXPECT_EQ(v[0]["playUrl"], "lp");
         EXPECT_EQ(v[0]["createTime"], 5);
         EXPECT_EQ(v[0]["duration"], 6);
         EXPECT_EQ(v[0]["awemeType"], 2);
         EXPECT_EQ(v[0]["imageCount"], 3);
         // The detail gives an empty image list, which counts as not given, so the listed "i1"
         // stays.
         EXPECT_EQ(v[0]["images"], J(R"(["i1"])"));
         // The detail's only counter is play 0, so its stats count as unset and the listed ones
         // stay: play is 9, not 0. Counters that neither side gave are filled with 0.
         EXPECT_EQ(v[0]["stats"], J(R"({"play":9,"digg":8,"comment":0,"share":0,"collect":0})"));
         EXPECT_EQ(d["v1"]["playFetched"], true);
       }},
      {"stats of the detail win when any counter is set",
       R"([{"awemeId":"v1","stats":{"play":9,"digg":8}}])", R"({"v1":{"video":{"awemeId":"v1","stats":{"share":1}}}})",
       [](const kit::JSON& v, const kit::JSON&) {
         // Stats are taken as a whole and not counter by counter. Share 1 in the detail is enough
         // to replace the listed stats, so play 9 and digg 8 become 0.
         EXPECT_EQ(v[0]["stats"], J(R"({"play":0,"digg":0,"comment":0,"share":1,"collect":0})"));
       }},
      {"a detail naming another work renames the listed one", R"([{"awemeId":"v1","desc":"L"}])",
       R"({"v1":{"video":{"awemeId":"v9"}}})",
       [](const kit::JSON& v, const kit::JSON& d) {
         // The id inside the detail's video wins over the key it is filed under: v1 becomes v9 in
         // the list and in the details. The match with the listed work was still made by v1, which
         // is why the description "L" carries over.
         EXPECT_EQ(Ids(v), (std::vector<std::string>{"v9"}));
         EXPECT_EQ(v[0]["desc"], "L");
         EXPECT_TRUE(d.contains("v9"));
         EXPECT_FALSE(d.contains("v1"));
       }},
      {"a detail whose video id is blank leaves the listed video unmerged", R"([{"awemeId":"v1","desc":"L"}])",
       R"({"v1":{"video":{"awemeId":"  ","desc":"D"},"audience":{"gender":[{"name":"女","value":1}]}}})",
       [](const kit::JSON& v, const kit::JSON& d) {
         // With a blank id the detail's video is ignored, so "D" appears nowhere. The rest of the
         // detail still belongs to v1 through its key, as the audience shows.
         EXPECT_EQ(v[0]["desc"], "L");
         EXPECT_EQ(d["v1"]["video"]["desc"], "L");
         EXPECT_EQ(d["v1"]["audience"]["gender"][0]["name"], "女");
       }},
      {"details of unlisted works follow the listed ones", R"([{"awemeId":"v2"}])",
       R"({"zz":{"video":{"awemeId":"v3","desc":"own"}},"k":{"video":{"awemeId":" "}},"v2":{}})",
       [](const kit::JSON& v, const kit::JSON& d) {
         // The listed v2 comes first and the unlisted works follow. "zz", whose work is v3, stands
         // before "k" in the text but ends up after it, so the order of the text does not decide.
         EXPECT_EQ(Ids(v), (std::vector<std::string>{"v2", "k", "v3"}));
         EXPECT_EQ(v[2]["desc"], "own");
         // The empty detail of v2 counts as well, beside those of v3 and k.
         EXPECT_EQ(d.size(), 3u);
         // A blank id in the video of an unlisted work is replaced by the details key.
         EXPECT_EQ(d["k"]["video"]["awemeId"], "k");
       }},
      {"a listed work without detail stays without", R"([{"awemeId":"v1"},{"awemeId":"v2"}])",
       R"({"v2":{"video":{"awemeId":"v2"}}})",
       [](const kit::JSON& v, const kit::JSON& d) {
         EXPECT_EQ(Ids(v), (std::vector<std::string>{"v1", "v2"}));
         // Having a detail is a property of the single work: v2 has one, and v1 gets no
         // placeholder.
         EXPECT_FALSE(d.contains("v1"));
         EXPECT_TRUE(d.contains("v2"));
       }},
      {"an empty detail object still makes a detail", R"([{"awemeId":"v1","desc":"L"}])", R"({"v1":{}})",
       [](const kit::JSON& v, const kit::JSON& d) {
         // The detail held no video, so it shows the listed one.
         EXPECT_EQ(d["v1"]["video"], v[0]);
         EXPECT_EQ(d["v1"]["playFetched"], false);
         // Parts that were not given read as null, while "aweme" and "empty" are left out of the
         // object altogether. Readers of the text have to tell these two forms apart.
         EXPECT_TRUE(d["v1"]["index"].is_null());
         EXPECT_TRUE(d["v1"]["audience"].is_null());
         EXPECT_TRUE(d["v1"]["compare"].is_null());
         EXPECT_FALSE(d["v1"].contains("aweme"));
         EXPECT_FALSE(d["v1"].contains("empty"));
       }},
      {"absent lists come back empty", R"([{"awemeId":"v1"}])",
       R"({"v1":{"aweme":{"ratio":"9:16"},"audience":{"gender":[{"name":"女","value":1}]},
                 "compare":{"comparisons":[{"title":"p","mine":2}]},"empty":true}})",
       [](const kit::JSON& v, const kit::JSON& d) {
         EXPECT_EQ(v[0]["images"], kit::JSON::array());
         const auto& x = d["v1"];
         EXPECT_EQ(x["aweme"]["hashtags"], kit::JSON::array());
         EXPECT_EQ(x["aweme"]["tags"], kit::JSON::array());
         // Only lists are filled in as empty; a missing music object reads as null.
         EXPECT_TRUE(x["aweme"]["music"].is_null());
         EXPECT_EQ(x["audience"]["age"], kit::JSON::array());
         EXPECT_EQ(x["audience"]["province"], kit::JSON::array());
         EXPECT_EQ(x["compare"]["summary"], kit::JSON::array());
         EXPECT_EQ(x["compare"]["avgs"], kit::JSON::array());
         EXPECT_EQ(x["compare"]["dailyTrends"], kit::JSON::array());
         EXPECT_EQ(x["compare"]["accTrends"], kit::JSON::array());
         EXPECT_EQ(x["compare"]["comparisons"][0]["avgItems"], kit::JSON::array());
         EXPECT_EQ(x["compare"]["comparisons"][0]["maxItems"], kit::JSON::array());
         // Unlike its two sibling lists, a missing vsAvg stays null.
         EXPECT_TRUE(x["compare"]["comparisons"][0]["vsAvg"].is_null());
         EXPECT_EQ(x["compare"]["comparisons"][0]["mine"], 2);
         // An "empty" mark on the detail itself is not kept; the next case shows it kept on single
         // parts.
         EXPECT_FALSE(x.contains("empty"));
       }},
      {"parts marked empty come back empty with null lists", R"([{"awemeId":"v1"}])",
       R"({"v1":{"audience":{"empty":true,"gender":[{"name":"x","value":1}]},"index":{"empty":true},
                 "compare":{"empty":true,"summary":[{"title":"t"}]}}})",
       [](const kit::JSON& v, const kit::JSON& d) {
         (void)v;
         // The mark wins over the data beside it: the gender entry is gone, and the lists are null
         // instead of the empty arrays an unmarked part gets.
         EXPECT_EQ(d["v1"]["audience"], J(R"({"empty":true,"gender":null,"age":null,"province":null})"));
         EXPECT_EQ(d["v1"]["index"], J(R"({"empty":true,"counts":null,"rates":null})"));
         EXPECT_EQ(d["v1"]["compare"], J(R"({"empty":true,"summary":null,"comparisons":null,"dailyTrends":null,
                                             "accTrends":null,"avgs":null})"));
       }},
      {"parts with nothing to store come back null", R"([{"awemeId":"v1"}])",
       R"({"v1":{"audience":{"gender":[],"age":[]},"index":{"counts":[{"name":"s","items":[]}]},
                 "compare":{"summary":[],"comparisons":[],"dailyTrends":[]}}})",
       [](const kit::JSON&, const kit::JSON& d) {
         // Without the mark, a part whose lists hold nothing cannot be told from an absent one and
         // reads as null. For the index, a series without points counts as nothing too.
         EXPECT_TRUE(d["v1"]["audience"].is_null());
         EXPECT_TRUE(d["v1"]["index"].is_null());
         EXPECT_TRUE(d["v1"]["compare"].is_null());
       }},
      {"an index report of one kind keeps the other null", R"([{"awemeId":"v1"}])",
       R"({"v1":{"index":{"counts":[{"name":"s","items":[{"name":"d","value":1}]}]}}})",
       [](const kit::JSON&, const kit::JSON& d) {
         // Here the kind without data is null and not an empty array, unlike the lists of an
         // audience or a comparison.
         EXPECT_EQ(d["v1"]["index"], J(R"({"counts":[{"name":"s","items":[{"name":"d","value":1}]}],"rates":null})"));
       }},
      {"series and points come back sorted, empty series gone", R"([{"awemeId":"v1"}])",
       R"({"v1":{"index":{"rates":[
           {"name":"b","items":[{"name":"2024-03-02","value":2},{"name":"2024-03-01","value":1}]},
           {"name":"c","items":[]},
           {"name":"a","items":[{"name":"x","value":3}]}]},
           "compare":{"accTrends":[{"name":"z","items":[{"name":"2","value":2},{"name":"1","value":1}]},
                                   {"name":"y","items":[{"name":"1","value":5}]}]}}})",
       [](const kit::JSON&, const kit::JSON& d) {
         // Series are ordered by name and points by name within their series, so "a" comes before
         // "b" and 03-01 before 03-02 whatever the input order. Series "c" has no points and
         // disappears.
         EXPECT_EQ(d["v1"]["index"]["rates"],
                   J(R"([{"name":"a","items":[{"name":"x","value":3}]},
                         {"name":"b","items":[{"name":"2024-03-01","value":1},{"name":"2024-03-02","value":2}]}])"));
         EXPECT_TRUE(d["v1"]["index"]["counts"].is_null());
         EXPECT_EQ(d["v1"]["compare"]["accTrends"],
                   J(R"([{"name":"y","items":[{"name":"1","value":5}]},
                         {"name":"z","items":[{"name":"1","value":1},{"name":"2","value":2}]}])"));
         // Once the comparison exists, its missing trend list is an empty array, whereas the
         // missing counts of the index above are null.
         EXPECT_EQ(d["v1"]["compare"]["dailyTrends"], kit::JSON::array());
       }},
      {"panels of one title merge under the first one's mine", R"([{"awemeId":"v1"}])",
       R"({"v1":{"compare":{"summary":[{"title":"播放","value":1,"diff":-2}],"avgs":[{"name":"a","value":3}],
           "comparisons":[{"title":"p","mine":1,"avgItems":[{"name":"x","value":1}],"vsAvg":[{"name":"r","ratio":0.5}]},
                          {"title":"q","mine":7},
                          {"title":"p","mine":2,"maxItems":[{"name":"y","value":2}],"avgItems":[{"name":"z","value":3}]}]}}})",
       [](const kit::JSON&, const kit::JSON& d) {
         const auto& c = d["v1"]["compare"];
         EXPECT_EQ(c["summary"], J(R"([{"title":"播放","value":1,"diff":-2}])"));
         EXPECT_EQ(c["avgs"], J(R"([{"name":"a","value":3}])"));
         // Both "p" panels become one at the place of the first, before "q". The first one's mine
         // 1 stays over the later 2, the average items x and z are joined, and the maximum items
         // come from the second panel.
         EXPECT_EQ(c["comparisons"],
                   J(R"([{"title":"p","mine":1,"avgItems":[{"name":"x","value":1},{"name":"z","value":3}],
                          "maxItems":[{"name":"y","value":2}],"vsAvg":[{"name":"r","ratio":0.5}]},
                         {"title":"q","mine":7,"avgItems":[],"maxItems":[],"vsAvg":null}])"));
       }},
      {"details keys come back in byte order, works in list order", R"([{"awemeId":"b"},{"awemeId":"a"},{"awemeId":"B"}])",
       R"({"b":{},"a":{},"B":{}})",
       [](const kit::JSON& v, const kit::JSON&) { EXPECT_EQ(Ids(v), (std::vector<std::string>{"b", "a", "B"})); }},
      {"a video with music and no aweme keeps no music", R"([{"awemeId":"v1","music":{"id":"m"}}])",
       R"({"v1":{"video":{"awemeId":"v1","music":{"id":"m2"}}}})",
       [](const kit::JSON& v, const kit::JSON& d) {
         EXPECT_FALSE(v[0].contains("music"));
         // The dropped music does not cause an aweme to be made to hold it.
         EXPECT_FALSE(d["v1"].contains("aweme"));
       }},
      {"a details key with stray blanks joins its listed work", R"([{"awemeId":"v1","desc":"L"}])",
       R"({" v1 ":{"video":{"awemeId":"v1"},"playFetched":true,"audience":{"age":[{"name":"18-23","value":1}]}}})",
       [](const kit::JSON& v, const kit::JSON& d) {
         // The key " v1 " is trimmed before it is matched, so there is one work and not two, and
         // its detail comes back under plain "v1".
         EXPECT_EQ(Ids(v), (std::vector<std::string>{"v1"}));
         EXPECT_EQ(v[0]["desc"], "L");
         EXPECT_EQ(d["v1"]["playFetched"], true);
         EXPECT_EQ(d["v1"]["audience"]["age"][0]["name"], "18-23");
       }},
      {"a second detail of a work that has one is left out", R"([{"awemeId":"v1"}])",
       R"({"v1":{"video":{"awemeId":"v1","desc":"first"}},"v1 ":{"video":{"awemeId":"v1","desc":"second"}}})",
       [](const kit::JSON& v, const kit::JSON& d) {
         // "v1" and "v1 " lead to the same work. The first key's detail is kept whole and the
         // second one's description is not merged in.
         EXPECT_EQ(Ids(v), (std::vector<std::string>{"v1"}));
         EXPECT_EQ(d["v1"]["video"]["desc"], "first");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Save(c.videos, c.details);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECTs in the
    // checks let the table go on.
    ASSERT_TRUE(got) << got.error().message();
    auto v = J(got->VideosJSON), d = J(got->DetailsJSON);
    ASSERT_TRUE(v.is_array());
    ASSERT_TRUE(d.is_object());
    std::vector<std::string> sorted_keys;
    for (auto it = d.begin(); it != d.end(); ++it) sorted_keys.push_back(it.key());
    // Keys works on the text and d on the parsed object, so equality means the text lists the
    // details in the order in which the parsed object iterates them.
    EXPECT_EQ(Keys(got->DetailsJSON), sorted_keys);
    // Parsed again with the order of keys kept, which the comparison below depends on.
    auto ordered = kit::ParseOrderedJSON(got->VideosJSON);
    ASSERT_TRUE(ordered);
    for (const auto& video : *ordered) {
      // Every video has exactly these keys in this order, even where the input gave nothing but
      // the id.
      EXPECT_EQ(Keys(kit::Dump(video)), (std::vector<std::string>{"awemeId", "desc", "cover", "playUrl", "awemeType",
                                                                  "imageCount", "images", "createTime", "duration",
                                                                  "stats"}));
    }
    c.check(v, d);
    // The streamed text is the one the value writer gives, and it reads
    // back to itself.
    auto again = decodePayloadDetails(got->DetailsJSON);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(kit::Dump(encodePayload(*again)), got->DetailsJSON);
    auto videos = decodePayloadVideos(got->VideosJSON);
    ASSERT_TRUE(videos);
    EXPECT_EQ(encodePayloadText(*videos), got->VideosJSON);
  }
}

// Looks at the stored columns themselves, since the flags and part states decide how a detail is
// read back.
TEST_F(DouyinWorksTest, TheRowsOfAWorkTellItsDetailApart) {
  auto got = Save(R"([{"awemeId":"v1"},{"awemeId":"v2","music":{"id":"m"}}])",
                  R"({"v2":{"playFetched":true,"aweme":{"hashtags":["#茶"],"music":{"id":"m2"}},
                        "audience":{"empty":true},"index":{"counts":[]}}})");
  ASSERT_TRUE(got) << got.error().message();
  // The three digits are in_details, has_aweme and play_fetched: 000 for v1, which has no detail,
  // and 111 for v2. A marked audience is "empty", an index that was given without data is "ready",
  // and an absent comparison is blank. In SQL, joining with a NULL gives NULL, so the blank states
  // must be stored as empty texts for these rows to match.
  EXPECT_EQ(raw_.Column("SELECT aweme_id || '|' || sort_order || '|' || in_details || has_aweme || play_fetched || "
                        "'|' || audience_status || '|' || index_status || '|' || compare_status || '|' || "
                        "hashtags_json || '|' || images_json FROM douyin_works ORDER BY sort_order"),
            (std::vector<std::string>{"v1|0|000||||[]|[]", "v2|1|111|empty|ready||[\"#茶\"]|[]"}));
  // Only the aweme's music gets a row; the "m" on the listed video leaves none.
  EXPECT_EQ(raw_.Column("SELECT aweme_id || '|' || music_id FROM douyin_work_music"),
            (std::vector<std::string>{"v2|m2"}));
}

TEST_F(DouyinWorksTest, APlayFetchedRowWithoutTheDetailFlagReadsAsADetail) {
  ASSERT_TRUE(Save(R"([{"awemeId":"v1","desc":"d"}])", ""));
  // Puts the row into a state with only one of the two flags set. It needs no WHERE, as this test
  // saves a single work.
  raw_.Exec("UPDATE douyin_works SET play_fetched = 1, in_details = 0");
  auto got = repo_->Get(ctx_, Last());
  ASSERT_TRUE(got);
  auto d = J(got->DetailsJSON);
  ASSERT_TRUE(d.contains("v1"));
  // play_fetched alone is enough to make a detail, and its video comes from the work's own row.
  EXPECT_EQ(d["v1"]["playFetched"], true);
  EXPECT_EQ(d["v1"]["video"]["desc"], "d");
}

// The saved detail is empty, so the audience and the comparison read back here come only from the
// two rows inserted by hand.
TEST_F(DouyinWorksTest, StoredRowsOfOtherDimensionsAndKindsAreSkipped) {
  ASSERT_TRUE(Save(R"([{"awemeId":"v1"}])", R"({"v1":{}})"));
  std::string id = Last();
  raw_.Exec("INSERT INTO douyin_work_audience (analysis_id, aweme_id, dim, name, value) VALUES (?, 'v1', 'city', "
            "'x', 1)",
            {id});
  // The diff of 9 is there to show that a daily average comes back with name and value only.
  raw_.Exec("INSERT INTO douyin_work_compare_kpis (analysis_id, aweme_id, kind, name, value, diff) VALUES "
            "(?, 'v1', 'other', 'k', 4, 9)",
            {id});
  auto got = repo_->Get(ctx_, id);
  ASSERT_TRUE(got);
  auto d = J(got->DetailsJSON)["v1"];
  // A row of another dimension still makes the audience, with its lists empty.
  EXPECT_EQ(d["audience"], J(R"({"gender":[],"age":[],"province":[]})"));
  // Any kind but "summary" is a daily average.
  EXPECT_EQ(d["compare"]["avgs"], J(R"([{"name":"k","value":4}])"));
}

TEST_F(DouyinWorksTest, ASkippedDetailIsLoggedOnce) {
  // Has to exist before the save, or the line would be logged before anything captures it.
  testing::fixtures::LogCapture logs;
  // Inside the raw string, \t is a JSON escape, so the second key is v1 followed by a tab.
  // Trimmed, it names a work that already has a detail.
  ASSERT_TRUE(Save(R"([{"awemeId":"v1"}])", R"({"v1":{},"v1\t":{"video":{"awemeId":"v1"}}})"));
  // Counted as well as searched for, because HasPart alone would not notice the line being logged
  // twice.
  int lines = 0;
  for (const auto& l : logs.Lines()) lines += l.starts_with("skip douyin detail ") ? 1 : 0;
  EXPECT_EQ(lines, 1);
  // The key is logged quoted and with the tab escaped, which keeps it distinguishable from the
  // work's id.
  EXPECT_TRUE(logs.HasPart(R"(skip douyin detail "v1\t": work "v1")"));
}

TEST_F(DouyinWorksTest, EveryWorkGetsItsOwnRowsFromTablesReadWhole) {
  // Two analyses of very different sizes: each child table is read once
  // per analysis and its rows go to their own works.
  std::string many = "[", details = "{";
  // Work vN gets the audience entry gN with value N, so a row handed to the wrong work shows up in
  // its content. Doubled braces are literal ones to fmt.
  for (int i = 0; i < 300; ++i) {
    many += fmt::format("{}{{\"awemeId\":\"v{}\"}}", i ? "," : "", i);
    details += fmt::format("{}\"v{}\":{{\"audience\":{{\"gender\":[{{\"name\":\"g{}\",\"value\":{}}}]}}}}", i ? "," : "",
                           i, i, i);
  }
  many += "]";
  details += "}";
  auto big = Save(many, details);
  ASSERT_TRUE(big) << big.error().message();
  // Uses the id v1, which the big analysis has too, so rows picked by work id alone would mix the
  // two.
  auto small = Save(R"([{"awemeId":"v1"}])", R"({"v1":{"audience":{"gender":[{"name":"only","value":1}]}}})");
  ASSERT_TRUE(small);
  auto bd = J(big->DetailsJSON);
  ASSERT_EQ(bd.size(), 300u);
  EXPECT_EQ(bd["v7"]["audience"]["gender"], J(R"([{"name":"g7","value":7}])"));
  EXPECT_EQ(J(small->DetailsJSON)["v1"]["audience"]["gender"], J(R"([{"name":"only","value":1}])"));
  // The works keep the order of the list; sorted by bytes, the last one would be v99.
  EXPECT_EQ(Ids(J(big->VideosJSON)).back(), "v299");
}

}  // namespace
}  // namespace app::store
