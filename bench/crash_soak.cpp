// Crash soak of the server binary: several clients write through the API
// while the server is killed with SIGKILL at random moments. After each kill
// every database passes PRAGMA integrity_check, and after each restart the
// server answers health within its start budget and still has every write
// it had answered with success. The writers reach all four databases:
// models, instances, messages, skills and categories go to agent.db;
// notebooks, kanban boards, plan items, library files and knowledge files to
// app.db; the library and the knowledge base are indexed into app_fts.db and
// knowledge_fts.db behind them. Beside the server, a store writer process
// saves Douyin analyses, customer-finding leads and downloads into the same
// app.db through the repositories (they have no routes yet) and is killed
// with it. Prints the counts per writer and exits 1 when anything was lost
// or damaged.
// Usage: crash_soak <HalvoraCore> [kills=200] [clients=4] [seed]
//        crash_soak --store-writer <app.db> <first n>   (the writer itself)
//
// A writer is one kind of write and its check; another kind is one more
// entry in Writers().
#include <signal.h>
#include <sqlite3.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/store/customer_find.h"
#include "app/store/douyin_analysis.h"
#include "app/store/douyin_downloads.h"
#include "app/store/store.h"
#include "kit/json.h"
#include "kit/timefmt.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fm = testing::fakemodel;
namespace ht = testing::httptest;

