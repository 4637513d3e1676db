// Measures the server on the data of a year of use, beside the sqlite3 shell
// building the same JSON over the same files in the same run:
//   - one chat grown by real turns of the fake model (each turn a user
//     message of about 200 bytes and an answer of about 800) to the message
//     counts named by --at: at each, GET /api/history/:id (time, size and
//     the server's peak RSS above what it held before), the request of the
//     last step through its own route, and agent.db's size beside the
//     bytes of the chat's text;
//   - a notebook of --pages pages of about 500 bytes each made through the
//     page routes: GET /api/notebooks/:id/pages whole and with view=list.
// The reference of the history is the sqlite3 shell writing the records'
// JSON (the keys of the route, requests as stored) from agent.db; that of
// the page list is the shell writing the pages' JSON from app.db, with
// and without their bodies.
// Usage: yearofuse_bench <HalvoraCore> [--at N,N,...] [--pages N] [--rounds N]
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/core.h"
#include "bench/datafolder.h"
#include "bench/proc.h"
#include "kit/json.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ht = testing::httptest;
namespace fm = testing::fakemodel;

namespace {

const std::string kToken(64, 'y');

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

ht::Response Do(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "") {
  return bench::Call(port, kToken, method, target, body);
}

std::pair<int, kit::JSON> Call(uint16_t port, const std::string& method, const std::string& target,
                               const kit::JSON& body = nullptr) {
  auto r = Do(port, method, target, body.is_null() ? "" : kit::Dump(body));
  auto parsed = kit::ParseJSON(r.body);
  return {r.status, parsed ? *parsed : kit::JSON()};
}

// The median of rounds runs of fn, in milliseconds.
template <typename Fn>
double Median(int rounds, Fn&& fn) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(Ms(Clock::now() - t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The sqlite3 shell running sql on db with its output thrown away; false
// when it failed.
bool Shell(const std::string& db, const std::string& sql) {
  std::string path = std::filesystem::temp_directory_path() / "yearofuse-bench.sql";
  {
    std::ofstream f(path);
    f << sql << "\n";
  }
  std::string cmd = "sqlite3 -readonly '" + db + "' < '" + path + "' > /dev/null";
  return std::system(cmd.c_str()) == 0;
}

// The bytes the database holds in use, the write-ahead log's pages
// included, as the sqlite3 shell counts its pages.
int64_t UsedBytes(const std::string& db) {
  std::string cmd = "sqlite3 -readonly '" + db +
                    "' 'SELECT (page_count - freelist_count) * page_size FROM pragma_page_count(), "
                    "pragma_freelist_count(), pragma_page_size()'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  buf[n] = 0;
  return std::atoll(buf);
}

// Sets the peak RSS of the process back to what it holds now.
void ResetPeak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
}

void Row(const std::string& work, int64_t n, const std::string& ours, const std::string& ref, double ratio) {
  std::printf("  %-40s %7lld  %-26s %-18s %6.2f\n", work.c_str(), static_cast<long long>(n), ours.c_str(),
              ref.c_str(), ratio);
}

std::string Fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Waits until the fake took the turn's request and the instance is done
// with it; the instance list is cheap where the snapshot holds the chat.
bool WaitCompleted(uint16_t port, fm::Server& fake, const std::string& id, size_t requests) {
  if (!fake.WaitForRequests(requests, 600s)) return false;
  auto deadline = Clock::now() + 600s;
  while (Clock::now() < deadline) {
    auto [st, list] = Call(port, "GET", "/api/instances?limit=10");
    if (st == 200 && list.is_array()) {
      for (const auto& inst : list) {
        if (inst.value("id", "") == id && inst.value("status", "") == "completed") return true;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <HalvoraCore> [--at N,N,...] [--pages N] [--rounds N]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::set<int> at = {100, 1000, 3000};
  int pages = 10000, rounds = 5;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pages" && i + 1 < argc) pages = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--at" && i + 1 < argc) {
      at.clear();
      std::istringstream in(argv[++i]);
      for (std::string n; std::getline(in, n, ',');) at.insert(std::atoi(n.c_str()));
    }
  }

  // An answer of about 800 bytes, Chinese and ASCII mixed, as a chat has.
  std::string answer;
  while (answer.size() < 800) answer += "这是模型的回答，带一些说明 and some plain English words. ";
  auto fake = fm::Server::Start();
  if (!fake) {
    std::fprintf(stderr, "fake model: %s\n", fake.error().message().c_str());
    return 1;
  }
  (*fake)->SetFallback([&](const fm::RecordedRequest&) { return fm::chat::Answer("y", {answer}, {}, {10, 10, 20}); });
  (*fake)->ForgetBodies();

  std::string dir = ht::TempDir();
  bool healthy = false;
  bench::Core core = bench::StartCore(std::filesystem::absolute(argv[1]).string(), dir, kToken, &healthy);
  if (!healthy) {
    std::fprintf(stderr, "the server did not answer:\n%s\n", core.child->Output().c_str());
    return 1;
  }
  const pid_t pid = core.child->pid();
  const uint16_t port = core.port;
  const std::string agent_db = dir + "/data/agent.db", app_db = dir + "/data/app.db";
  std::printf("a year of use, load %s\n", bench::Load().c_str());
  std::printf("  %-40s %7s  %-26s %-18s %6s\n", "work", "n", "this server", "reference", "ratio");

  auto [mst, model] = Call(port, "POST", "/api/models", bench::FakeModel((*fake)->base_url(), 1000000));
  auto [ist, inst] = Call(port, "POST", "/api/instances", {{"model_id", model["id"]}});
  if (mst != 200 || ist != 200 || !inst["id"].is_string()) {
    std::fprintf(stderr, "model %d, instance %d %s\n", mst, ist, kit::Dump(inst).c_str());
    return 1;
  }
  const std::string id = inst["id"].get<std::string>();
  const int64_t empty_db = UsedBytes(agent_db);
  Row("the sqlite3 shell's own start", 1, "", Fmt("%.1f ms", Median(rounds, [&] { Shell(agent_db, "SELECT 1;"); })),
      0);

  int64_t text = 0;
  int messages = 0;
  auto built = Clock::now();
  for (int target : at) {
    while (messages < target) {
      std::string question = "第 " + std::to_string(messages / 2 + 1) + " 个问题: ";
      while (question.size() < 200) question += "please look at this again ";
      auto [st, body] = Call(port, "POST", "/api/instances/" + id + "/messages", {{"content", question}});
      if (st != 202) {
        std::fprintf(stderr, "message: %d %s\n", st, kit::Dump(body).c_str());
        return 1;
      }
      messages += 2;
      text += static_cast<int64_t>(question.size() + answer.size());
      if (!WaitCompleted(port, **fake, id, static_cast<size_t>(messages / 2))) {
        std::fprintf(stderr, "turn %d did not complete\n", messages / 2);
        return 1;
      }
    }
    std::printf("  (%d messages made by real turns in %.0f s so far)\n", messages,
                std::chrono::duration<double>(Clock::now() - built).count());
    // The history is written behind the turns: wait until it holds them.
    for (auto until = Clock::now() + 60s; Clock::now() < until;) {
      auto [st, list] = Call(port, "GET", "/api/history?page=1&page_size=1");
      if (st == 200 && !list["items"].empty() && list["items"][0].value("message_count", 0) >= messages) break;
      std::this_thread::sleep_for(20ms);
    }

    double rss_before = bench::StatusMB(pid, "VmRSS");
    ResetPeak(pid);
    size_t answer_bytes = 0;
    std::string last_step;
    std::string got;
    double ours = Median(rounds, [&] { got = Do(port, "GET", "/api/history/" + id).body; });
    answer_bytes = got.size();
    if (auto j = kit::ParseJSON(got)) {
      for (const auto& rec : (*j)["records"]) {
        if (rec.value("kind", "") == "step") last_step = rec.value("id", "");
      }
    }
    double peak_above = bench::StatusMB(pid, "VmHWM") - rss_before;
    const std::string history_sql =
        "SELECT json_object('session', (SELECT json_object('instance_id', instance_id, 'title', title) FROM "
        "call_sessions WHERE instance_id = '" + id + "'), 'records', (SELECT json_group_array(json_object('id', id, "
        "'instance_id', instance_id, 'kind', kind, 'role', role, 'content', content, 'tool_name', tool_name, "
        "'tool_call_id', tool_call_id, 'arguments', arguments, 'output', output, 'is_error', json(CASE is_error WHEN "
        "0 THEN 'false' ELSE 'true' END), 'model', model, 'step', step, 'input_tokens', input_tokens, "
        "'output_tokens', output_tokens, 'cached_tokens', cached_tokens, 'duration_ms', duration_ms, "
        "'stop_reason', stop_reason, 'status', status, 'error', error, 'request_json', request_json, "
        "'created_at', created_at)) FROM (SELECT * FROM call_records WHERE instance_id = '" + id +
        "' ORDER BY created_at, id)));";
    double ref = Median(rounds, [&] { Shell(agent_db, history_sql); });
    Row("GET /api/history/:id", messages, Fmt("%.1f ms", ours) + Fmt(", %.2f MB", answer_bytes / 1e6),
        Fmt("%.1f ms", ref), ours / ref);
    Row("  server peak RSS above idle", messages, Fmt("%.1f MB", peak_above), "", 0);
    if (!last_step.empty()) {
      size_t request_bytes = 0;
      double req_ms = Median(rounds, [&] {
        request_bytes = Do(port, "GET", "/api/history/" + id + "/records/" + last_step + "/request").body.size();
      });
      double req_ref = Median(rounds, [&] {
        Shell(agent_db, "SELECT request_json FROM call_records WHERE id = '" + last_step + "';");
      });
      Row("GET .../records/:step/request (last)", messages,
          Fmt("%.1f ms", req_ms) + Fmt(", %.2f MB", request_bytes / 1e6), Fmt("%.1f ms", req_ref), req_ms / req_ref);
    }
    const int64_t db_bytes = UsedBytes(agent_db);
    Row("agent.db in use / the chat's text", messages, Fmt("%.2f MB", db_bytes / 1e6), Fmt("%.2f MB", text / 1e6),
        static_cast<double>(db_bytes) / static_cast<double>(text));
    Row("  agent.db grown since the first answer", messages, Fmt("%.2f MB", (db_bytes - empty_db) / 1e6),
        Fmt("%.2f MB", text / 1e6), static_cast<double>(db_bytes - empty_db) / static_cast<double>(text));
  }

  // The pages of a notebook.
  auto [nst, nb] = Call(port, "POST", "/api/notebooks", {{"title", "一年的笔记"}, {"bare", true}});
  if (nst != 200) {
    std::fprintf(stderr, "notebook: %d %s\n", nst, kit::Dump(nb).c_str());
    return 1;
  }
  const std::string book = nb["id"].get<std::string>();
  std::string page_body = "<h2>主题</h2>";
  while (page_body.size() < 500) page_body += "<p>一段笔记 with some words in it.</p>";
  for (int i = 0; i < pages; ++i) {
    auto r = Do(port, "POST", "/api/notebooks/" + book + "/pages",
                kit::Dump(kit::JSON{{"title", "第 " + std::to_string(i) + " 页"}, {"body", page_body}}));
    if (r.status != 200) {
      std::fprintf(stderr, "page: %d %s\n", r.status, r.body.c_str());
      return 1;
    }
  }
  const std::string page_cols =
      "'id', id, 'notebook_id', notebook_id, 'title', title, %s'color', color, 'sort_order', sort_order, "
      "'accessed_at', accessed_at, 'notebook_title', '', 'notebook_color', '', 'created_at', created_at, "
      "'updated_at', updated_at";
  auto pages_sql = [&](bool with_body) {
    char cols[512];
    std::snprintf(cols, sizeof cols, page_cols.c_str(), with_body ? "'body', body, 'links', json('[]'), " : "");
    return std::string("SELECT json_group_array(json_object(") + cols +
           ")) FROM (SELECT * FROM notebook_pages WHERE notebook_id = '" + book + "' ORDER BY created_at DESC, id DESC);";
  };
  for (bool whole : {true, false}) {
    const std::string target = "/api/notebooks/" + book + "/pages" + (whole ? "" : "?view=list");
    size_t bytes = 0;
    int status = 0;
    double ours = Median(rounds, [&] {
      auto r = Do(port, "GET", target);
      bytes = r.body.size();
      status = r.status;
    });
    double ref = Median(rounds, [&] { Shell(app_db, pages_sql(whole)); });
    if (status != 200) {
      Row(whole ? "GET .../pages" : "GET .../pages?view=list", pages, "answered " + std::to_string(status), "", 0);
      continue;
    }
    Row(whole ? "GET .../pages (bodies and links)" : "GET .../pages?view=list", pages,
        Fmt("%.1f ms", ours) + Fmt(", %.2f MB", bytes / 1e6), Fmt("%.1f ms", ref), ours / ref);
  }
  std::printf("  peak RSS %.1f MB, load %s\n", bench::StatusMB(pid, "VmHWM"), bench::Load().c_str());

  core.child->Signal(SIGTERM);
  core.child->Wait(10s);
  (*fake)->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