namespace {

// Goes to the server as LOCAL_API_TOKEN and into the Authorization header of each request, so both
// sides must use this one value.
const std::string kSoakToken(64, 's');
// A start that takes longer than this ends the soak as failed; see start_server.
constexpr auto kStartBudget = 60s;

// The outcome of one request. body is null JSON when the reply did not parse, while raw keeps the
// text as received, for quoted-key searches and for error messages.
struct Answer {
  int status = 0;
  kit::JSON body;
  std::string raw;
};

// Sends one request with the token. A null body means no body and no Content-Type header. The
// status is passed on without judgement, so callers check it before they read the body.
Answer Call(uint16_t port, const std::string& method, const std::string& target, const kit::JSON& body = nullptr) {
  ht::RequestSpec spec{method, target, {{"Authorization", "Bearer " + kSoakToken}}, ""};
  if (!body.is_null()) {
    spec.headers.emplace_back("Content-Type", "application/json");
    spec.body = kit::Dump(body);
  }
  auto r = ht::Do(port, spec);
  auto parsed = kit::ParseJSON(r.body);
  return {r.status, parsed ? *parsed : kit::JSON(), r.body};
}

// Must not occur in the posted content, because the receiver would end the file there; SoakText
// makes only plain word lines.
constexpr char kSoakBoundary[] = "halvora-soak-boundary-5e1c";

// POSTs one file as the multipart form field "files".
Answer PostFile(uint16_t port, const std::string& target, const std::string& name, const std::string& content) {
  // In multipart form data each boundary line starts with two dashes and the last one also ends
  // with two. The line break before the closing boundary belongs to the boundary and not to the
  // file. The name is put in as it is, so it must hold no quotes or line breaks.
  std::string body = std::string("--") + kSoakBoundary +
                     "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
                     "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n--" + kSoakBoundary + "--\r\n";
  ht::RequestSpec spec{"POST",
                       target,
                       {{"Authorization", "Bearer " + kSoakToken},
                        {"Content-Type", std::string("multipart/form-data; boundary=") + kSoakBoundary}},
                       body};
  auto r = ht::Do(port, spec);
  auto parsed = kit::ParseJSON(r.body);
  return {r.status, parsed ? *parsed : kit::JSON(), r.body};
}

// A few KiB of words for the content indexes to take in.
std::string SoakText(const std::string& name) {
  // The name stands on each line, so files with different names differ in content, while the same
  // name gives the same text again. Whole lines are added until 3,000 bytes are reached.
  std::string text;
  for (int i = 0; text.size() < 3000; ++i) text += fmt::format("{} line {} lorem ipsum dolor sit amet\n", name, i);
  return text;
}

// The id member of an answer, or "" when there is none.
std::string IdOf(const kit::JSON& v) {
  // An id that is missing or not a string also gives "", so the writers need a single test for
  // emptiness before they acknowledge anything.
  if (!v.is_object()) return "";
  auto it = v.find("id");
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// What every writer shares: the port of the running server and the model
// the instances use.
struct SoakContext {
  // The port is chosen once and kept over all restarts, and model_id is set after the first start.
  // Client threads read this struct without a lock, which works because main changes it only while
  // none of them runs.
  uint16_t port = 0;
  std::string model_id;
  // The answers of the list routes, read once after each restart (only
  // read while the checks run).
  std::map<std::string, std::string> listed;
};

// One kind of write. write makes the n-th write and gives the key to look
// for later, or nothing when the server did not answer with success;
// present says whether an acknowledged key is still there. A kind whose
// records have no route of their own names its list route: that is read
// once per restart into SoakContext::listed, not once per key.
struct Writer {
  std::string name;
  // Called from several client threads at once, each time with an n that no other call gets. It
  // may send several requests, and must return a key only after the last of them succeeded: a key
  // returned too early would be reported as lost data.
  std::function<std::optional<std::string>(const SoakContext&, uint64_t n)> write;
  std::function<bool(const SoakContext&, const std::string& key)> present;
  // Left empty by kinds that look each record up through its own route; the restart step skips
  // those when it reads the lists.
  std::string list_target;
};

// The key is searched with its quotes, so soak-category-1 is not found inside "soak-category-12".
// A list that could not be read is stored as "" and makes each of its keys count as lost.
bool SoakListed(const SoakContext& c, const std::string& target, const std::string& key) {
  auto it = c.listed.find(target);
  return it != c.listed.end() && it->second.find("\"" + key + "\"") != std::string::npos;
}

// Since n is handed out once in the whole soak, a name such as soak-card-14 is never used twice.
std::string Tag(const char* what, uint64_t n) { return fmt::format("soak-{}-{}", what, n); }

// The start of the n-th plan item: n seconds after 2030-01-01.
std::string SoakPlanTime(uint64_t n) {
  using namespace std::chrono;
  // For n = 65 this gives 2030-01-01T00:01:05Z. Whole seconds are enough, because no two plan
  // items share an n.
  sys_seconds t = sys_days(year(2030) / January / 1) + seconds(static_cast<int64_t>(n));
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", t);
}

// The position in this list decides which writes a kind gets: a client takes entry n % size. With
// nine entries the model settings get n = 0, 9, 18 and the plan items get 6, 15, 24. The counters
// in main use the same index.
std::vector<Writer> Writers() {
  std::vector<Writer> w;
  w.push_back({"model settings",
               [](const SoakContext& c, uint64_t n) -> std::optional<std::string> {
                 auto a = Call(c.port, "POST", "/api/models",
                               kit::JSON{{"name", Tag("model", n)},
                                         {"openai_api_key", "sk-soak-" + std::to_string(n)},
                                         {"openai_model", "fake"},
                                         {"openai_base_url", "http://127.0.0.1:1/v1"},
                                         {"chat_mode", "completions"},
                                         {"extra_body", kit::JSON::object()},
                                         {"max_steps", 5},
                                         {"context_window", 32000}});
                 // Without an id in the answer there would be nothing to look for after the
                 // restart, so the write is not acknowledged even on status 200.
                 if (a.status != 200 || !a.body.is_object() || !a.body.contains("id")) return std::nullopt;
                 return a.body["id"].get<std::string>();
               },
               [](const SoakContext& c, const std::string& id) { return SoakListed(c, "/api/models", id); },
               "/api/models"});
  // An instance counts once its first message was accepted: that is the
  // write that makes it the user's.
  w.push_back({"instances and messages",
               [](const SoakContext& c, uint64_t n) -> std::optional<std::string> {
                 // Two requests make one write. When the kill falls between them the instance may
                 // exist without its message; nothing is returned then, so nothing is expected
                 // later.
                 auto inst = Call(c.port, "POST", "/api/instances", kit::JSON{{"model_id", c.model_id}});
                 if (inst.status != 200 || !inst.body.contains("id")) return std::nullopt;
                 std::string id = inst.body["id"];
                 std::string text = Tag("message", n);
                 auto sent = Call(c.port, "POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", text}});
                 if (sent.status / 100 != 2) return std::nullopt;
                 // The check splits the key at its first space, which relies on the id holding
                 // none.
                 return id + " " + text;
               },
               [](const SoakContext& c, const std::string& key) {
                 std::string id = key.substr(0, key.find(' '));
                 std::string text = key.substr(key.find(' ') + 1);
                 auto a = Call(c.port, "GET", "/api/instances/" + id);
                 // The status alone would only prove that the instance is there; the quoted text
                 // proves that the message survived too.
                 return a.status == 200 && a.raw.find("\"" + text + "\"") != std::string::npos;
               }});
  w.push_back({"skills",
               [](const SoakContext& c, uint64_t n) -> std::optional<std::string> {
                 auto a = Call(c.port, "POST", "/api/skills",
                               kit::JSON{{"name", Tag("skill", n)}, {"description", "soak"}, {"content", "steps"}});
                 if (a.status != 200 || !a.body.contains("id")) return std::nullopt;
                 return a.body["id"].get<std::string>();
               },
               [](const SoakContext& c, const std::string& id) {
                 auto a = Call(c.port, "GET", "/api/skills/" + id);
                 return a.status == 200;
               }});
  w.push_back({"session categories",
               [](const SoakContext& c, uint64_t n) -> std::optional<std::string> {
                 auto a = Call(c.port, "POST", "/api/session-categories", kit::JSON{{"title", Tag("category", n)}});
                 if (a.status != 200) return std::nullopt;
                 // The key is the title rather than an id, because the check looks for it in the
                 // text of the category list.
                 return Tag("category", n);
               },
               [](const SoakContext& c, const std::string& name) {
                 return SoakListed(c, "/api/session-categories", name);
               },
               "/api/session-categories"});
  // A notebook of its own for each page, so that each check reads one
  // small page.
  w.push_back({"notebooks and pages",
               [](const SoakContext& c, uint64_t n) -> std::optional<std::string> {
                 auto nb = Call(c.port, "POST", "/api/notebooks",
                                kit::JSON{{"title", Tag("notebook", n)}, {"bare", true}});
                 std::string nb_id = IdOf(nb.body);
                 if (nb.status != 200 || nb_id.empty()) return std::nullopt;
                 std::string title = Tag("page", n);
                 auto page = Call(c.port, "POST", "/api/notebooks/" + nb_id + "/pages",
                                  kit::JSON{{"title", title}, {"body", "<p>" + title + " body</p>"}});
                 std::string page_id = IdOf(page.body);
                 if (page.status != 200 || page_id.empty()) return std::nullopt;
                 // Three parts joined by spaces: the two ids build the route of the page, and the
                 // title is compared with what comes back.
                 return nb_id + " " + page_id + " " + title;
               },
               [](const SoakContext& c, const std::string& key) {
                 // Splits at the first two spaces. For "n1 p2 soak-page-13" a is 2 and b is 5, so
                 // the page id is the two characters from position 3 and the title starts at
                 // position 6.
                 size_t a = key.find(' '), b = key.find(' ', a + 1);
                 auto r = Call(c.port, "GET",
                               "/api/notebooks/" + key.substr(0, a) + "/pages/" + key.substr(a + 1, b - a - 1));
                 return r.status == 200 && r.raw.find("\"" + key.substr(b + 1) + "\"") != std::string::npos;
               }});
  w.push_back({"kanban boards and cards",
               [](const SoakContext& c, uint64_t n) -> std::optional<std::string> {
                 auto board = Call(c.port, "POST", "/api/kanban/boards", kit::JSON{{"title", Tag("board", n)}});
                 std::string board_id = IdOf(board.body);
                 // The card needs a column to go into, and the first one in the answer to the
                 // board's creation is used. A board returned without columns therefore ends the
                 // attempt unacknowledged.
                 if (board.status != 200 || board_id.empty() || !board.body.contains("columns") ||
                     !board.body["columns"].is_array() || board.body["columns"].empty()) {
                   return std::nullopt;
                 }
                 std::string column = IdOf(board.body["columns"][0]);
                 auto card = Call(c.port, "POST", "/api/kanban/columns/" + column + "/items",
                                  kit::JSON{{"title", Tag("card", n)}, {"color", "sky"}});
                 std::string card_id = IdOf(card.body);
                 if (card.status != 200 || card_id.empty()) return std::nullopt;
                 return board_id + " " + card_id;
               },
               [](const SoakContext& c, const std::string& key) {
                 auto r = Call(c.port, "GET", "/api/kanban/boards/" + key.substr(0, key.find(' ')));
                 // Reading the whole board covers both records at once: the board must answer, and
                 // the card's id must be somewhere in its text.
                 return r.status == 200 && r.raw.find("\"" + key.substr(key.find(' ') + 1) + "\"") != std::string::npos;
               }});
  // Each plan item starts a second after the one before, so that its check
  // reads a window of one second.
  w.push_back({"plan items",
               [](const SoakContext& c, uint64_t n) -> std::optional<std::string> {
                 std::string at = SoakPlanTime(n);
                 auto a = Call(c.port, "POST", "/api/plan/items",
                               kit::JSON{{"title", Tag("plan", n)}, {"notes", "soak"}, {"start_at", at}});
                 std::string id = IdOf(a.body);
                 if (a.status != 200 || id.empty()) return std::nullopt;
                 // n is kept in front of the id so that the check can work out the one-second
                 // window again without asking the server for the start time.
                 return std::to_string(n) + " " + id;
               },
               [](const SoakContext& c, const std::string& key) {
                 uint64_t n = std::stoull(key.substr(0, key.find(' ')));
                 auto a = Call(c.port, "GET", "/api/plan/items?from=" + SoakPlanTime(n) + "&to=" + SoakPlanTime(n + 1));
                 return a.status == 200 && a.raw.find("\"" + key.substr(key.find(' ') + 1) + "\"") != std::string::npos;
               }});
  w.push_back({"library files",
               [](const SoakContext& c, uint64_t n) -> std::optional<std::string> {
                 std::string name = Tag("library", n);
                 auto a = PostFile(c.port, "/api/archives/entries/ingest", name + ".txt", SoakText(name));
                 // One file was posted, so exactly one entry is expected back; any other count
                 // leaves it unclear which id to keep.
                 if (a.status != 200 || !a.body.contains("entries") || !a.body["entries"].is_array() ||
                     a.body["entries"].size() != 1) {
                   return std::nullopt;
                 }
                 std::string id = IdOf(a.body["entries"][0]);
                 if (id.empty()) return std::nullopt;
                 return id;
               },
               [](const SoakContext& c, const std::string& id) {
                 // Shows that the entry's record is still served; the file's content is not
                 // compared.
                 return Call(c.port, "GET", "/api/archives/entries/" + id).status == 200;
               }});
  w.push_back({"knowledge files",
               [](const SoakContext& c, uint64_t n) -> std::optional<std::string> {
                 std::string name = Tag("knowledge", n);
                 auto a = PostFile(c.port, "/api/project/files", name + ".txt", SoakText(name));
                 // The same rule as for the library, only that the answer lists its records under
                 // items.
                 if (a.status != 200 || !a.body.contains("items") || !a.body["items"].is_array() ||
                     a.body["items"].size() != 1) {
                   return std::nullopt;
                 }
                 std::string id = IdOf(a.body["items"][0]);
                 if (id.empty()) return std::nullopt;
                 return id;
               },
               [](const SoakContext& c, const std::string& id) {
                 return Call(c.port, "GET", "/api/project/nodes/" + id).status == 200;
               }});
  return w;
}

// "ok", or what integrity_check (or opening the file) said.
std::string IntegrityOf(const std::string& path) {
  if (!std::filesystem::exists(path)) return "ok";  // not made yet
  sqlite3* db = nullptr;
  // Opened for writing although it only checks: after a kill SQLite may have to recover the
  // write-ahead log first, which can need write access. Without the create flag a missing file is
  // not made.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite can hand back a connection even when opening fails. It carries the message and must
    // still be closed; closing a null one does nothing.
    std::string err = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return err;
  }
  sqlite3_busy_timeout(db, 5000);
  std::string result;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
    // A sound database gives the single row "ok", a damaged one a row for each problem, joined
    // here. If stepping fails before any row, the result stays empty, which is not "ok" and so
    // counts as damage too.
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!result.empty()) result += "; ";
      result += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
  } else {
    result = sqlite3_errmsg(db);
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return result;
}


// ---- the store writer: repositories of app.db that no route reaches yet

constexpr int kSoakWorksCreated = 3;
// Has to differ from the count at creation: finding six works proves that the update was kept,
// where three would mean that only the creation was.
constexpr int kSoakWorksUpdated = 6;

// An analysis of `works` works, each with a detail.
app::store::DouyinAnalysis SoakAnalysis(const std::string& id, int works) {
  app::store::DouyinAnalysis a;
  a.ID = id;
  a.SecUID = "sec-" + id;
  a.AuthorJSON = kit::Dump(kit::JSON{{"secUid", a.SecUID}, {"nickname", "soak"}, {"labels", {"a", "b"}}});
  a.FansJSON = R"({"gender":[{"name":"女","value":60},{"name":"男","value":40}]})";
  kit::JSON videos = kit::JSON::array(), details = kit::JSON::object();
  // Each work appears in both documents under the same id, such as soak-analysis-9-w0.
  // StorePresent expects a detail for each of them.
  for (int w = 0; w < works; ++w) {
    std::string aweme = fmt::format("{}-w{}", id, w);
    videos.push_back({{"awemeId", aweme}, {"desc", SoakText(aweme).substr(0, 200)}});
    kit::JSON points = kit::JSON::array();
    // Thirty points in one series per work give 6 x 30 = 180 trend rows after the update.
    // StorePresent counts on that product, so a change here needs one there.
    for (int d = 0; d < 30; ++d) points.push_back({{"name", fmt::format("d{:02}", d)}, {"value", d}});
    details[aweme] = {{"playFetched", true},
                      {"aweme", {{"hashtags", {"#soak"}}, {"music", {{"id", "m"}}}}},
                      {"audience", {{"gender", {{{"name", "女"}, {"value", 1}}}}}},
                      {"index", {{"counts", {{{"name", "play"}, {"items", points}}}}}}};
  }
  a.VideosJSON = kit::Dump(videos);
  a.DetailsJSON = kit::Dump(details);
  a.VideoCount = works;
  a.CreatedAt = kit::Now();
  a.UpdatedAt = a.CreatedAt;
  return a;
}

// Writes until killed; each write is acknowledged on stdout ("ack <kind>
// <key>") once the repository returned success.
int RunStoreWriter(const std::string& dsn, uint64_t first) {
  std::shared_ptr<app::store::Store> store;
  // The server may be writing while this opening migrates.
  for (int i = 0; i < 100 && !store; ++i) {
    auto s = app::store::Open("sqlite", dsn);
    if (s) {
      store = *s;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (!store) return 1;
  kit::Context ctx = kit::Context::Background();
  auto analyses = store->DouyinAnalyses();
  auto find = store->CustomerFind();
  auto downloads = store->DouyinDownloads();
  // The first number differs in each round, so the task id does as well, and the leads of this
  // process hang on a task made by itself.
  std::string task = fmt::format("soak-task-{}", first);
  app::store::CustomerFindTask t;
  t.ID = task;
  t.Mode = "keyword";
  t.LinksJSON = t.Keywords = "[]";
  t.Platforms = R"(["douyin"])";
  t.Status = "running";
  t.CursorJSON = "{}";
  t.CreatedAt = t.UpdatedAt = kit::Now();
  if (!find->CreateTask(ctx, t)) return 1;
  std::printf("ack task %s\n", task.c_str());
  // Output that does not go to a terminal is buffered, and SIGKILL gives no chance to write the
  // buffer out. Without this flush, acknowledgements would vanish with the process and their
  // writes would go unchecked.
  std::fflush(stdout);
  // There is no way out of this loop but the kill. A continue inside the switch goes on with the
  // next n: the failed write is neither acknowledged nor tried again under its number.
  for (uint64_t n = first;; ++n) {
    std::string key;
    // The three kinds take turns. The first round starts at 1,000,000, whose remainder is 1, so it
    // begins with a lead.
    switch (n % 3) {
      case 0: {
        std::string id = fmt::format("soak-analysis-{}", n);
        if (!analyses->Create(ctx, SoakAnalysis(id, kSoakWorksCreated))) continue;
        // Replaces the three works by six under the same id. The acknowledgement covers both
        // steps, so a kill between them leaves three works that nobody asks about.
        if (!analyses->Update(ctx, SoakAnalysis(id, kSoakWorksUpdated))) continue;
        key = "analysis " + id;
        break;
      }
      case 1: {
        app::store::CustomerFindLead l;
        l.ID = fmt::format("soak-lead-{}", n);
        l.TaskID = task;
        l.Platform = "douyin";
        l.UserID = fmt::format("u{}", n);
        l.CommentText = "想买 " + l.ID;
        // n as 32 hexadecimal digits, so 255 becomes thirty zeros and ff. It only has the shape of
        // a digest, but it is different for each lead.
        l.ContentMD5 = fmt::format("{:032x}", n);
        l.CommentAt = l.FoundAt = kit::Now();
        auto ins = find->InsertLead(ctx, l);
        // Two ways to fail: the call returned an error, or it succeeded with a false value.
        // Neither is acknowledged.
        if (!ins || !*ins) continue;
        key = "lead " + l.ID;
        break;
      }
      default: {
        app::store::DouyinDownload d;
        d.ID = fmt::format("soak-download-{}", n);
        d.AwemeID = "aw" + d.ID;
        d.Title = d.ID;
        d.Kind = "video";
        d.ImagesJSON = "[]";
        d.Status = "pending";
        auto sort = downloads->NextSortOrder(ctx);
        if (!sort) continue;
        d.SortOrder = *sort;
        d.CreatedAt = d.UpdatedAt = kit::Now();
        if (!downloads->Create(ctx, d)) continue;
        // The record is first created as pending and then changed to done. The check asks for
        // done, so a lost update shows even when the creation survived.
        d.Status = "done";
        d.FilePath = "/soak/" + d.ID + ".mp4";
        if (!downloads->Update(ctx, d)) continue;
        app::store::DouyinDownloadHistory h{"h-" + d.ID, d.ID, d.AwemeID, d.Title, "", d.FilePath, kit::Now()};
        // Last of the writes for a download: the acknowledgement stands for the record, its final
        // status and its history row together.
        if (!downloads->CreateHistory(ctx, h)) continue;
        key = "download " + d.ID;
        break;
      }
    }
    std::printf("ack %s\n", key.c_str());
    std::fflush(stdout);
  }
}

// The acknowledged keys in a writer's output ("<kind> <key>"); a line the
// kill cut short is not one.
std::vector<std::string> StoreAcks(const std::string& output) {
  std::vector<std::string> acks;
  size_t at = 0;
  while (true) {
    size_t nl = output.find('\n', at);
    // Text after the last line break is dropped. From "ack lead a" and a cut-off "ack lea" only
    // "lead a" is returned, since half a key would later be reported as lost.
    if (nl == std::string::npos) break;
    std::string_view line(output.data() + at, nl - at);
    // Lines without the prefix, such as other messages of the process, are passed over. Four is
    // the length of "ack " with its space.
    if (line.starts_with("ack ")) acks.emplace_back(line.substr(4));
    at = nl + 1;
  }
  return acks;
}

// Whether an acknowledged store write is whole in app.db.
bool StorePresent(sqlite3* db, const std::string& ack) {
  std::string kind = ack.substr(0, ack.find(' '));
  std::string key = ack.substr(ack.find(' ') + 1);
  // Runs a count with the key bound as ?1. It returns -1 when the statement cannot be prepared or
  // gives no row, which equals none of the expected counts, so a failed query reads as a missing
  // write.
  auto count = [&](const char* sql) -> int64_t {
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
  };
  if (kind == "analysis") {
    // An analysis is spread over several tables. All four counts must fit, so one that was only
    // partly stored counts as lost, not as present.
    return count("SELECT COUNT(*) FROM douyin_analyses WHERE id = ?1") == 1 &&
           count("SELECT COUNT(*) FROM douyin_analysis_authors WHERE analysis_id = ?1") == 1 &&
           count("SELECT COUNT(*) FROM douyin_works WHERE analysis_id = ?1 AND in_details = 1") == kSoakWorksUpdated &&
           count("SELECT COUNT(*) FROM douyin_work_index_trends WHERE analysis_id = ?1") == kSoakWorksUpdated * 30;
  }
  if (kind == "lead") return count("SELECT COUNT(*) FROM customer_find_leads WHERE id = ?1") == 1;
  if (kind == "task") return count("SELECT COUNT(*) FROM customer_find_tasks WHERE id = ?1") == 1;
  if (kind == "download") {
    return count("SELECT COUNT(*) FROM douyin_downloads WHERE id = ?1 AND status = 'done'") == 1 &&
           count("SELECT COUNT(*) FROM douyin_download_history WHERE download_id = ?1") == 1;
  }
  // A kind without a branch above is reported as lost, so a new kind in RunStoreWriter needs its
  // check here as well.
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the ordinary arguments, because the mode flag would otherwise be taken for the
  // path of the server binary.
  if (argc == 4 && std::string(argv[1]) == "--store-writer") {
    return RunStoreWriter(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <HalvoraCore> [kills] [clients] [seed]\n", argv[0]);
    return 2;
  }
  const int kills = argc > 2 ? std::atoi(argv[2]) : 200;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 4;
  // The seed in use is printed at the end. Passing it again repeats the lengths of the waits
  // before the kills, but not the order in which the threads get their writes done.
  const unsigned seed = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : std::random_device()();
  std::mt19937 rng(seed);

  auto fake = fm::Server::Start();
  if (!fake) {
    std::fprintf(stderr, "fake model: %s\n", fake.error().message().c_str());
    return 1;
  }
  (*fake)->SetFallback([](const fm::RecordedRequest&) {
    auto reply = fm::chat::Answer("soak", {"a", " short", " answer"}, {}, {5, 3, 8});
    // Spreads each answer over some time, so that a kill can also land in the middle of one.
    for (auto& p : reply.pieces) p.delay = 20ms;
    return reply;
  });

  std::string dir = ht::TempDir();
  std::string bin = dir + "/halvora-core-soak";
  if (!ht::CopyExecutable(argv[1], bin)) {
    std::fprintf(stderr, "cannot copy %s\n", argv[1]);
    return 1;
  }
  SoakContext ctx;
  // Fixed for the whole soak: it is written into the environment below, which is reused at each
  // start, and the clients read it from ctx. The data folder stays the same too, so a restarted
  // server finds what the killed one left.
  ctx.port = ht::FreePort();
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"HOME", dir},
                                            {"XDG_CONFIG_HOME", dir + "/config"},
                                            {"PORT", std::to_string(ctx.port)},
                                            {"DATA_DIR", dir + "/data"},
                                            {"GIN_MODE", "release"},
                                            {"LOCAL_API_TOKEN", kSoakToken},
                                            {"ASAN_OPTIONS", "detect_leaks=0"}};
  const std::vector<std::string> dbs = {dir + "/data/agent.db", dir + "/data/app.db", dir + "/data/app_fts.db",
                                        dir + "/data/knowledge_fts.db"};

  std::vector<Writer> writers = Writers();
  std::mutex mu;  // guards acked
  // One list for each writer, with the same index as in writers; lost and acked_total follow that
  // index as well.
  std::vector<std::vector<std::string>> acked(writers.size());
  std::vector<uint64_t> lost(writers.size(), 0);
  std::vector<uint64_t> acked_total(writers.size(), 0);
  // Never reset between rounds, since names and plan times are built from it and must not repeat.
  std::atomic<uint64_t> next_write{0};
  int survived = 0, integrity_failures = 0, slow_starts = 0;
  double longest_start = 0;
  std::vector<double> start_times;

  // Starts the server on the same folder and port and waits for the first healthy answer. Returns
  // null, after printing the child's output, when the budget runs out or the child has ended. The
  // time of each successful start is recorded, the very first included.
  auto start_server = [&]() -> std::unique_ptr<ht::Child> {
    auto child = std::make_unique<ht::Child>(std::vector<std::string>{bin}, env, dir);
    auto t0 = Clock::now();
    while (Call(ctx.port, "GET", "/api/health").status != 200) {
      // Wait with no time to wait only asks whether the child has already ended, so a crash at
      // startup is noticed at once and not after a minute.
      if (Clock::now() - t0 > kStartBudget || child->Wait(0ms)) {
        std::fprintf(stderr, "server did not come up:\n%s\n", child->Output().c_str());
        return nullptr;
      }
      std::this_thread::sleep_for(5ms);
    }
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    longest_start = std::max(longest_start, took);
    start_times.push_back(took);
    return child;
  };

  auto server = start_server();
  if (!server) return 1;
  {
    // Set up once, before any kill: the instances writer needs this model, which points at the
    // fake one, and the library writer needs its folder. Both settings then have to survive the
    // kills themselves, as they are not made again.
    auto a = Call(ctx.port, "POST", "/api/models",
                  kit::JSON{{"name", "soak"},
                            {"openai_api_key", "sk-soak-model"},
                            {"openai_model", "fake"},
                            {"openai_base_url", (*fake)->base_url()},
                            {"chat_mode", "completions"},
                            {"extra_body", kit::JSON::object()},
                            {"max_steps", 5},
                            {"context_window", 32000}});
    if (a.status != 200) {
      std::fprintf(stderr, "create model: %d %s\n", a.status, a.raw.c_str());
      return 1;
    }
    ctx.model_id = a.body["id"];
    // The library writer's folder.
    std::filesystem::create_directories(dir + "/library");
    a = Call(ctx.port, "PUT", "/api/archives/workspace", kit::JSON{{"root_path", dir + "/library"}});
    if (a.status != 200) {
      std::fprintf(stderr, "set library folder: %d %s\n", a.status, a.raw.c_str());
      return 1;
    }
  }

  // The store writer is this program in its other mode.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Keys still to be checked; the list is shortened after each round. The totals by kind below are
  // kept apart so that the final counts include the dropped keys.
  std::vector<std::string> store_acked;
  std::map<std::string, uint64_t> store_acked_total;  // by kind
  uint64_t store_lost = 0;

  for (int round = 0; round < kills; ++round) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Round 0 numbers its writes from 1,000,000 and round 1 from 2,000,000. The ids stay apart as
    // long as one process makes fewer than a million writes in its few seconds of life.
    auto store_writer = std::make_unique<ht::Child>(
        std::vector<std::string>{self, "--store-writer", dir + "/data/app.db",
                                 std::to_string(static_cast<uint64_t>(round + 1) * 1000000)},
        env, dir);
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        while (!stop) {
          // The shared counter gives each thread a number of its own and, through the remainder,
          // spreads the kinds evenly over the clients.
          uint64_t n = next_write++;
          size_t w = n % writers.size();
          if (auto key = writers[w].write(ctx, n)) {
            // Held only while the key is stored and not during the request, so the clients do not
            // wait for each other's writes.
            std::lock_guard lock(mu);
            acked[w].push_back(*key);
            ++acked_total[w];
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 3000)(rng)));
    // The kills come before stop is set, so they hit clients that are still writing. Requests sent
    // to the dead server afterwards bring no key and add nothing to acked.
    store_writer->Signal(SIGKILL);
    server->Signal(SIGKILL);
    (void)store_writer->Wait(10s);
    (void)server->Wait(10s);
    stop = true;
    // From here until the next round no client thread writes to acked, which is why the code below
    // reads it without the lock.
    for (auto& t : threads) t.join();
    server.reset();
    // Read after the process was waited for, so that its output has come to an end.
    for (auto& key : StoreAcks(store_writer->Output())) {
      // Must come before the push, which moves the string away and leaves nothing to take the kind
      // from.
      ++store_acked_total[key.substr(0, key.find(' '))];
      store_acked.push_back(std::move(key));
    }
    store_writer.reset();

    bool intact = true;
    // Done while both processes are dead and before the restart, so the check sees the files as
    // the kill left them and not as the server may have changed them at startup.
    for (const auto& db : dbs) {
      std::string r = IntegrityOf(db);
      if (r != "ok") {
        std::fprintf(stderr, "kill %d: %s: %s\n", round + 1, db.c_str(), r.c_str());
        intact = false;
      }
    }
    if (!intact) ++integrity_failures;

    server = start_server();
    // Counts a server that ended early as well as one over the budget. The soak stops here, and as
    // survived then stays below kills, the exit code is 1.
    if (!server) {
      ++slow_starts;
      break;
    }
    // Lists from before the kill would make lost records look present.
    ctx.listed.clear();
    for (const auto& w : writers) {
      if (w.list_target.empty()) continue;
      auto a = Call(ctx.port, "GET", w.list_target);
      ctx.listed[w.list_target] = a.status == 200 ? a.raw : "";
    }
    // The clients look the acknowledged keys up side by side.
    std::vector<std::pair<size_t, size_t>> checks;  // writer, index in acked
    for (size_t w = 0; w < writers.size(); ++w) {
      for (size_t i = 0; i < acked[w].size(); ++i) checks.emplace_back(w, i);
    }
    // Chars instead of bools: std::vector<bool> packs neighbours into shared bytes, and threads
    // that write different elements would then race.
    std::vector<char> found(checks.size(), 0);
    std::atomic<size_t> next_check{0};
    threads.clear();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        // Each thread fetches the next free index, so no check is done twice, and leaves once the
        // index passes the end.
        for (size_t i; (i = next_check++) < checks.size();) {
          auto [w, k] = checks[i];
          found[i] = writers[w].present(ctx, acked[w][k]) ? 1 : 0;
        }
      });
    }
    for (auto& t : threads) t.join();
    bool whole = true;
    std::vector<std::vector<std::string>> kept(writers.size());
    for (size_t i = 0; i < checks.size(); ++i) {
      auto [w, k] = checks[i];
      if (found[i]) {
        kept[w].push_back(acked[w][k]);
      } else {
        // A lost key is not put into kept, so it is counted in this round and not again after each
        // later restart.
        ++lost[w];
        whole = false;
        std::fprintf(stderr, "kill %d: %s lost %s\n", round + 1, writers[w].name.c_str(), acked[w][k].c_str());
      }
    }
    {
      // The store writer's keys, read straight from app.db.
      sqlite3* db = nullptr;
      std::vector<std::string> store_kept;
      // The server is running again by now, so this connection only reads, and waits up to five
      // seconds when the database is locked.
      if (sqlite3_open_v2((dir + "/data/app.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        for (auto& key : store_acked) {
          if (StorePresent(db, key)) {
            store_kept.push_back(std::move(key));
          } else {
            ++store_lost;
            whole = false;
            std::fprintf(stderr, "kill %d: store writer lost %s\n", round + 1, key.c_str());
          }
        }
      } else {
        std::fprintf(stderr, "kill %d: open app.db: %s\n", round + 1, db ? sqlite3_errmsg(db) : "cannot open");
        whole = false;
      }
      sqlite3_close(db);
      // One limit for all kinds of the store writer together, unlike the limit per writer below.
      // Keys are in the order of their acknowledgement, so the oldest are dropped.
      if (store_kept.size() > 100) store_kept.erase(store_kept.begin(), store_kept.end() - 100);
      store_acked = std::move(store_kept);
    }
    for (size_t w = 0; w < writers.size(); ++w) {
      // Every key is checked at the restart after it was acknowledged; the
      // last hundred stay checked at every later one, so that a long soak
      // does not slow down.
      if (kept[w].size() > 100) kept[w].erase(kept[w].begin(), kept[w].end() - 100);
      acked[w] = std::move(kept[w]);
    }
    // A round counts only when all four files passed the integrity check and no key was missing.
    if (intact && whole) ++survived;
    // A running count, so that a soak cut short still tells its figures.
    uint64_t acked_sum = 0, lost_sum = store_lost;
    for (const auto& [kind, n] : store_acked_total) acked_sum += n;
    for (size_t w = 0; w < writers.size(); ++w) {
      acked_sum += acked_total[w];
      lost_sum += lost[w];
    }
    std::fprintf(stderr, "kill %d: survived %d, integrity failures %d, acknowledged %llu, lost %llu, longest restart %.3f s\n",
                 round + 1, survived, integrity_failures, static_cast<unsigned long long>(acked_sum),
                 static_cast<unsigned long long>(lost_sum), longest_start);
  }
  // Null when the last restart failed. Otherwise the server is asked to end by itself and given 20
  // seconds, so the file sizes below are taken after it had time to close its databases.
  if (server) {
    server->Signal(SIGTERM);
    (void)server->Wait(20s);
  }

  std::printf("seed %u, %d clients\n", seed, clients);
  std::printf("kills survived: %d of %d\n", survived, kills);
  std::printf("integrity failures: %d\n", integrity_failures);
  std::printf("starts over the %llds budget: %d\n", static_cast<long long>(kStartBudget.count()), slow_starts);
  std::printf("longest restart: %.3f s\n", longest_start);
  if (!start_times.empty()) {
    std::sort(start_times.begin(), start_times.end());
    // Takes the element at half the count: after 200 good restarts there are 201 starts, the first
    // one included, and index 100 is the exact middle. With an even count it is the upper of the
    // two middle values.
    std::printf("median restart: %.3f s over %zu starts\n", start_times[start_times.size() / 2], start_times.size());
  }
  // What the writes left in each database (its -wal included).
  for (const auto& db : dbs) {
    // Two error codes, because either file may be missing without the other; a missing one counts
    // as zero bytes.
    std::error_code ec, wal_ec;
    uintmax_t size = std::filesystem::file_size(db, ec);
    uintmax_t wal = std::filesystem::file_size(db + "-wal", wal_ec);
    if (ec) size = 0;
    if (wal_ec) wal = 0;
    std::printf("%s: %.1f KiB\n", std::filesystem::path(db).filename().c_str(),
                static_cast<double>(size + wal) / 1024.0);
  }
  uint64_t total_lost = 0;
  for (size_t w = 0; w < writers.size(); ++w) {
    std::printf("%s: %llu acknowledged, %llu lost\n", writers[w].name.c_str(),
                static_cast<unsigned long long>(acked_total[w]), static_cast<unsigned long long>(lost[w]));
    total_lost += lost[w];
  }
  uint64_t store_total = 0;
  for (const auto& [kind, n] : store_acked_total) {
    std::printf("store writer, %s: %llu acknowledged\n", kind.c_str(), static_cast<unsigned long long>(n));
    store_total += n;
  }
  std::printf("store writer: %llu acknowledged, %llu lost\n", static_cast<unsigned long long>(store_total),
              static_cast<unsigned long long>(store_lost));
  total_lost += store_lost;
  // This is how many numbers the clients drew, so it includes writes that were never acknowledged
  // and leaves out those of the store writer.
  std::printf("writes made: %llu\n", static_cast<unsigned long long>(next_write.load()));
  std::error_code ec;
  // The error code form does not throw, so trouble while deleting cannot change the result of the
  // soak.
  std::filesystem::remove_all(dir, ec);
  // Comparing survived with kills also catches a soak that stopped early, where the other two
  // counts may still be zero.
  return survived == kills && integrity_failures == 0 && total_lost == 0 ? 0 : 1;
}
