// Measures the whole desktop as a user meets it: the shell started on a
// virtual X display (Xvfb at 1280x800, with openbox when installed), the
// web view processes it starts and the server, all in one process tree.
//   - the floor under it: webview_floor (a bare web view with the shell's
//     painting setting), measured as the shell is below, when built;
//   - the first window: the shell's own stamp (its start to the first
//     draw of the page in the main window), the time this program saw that
//     line after it started the shell, and the page's first contentful
//     paint after the shell's start;
//   - the footprint, 12 s after the first window on the chat page: PSS and
//     RSS of each process of the tree, summed from smaps_rollup;
//   - where the web view's memory lives, through the shell's remote
//     inspector: its own categories (JavaScript heap, JIT code, images,
//     layers, other), and the live size of the JavaScript heap after a
//     collection, from a heap snapshot;
//   - the same after walking ten pages and back to the chat page;
//   - the same after streamed turns against the fake model (10 instances,
//     each answer 2,000 deltas sent as fast as the server reads them; the
//     chat page of the instance in turn is shown while it streams) and
//     after walking every page once, back on the chat page.
// PSS is given as smaps_rollup has it, and as if the tree ran alone: each
// resident page (from the page maps, which needs root) counts 1/k in each
// of the k processes of the tree that map it, so that other programs on a
// shared machine that map the same libraries do not lower the figure.
// The footprint is read before the inspector first connects; later
// figures include what the inspector itself holds.
// With --filled the data folder holds a 10,000-file library, 1,000
// notebook pages, 20 Douyin analyses and 100,000 leads (made first through
// the server alone), and only the first window and the idle figures are
// taken.
// With --away the turns stream while the dashboard is shown instead of
// their chat page; --right-after also takes the figures right after the
// turns, before the pages are walked.
// Usage: desktop_bench <Halvora> <HalvoraCore> [--filled] [--turns N] [--instances N] [--deltas N] [--starts N]
//                      [--away] [--right-after]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/core.h"
#include "bench/datafolder.h"
#include "bench/proc.h"
#include "kit/json.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/httptest/websocket.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace ht = testing::httptest;

namespace {

bool OnPath(const std::string& prog) {
  return std::system(("command -v " + prog + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ---- the process tree and its memory

std::vector<pid_t> Tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(out[i]) + "/task", ec)) {
      std::istringstream in(ReadFile(task.path().string() + "/children"));
      pid_t child;
      while (in >> child) out.push_back(child);
    }
  }
  return out;
}

struct ProcMem {
  pid_t pid = 0;
  std::string name;
  double pss_mb = 0, rss_mb = 0;
  double alone_mb = 0;  // PSS with the pages shared only within the tree
};

// The frames of the resident pages of a process, read from its page map
// for every mapping that holds any (needs root; empty otherwise).
std::vector<uint64_t> Frames(pid_t pid) {
  std::vector<uint64_t> out;
  std::string base = "/proc/" + std::to_string(pid);
  int fd = ::open((base + "/pagemap").c_str(), O_RDONLY);
  if (fd < 0) return out;
  std::istringstream smaps(ReadFile(base + "/smaps"));
  std::string line;
  uint64_t lo = 0, hi = 0;
  std::vector<uint64_t> entries;
  while (std::getline(smaps, line)) {
    unsigned long long a, b;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2 && line.find(':') > line.find(' ')) {
      lo = a;
      hi = b;
      continue;
    }
    if (line.rfind("Rss:", 0) != 0 || std::atol(line.c_str() + 4) == 0) continue;
    for (uint64_t page = lo / 4096; page < hi / 4096;) {
      size_t n = std::min<uint64_t>(hi / 4096 - page, 1 << 16);
      entries.resize(n);
      ssize_t got = ::pread(fd, entries.data(), n * 8, static_cast<off_t>(page * 8));
      if (got <= 0) break;
      for (ssize_t i = 0; i < got / 8; ++i) {
        uint64_t e = entries[i];
        if ((e >> 63) & 1) out.push_back(e & ((1ULL << 55) - 1));
      }
      page += static_cast<uint64_t>(got / 8);
    }
  }
  ::close(fd);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<ProcMem> Footprint(pid_t root) {
  std::vector<ProcMem> out;
  std::vector<std::vector<uint64_t>> frames;
  for (pid_t p : Tree(root)) {
    std::string base = "/proc/" + std::to_string(p);
    ProcMem m;
    m.pid = p;
    m.name = ReadFile(base + "/comm");
    if (!m.name.empty() && m.name.back() == '\n') m.name.pop_back();
    std::istringstream in(ReadFile(base + "/smaps_rollup"));
    std::string key;
    double kb;
    std::string unit;
    while (in >> key) {
      if (key == "Pss:" && in >> kb >> unit) m.pss_mb = kb / 1024;
      else if (key == "Rss:" && in >> kb >> unit) m.rss_mb = kb / 1024;
    }
    if (m.name.empty()) continue;
    out.push_back(m);
    frames.push_back(Frames(p));
  }
  // A page mapped by k processes of the tree counts 1/k in each.
  std::map<uint64_t, int> holders;
  for (const auto& f : frames) {
    for (uint64_t pfn : f) ++holders[pfn];
  }
  for (size_t i = 0; i < out.size(); ++i) {
    double pages = 0;
    for (uint64_t pfn : frames[i]) pages += 1.0 / holders[pfn];
    out[i].alone_mb = pages * 4096 / (1024 * 1024);
  }
  return out;
}

// Where a process's resident memory lives: its anonymous memory (heaps,
// the JavaScript heap) and the files it maps (code and data of libraries,
// fonts), the largest of these by name.
void PrintMappings(pid_t pid) {
  std::istringstream smaps(ReadFile("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line, file;
  double anon = 0, dirty = 0, files = 0;
  std::map<std::string, double> by_file;
  while (std::getline(smaps, line)) {
    unsigned long long a, b;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2 && line.find(':') > line.find(' ')) {
      // The path, when any, is the sixth field.
      std::istringstream fields(line);
      std::string f[5];
      for (auto& x : f) fields >> x;
      file.clear();
      std::getline(fields >> std::ws, file);
      if (!file.empty() && file[0] == '[') file.clear();
      continue;
    }
    double kb = 0;
    if (std::sscanf(line.c_str(), "Rss: %lf kB", &kb) == 1) {
      if (file.empty()) anon += kb;
      else {
        files += kb;
        by_file[fs::path(file).filename().string()] += kb;
      }
    } else if (file.empty() && std::sscanf(line.c_str(), "Private_Dirty: %lf kB", &kb) == 1) {
      dirty += kb;
    }
  }
  std::vector<std::pair<double, std::string>> top;
  for (const auto& [name, kb] : by_file) top.emplace_back(kb, name);
  std::sort(top.rbegin(), top.rend());
  std::printf("  %-18s RSS anonymous %.1f MB (private dirty %.1f MB), files %.1f MB:", "", anon / 1024, dirty / 1024,
              files / 1024);
  for (size_t i = 0; i < std::min<size_t>(3, top.size()); ++i) {
    std::printf(" %s %.1f MB", top[i].second.c_str(), top[i].first / 1024);
  }
  std::printf("\n");
}

// Prints the figures of each process; returns the whole tree's PSS as if
// it ran alone.
double PrintFootprint(const std::string& label, pid_t root) {
  double pss = 0, rss = 0, alone = 0;
  std::printf("%s (load %s):\n", label.c_str(), bench::Load().c_str());
  for (const auto& m : Footprint(root)) {
    std::printf("  %-18s PSS %6.1f MB (alone %6.1f MB)  RSS %6.1f MB\n", m.name.c_str(), m.pss_mb, m.alone_mb,
                m.rss_mb);
    if (m.name.rfind("WebKitWebProc", 0) == 0) PrintMappings(m.pid);
    pss += m.pss_mb;
    rss += m.rss_mb;
    alone += m.alone_mb;
  }
  std::printf("  %-18s PSS %6.1f MB (alone %6.1f MB)  RSS %6.1f MB\n", "whole desktop", pss, alone, rss);
  return alone;
}

// ---- the shell's remote inspector: one page target behind the
// inspector's target multiplexer

class Inspector {
 public:
  // The page listed first on the inspector's HTTP server.
  static std::unique_ptr<Inspector> Connect(uint16_t port) {
    auto list = ht::Get(port, "/");
    std::smatch m;
    std::regex socket("(/socket/[0-9]+/[0-9]+/WebPage)");
    if (list.status != 200 || !std::regex_search(list.body, m, socket)) return nullptr;
    auto in = std::unique_ptr<Inspector>(new Inspector(port, m[1].str()));
    if (!in->ws_.ok()) return nullptr;
    auto deadline = Clock::now() + 10s;
    while (in->target_.empty() && Clock::now() < deadline) {
      auto text = in->ws_.ReadText(1s);
      if (!text) continue;
      auto msg = kit::ParseJSON(*text);
      if (msg && msg->value("method", "") == "Target.targetCreated") {
        in->target_ = (*msg)["params"]["targetInfo"]["targetId"].get<std::string>();
      }
    }
    return in->target_.empty() ? nullptr : std::move(in);
  }

  // The answer to one command; events that come meanwhile are kept.
  std::optional<kit::JSON> Call(const std::string& method, kit::JSON params = kit::JSON::object(),
                                std::chrono::seconds limit = 60s) {
    int id = ++next_;
    kit::JSON inner{{"id", id}, {"method", method}, {"params", std::move(params)}};
    kit::JSON outer{{"id", id},
                    {"method", "Target.sendMessageToTarget"},
                    {"params", {{"targetId", target_}, {"message", kit::Dump(inner)}}}};
    if (!ws_.SendText(kit::Dump(outer))) return std::nullopt;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && !ws_.closed()) {
      auto in = Next(1s);
      if (!in) continue;
      if (in->contains("id") && (*in)["id"] == id) return *in;
      events_.push_back(std::move(*in));
    }
    return std::nullopt;
  }

  // Keeps the events that come within d.
  void Drain(std::chrono::milliseconds d) {
    auto deadline = Clock::now() + d;
    while (Clock::now() < deadline && !ws_.closed()) {
      auto in = Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (in && !in->contains("id")) events_.push_back(std::move(*in));
    }
  }

  // The value of a page expression; a string is read as JSON text when it
  // is one.
  std::optional<kit::JSON> Eval(const std::string& expression) {
    auto r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    if (!r || !r->contains("result")) return std::nullopt;
    const auto& res = (*r)["result"];
    if (res.value("wasThrown", false) || !res["result"].contains("value")) return std::nullopt;
    const auto& v = res["result"]["value"];
    if (!v.is_string()) return v;
    auto parsed = kit::ParseJSON(v.get<std::string>());
    return parsed ? std::optional<kit::JSON>(*parsed) : std::optional<kit::JSON>(v);
  }

  std::vector<kit::JSON>& events() { return events_; }

 private:
  Inspector(uint16_t port, const std::string& path) : ws_(port, path) {}

  // The next message of the page target within limit.
  std::optional<kit::JSON> Next(std::chrono::milliseconds limit) {
    auto text = ws_.ReadText(std::max(limit, std::chrono::milliseconds(1)));
    if (!text) return std::nullopt;
    auto msg = kit::ParseJSON(*text);
    if (!msg || msg->value("method", "") != "Target.dispatchMessageFromTarget") return std::nullopt;
    auto in = kit::ParseJSON((*msg)["params"]["message"].get<std::string>());
    return in ? std::optional<kit::JSON>(std::move(*in)) : std::nullopt;
  }

  ht::WebSocketClient ws_;
  std::string target_;
  int next_ = 0;
  std::vector<kit::JSON> events_;
};

// The live JavaScript heap, from a heap snapshot: its size and its largest
// classes.
void PrintLiveHeap(Inspector& in) {
  auto snap = in.Call("Heap.snapshot", kit::JSON::object(), 120s);
  if (!snap || !(*snap)["result"].contains("snapshotData")) return;
  auto data = kit::ParseJSON((*snap)["result"]["snapshotData"].get<std::string>());
  if (!data) return;
  // Four numbers a node: id, size, class name, flags.
  const auto& nodes = (*data)["nodes"];
  double live = 0;
  size_t count = 0;
  std::map<std::string, double> by_class;
  const auto& names = (*data)["nodeClassNames"];
  for (size_t i = 0; i + 3 < nodes.size(); i += 4) {
    double size = nodes[i + 1].get<double>();
    live += size;
    ++count;
    by_class[names[nodes[i + 2].get<size_t>()].get<std::string>()] += size;
  }
  std::vector<std::pair<double, std::string>> top;
  for (const auto& [name, size] : by_class) top.emplace_back(size, name);
  std::sort(top.rbegin(), top.rend());
  std::printf("  JavaScript heap after a collection: %.1f MB live in %zu cells; largest:", live / (1024 * 1024),
              count);
  for (size_t i = 0; i < std::min<size_t>(5, top.size()); ++i) {
    std::printf(" %s %.1f MB", top[i].second.c_str(), top[i].first / (1024 * 1024));
  }
  std::printf("\n");
  // The wrappers of DOM nodes that the heap keeps: beside the nodes in the
  // page's document, more of them means trees or documents held detached.
  std::map<std::string, size_t> dom;
  size_t wrappers = 0;
  std::regex node_class("^(HTML.*Element|HTMLDocument|Document|DocumentFragment|Text|Comment|Element|SVG.*Element)$");
  for (size_t i = 0; i + 3 < nodes.size(); i += 4) {
    const auto& name = names[nodes[i + 2].get<size_t>()].get<std::string>();
    if (!std::regex_match(name, node_class)) continue;
    ++dom[name];
    ++wrappers;
  }
  std::vector<std::pair<size_t, std::string>> most;
  for (const auto& [name, n] : dom) most.emplace_back(n, name);
  std::sort(most.rbegin(), most.rend());
  std::printf("  DOM node wrappers in that heap: %zu; most:", wrappers);
  for (size_t i = 0; i < std::min<size_t>(6, most.size()); ++i) {
    std::printf(" %s %zu", most[i].second.c_str(), most[i].first);
  }
  std::printf("; documents %zu\n", dom["HTMLDocument"] + dom["Document"]);
}

// The web view's own memory categories and the live JavaScript heap after
// a collection, then the footprint again a few seconds after it: what the
// collection gave back was garbage the idle page still held.
void PrintWebHeap(Inspector& in, pid_t root) {
  in.Call("Heap.gc");
  in.events().clear();
  in.Call("Memory.startTracking");
  std::this_thread::sleep_for(1500ms);
  in.Call("Memory.stopTracking");
  std::map<std::string, double> categories;
  for (const auto& e : in.events()) {
    if (e.value("method", "") != "Memory.trackingUpdate") continue;
    categories.clear();
    for (const auto& c : e["params"]["event"]["categories"]) {
      categories[c["type"].get<std::string>()] = c["size"].get<double>() / (1024 * 1024);
    }
  }
  std::printf("  web view, its own count:");
  for (const char* c : {"javascript", "jit", "images", "layers", "page", "other"}) {
    std::printf(" %s %.1f MB", c, categories[c]);
  }
  std::printf("\n");
  auto nodes = in.Eval(
      "(() => { const w = document.createTreeWalker(document, NodeFilter.SHOW_ALL); let n = 1;"
      " while (w.nextNode()) n++; return JSON.stringify({nodes: n,"
      " elements: document.getElementsByTagName('*').length}) })()");
  if (nodes && nodes->is_object()) {
    std::printf("  the page's document: %d nodes, %d elements\n", (*nodes)["nodes"].get<int>(),
                (*nodes)["elements"].get<int>());
  }
  PrintLiveHeap(in);
  std::this_thread::sleep_for(5s);
  PrintFootprint("  the same 5 s after that collection", root);
}

// A load of the chat page, as the shell's first load makes it: the page is
// loaded again a few times without its cache, and for each the page's own
// timing (the main script fetched, DOMContentLoaded once that script has run
// and mounted the app, the first contentful paint, the load event) and the
// JavaScript profiler's samples (one a millisecond) of the page's thread, by
// where the running code is: parsing scripts, the main chunk, the other
// chunks, or the engine's and the DOM's own code. The medians are printed.
void PrintLoadWork(Inspector& in, int loads = 3) {
  std::map<std::string, std::vector<double>> figures;
  for (int i = 0; i < loads; ++i) {
    in.events().clear();
    in.Call("ScriptProfiler.startTracking", {{"includeSamples", true}});
    in.Call("Page.reload", {{"ignoreCache", true}});
    std::optional<kit::JSON> t;
    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      t = in.Eval(
          "(() => { const n = performance.getEntriesByType('navigation')[0];"
          " const p = performance.getEntriesByName('first-contentful-paint')[0];"
          " const m = performance.getEntriesByType('resource').find(r => /\\/assets\\/index-[^/]*\\.js$/.test(r.name));"
          " if (!n || !p || !m || !n.loadEventEnd || document.title !== '对话 · Halvora') return null;"
          " return JSON.stringify({main: m.responseEnd, dcl: n.domContentLoadedEventEnd, fcp: p.startTime, load: n.loadEventEnd}) })()");
      if (t && t->is_object()) break;
      std::this_thread::sleep_for(50ms);
    }
    in.Drain(500ms);
    in.Call("ScriptProfiler.stopTracking");
    in.Drain(1500ms);
    if (!t || !t->is_object()) continue;
    for (const char* k : {"main", "dcl", "fcp", "load"}) figures[k].push_back((*t)[k].get<double>());
    std::map<std::string, double> where;
    for (const auto& e : in.events()) {
      if (e.value("method", "") != "ScriptProfiler.trackingComplete") continue;
      for (const auto& trace : e["params"]["samples"]["stackTraces"]) {
        const auto& frames = trace["stackFrames"];
        if (frames.empty()) continue;
        std::string url = frames[0].value("url", "");
        std::string name = frames[0].value("name", "");
        if (name == "parseModule" || name == "parse") where["parsing"] += 1;
        else if (url.find("/assets/index-") != std::string::npos) where["main chunk"] += 1;
        else if (!url.empty() && url.find("user-script") == std::string::npos) where["other chunks"] += 1;
        else where["engine and DOM"] += 1;
        where["all"] += 1;
      }
    }
    for (const char* k : {"all", "parsing", "main chunk", "other chunks", "engine and DOM"}) {
      figures[std::string("js ") + k].push_back(where[k]);
    }
  }
  auto median = [&](const std::string& k) {
    auto v = figures[k];
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("  a load of the chat page (median of %zu): main script fetched at %.0f ms, DOMContentLoaded %.0f ms, "
              "first contentful paint %.0f ms, load event %.0f ms\n",
              figures["fcp"].size(), median("main"), median("dcl"), median("fcp"), median("load"));
  std::printf("  its JavaScript, sampled each ms: %.0f samples: parsing %.0f, main chunk %.0f, other chunks %.0f, "
              "engine and DOM %.0f\n",
              median("js all"), median("js parsing"), median("js main chunk"), median("js other chunks"),
              median("js engine and DOM"));
}

// ---- the desktop

struct Display {
  std::unique_ptr<ht::Child> xvfb, wm;
  std::string name;
};

std::optional<Display> StartDisplay(const std::string& dir) {
  Display d;
  std::string file = dir + "/display";
  fs::remove(file);
  d.xvfb = std::make_unique<ht::Child>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>'" + file + "'"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir);
  auto t0 = Clock::now();
  while (Clock::now() - t0 < 30s) {
    std::string text = ReadFile(file);
    if (!text.empty() && text.back() == '\n') {
      d.name = ":" + text.substr(0, text.size() - 1);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (d.name.empty()) return std::nullopt;
  if (OnPath("openbox")) {
    d.wm = std::make_unique<ht::Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
                                       std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                                                          {"DISPLAY", d.name},
                                                                          {"HOME", dir}},
                                       dir);
    std::this_thread::sleep_for(500ms);
  }
  return d;
}

struct Desktop {
  std::unique_ptr<ht::Child> shell;
  uint16_t inspector_port = 0;
  double wall_started_ms = 0;  // the shell's start, in the epoch's milliseconds
  Clock::time_point started;
};

double EpochMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Desktop StartShell(const std::string& shell, const std::string& core, const Display& display,
                   const std::string& dir, const std::string& data) {
  Desktop d;
  d.inspector_port = ht::FreePort();
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"HOME", dir},
                                            {"DISPLAY", display.name},
                                            {"XDG_DATA_HOME", dir + "/xdg-data"},
                                            {"XDG_CACHE_HOME", dir + "/xdg-cache"},
                                            {"XDG_CONFIG_HOME", dir + "/xdg-config"},
                                            {"XDG_RUNTIME_DIR", dir + "/run"},
                                            {"NO_AT_BRIDGE", "1"},
                                            {"ORVANTA_WORKDIR", data},
                                            {"ORVANTA_EXE", core},
                                            {"WEBKIT_INSPECTOR_HTTP_SERVER",
                                             "127.0.0.1:" + std::to_string(d.inspector_port)}};
  fs::create_directories(dir + "/run");
  fs::permissions(dir + "/run", fs::perms::owner_all);
  d.wall_started_ms = EpochMs();
  d.started = Clock::now();
  d.shell = std::make_unique<ht::Child>(std::vector<std::string>{shell}, env, dir);
  return d;
}

// The shell's stamp of its first window, in seconds; the time this program
// saw it in the second member.
std::optional<std::pair<double, double>> FirstWindow(const Desktop& d) {
  if (!d.shell->WaitForOutput("first window drawn", 120s)) return std::nullopt;
  double seen = std::chrono::duration<double>(Clock::now() - d.started).count();
  std::smatch m;
  std::string out = d.shell->Output();
  std::regex stamp("first window drawn ([0-9.]+) s");
  if (!std::regex_search(out, m, stamp)) return std::nullopt;
  return std::pair{std::atof(m[1].str().c_str()), seen};
}

void StopShell(Desktop& d) {
  d.shell->Signal(SIGTERM);
  if (!d.shell->Wait(15s)) {
    d.shell->Signal(SIGKILL);
    d.shell->Wait(5s);
  }
}

// ---- walking pages inside the application, as its own links do

struct PageRef {
  const char* path;
  const char* title;
};

const std::vector<PageRef> kTenPages = {
    {"/dashboard", "工作台"}, {"/inbox", "收件箱"},  {"/notebook", "笔记本"}, {"/archives", "文件库"},
    {"/knowledge", "知识库"}, {"/plan", "计划"},     {"/kanban", "看板"},     {"/briefing", "每日简报"},
    {"/graph", "关系图谱"},   {"/discover", "发现"},
};

const std::vector<PageRef> kOtherPages = {
    {"/datasources", "数据源"},
    {"/profile", "个人资料"},
    {"/douyin", "抖音"},
    {"/marketing/customer-find", "客户发现"},
    {"/history", "历史记录"},
    {"/models", "模型"},
    {"/tools", "工具"},
    {"/general", "通用设置"},
    {"/settings/overview", "环境与关于"},
    {"/skills", "技能"},
    {"/experiences", "经验"},
    {"/rules", "规则"},
    {"/agents", "智能体"},
    {"/experts", "专家"},
    {"/scheduled-tasks", "定时任务"},
    {"/mcp", "MCP 服务"},
    {"/account", "账户"},
};

std::string Quote(const std::string& s) { return kit::Dump(kit::JSON(s)); }

// Moves the application to path and waits until its page took the title.
bool Go(Inspector& in, const std::string& path, const std::string& title) {
  in.Eval("history.pushState({}, '', " + Quote(path) + "); dispatchEvent(new PopStateEvent('popstate')); 1");
  std::string want = title + " · Halvora";
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    auto t = in.Eval("document.title");
    if (t && t->is_string() && t->get<std::string>() == want) {
      // The page's own requests and first renders.
      std::this_thread::sleep_for(1s);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::fprintf(stderr, "page %s did not show\n", path.c_str());
  return false;
}

// A call of the API from the page, with its cookie; the answer's status
// and JSON body. The page keeps the answer where the next evaluations
// look for it.
std::pair<int, kit::JSON> PageCall(Inspector& in, const std::string& method, const std::string& target,
                                   const kit::JSON& body = nullptr) {
  std::string init = "{method: " + Quote(method) + ", headers: {'Content-Type': 'application/json'}" +
                     (body.is_null() ? std::string() : ", body: " + Quote(kit::Dump(body))) + "}";
  in.Eval("window.__benchAnswer = null; fetch(" + Quote(target) + ", " + init +
          ").then(async r => { window.__benchAnswer = JSON.stringify({status: r.status, body: await r.text()}) })"
          ".catch(e => { window.__benchAnswer = JSON.stringify({status: 0, body: String(e)}) }); 1");
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    auto r = in.Eval("window.__benchAnswer");
    if (r && r->is_object()) {
      auto parsed = kit::ParseJSON((*r)["body"].get<std::string>());
      return {(*r)["status"].get<int>(), parsed ? *parsed : kit::JSON()};
    }
    std::this_thread::sleep_for(5ms);
  }
  return {0, nullptr};
}

// ---- the filled data folder, made through the server alone

bool MakeFilledFolder(const std::string& core, const std::string& dir, const std::string& data) {
  const int kFiles = 10000, kPages = 1000, kAnalyses = 20, kLeads = 100000;
  const std::string token(64, 'd');
  std::string library = dir + "/library";
  bench::MakeArchiveFolder(library, kFiles);
  fs::create_directories(data);
  uint16_t port = ht::FreePort();
  std::string bin = dir + "/halvora-core-fill";
  ht::CopyExecutable(core, bin);
  ht::Child child({bin},
                  {{"PATH", "/usr/bin:/bin"},
                   {"HOME", dir},
                   {"PORT", std::to_string(port)},
                   {"DATA_DIR", data},
                   {"GIN_MODE", "release"},
                   {"LOCAL_API_TOKEN", token}},
                  dir);
  auto t0 = Clock::now();
  while (ht::Get(port, "/api/health", {{"Authorization", "Bearer " + token}}).status != 200) {
    if (Clock::now() - t0 > 60s) return false;
    std::this_thread::sleep_for(20ms);
  }
  auto r = bench::Call(port, token, "PUT", "/api/archives/workspace", "{\"root_path\":\"" + library + "\"}");
  if (r.status != 200 || !bench::MakePages(port, token, kPages)) return false;
  // The library's scan and its index pass.
  while (Clock::now() - t0 < 600s) {
    auto w = bench::Call(port, token, "GET", "/api/archives/workspace", "");
    if (bench::JSONMember(w.body, "scanning") == "false" && !bench::JSONMember(w.body, "last_scanned_at").empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  child.Signal(SIGTERM);
  child.Wait(30s);
  std::printf("filled data folder: %d library files, %d notebook pages, %s (made in %.1f s)\n", kFiles, kPages,
              bench::FillSocial(data, kAnalyses, kLeads).c_str(),
              std::chrono::duration<double>(Clock::now() - t0).count());
  return true;
}

// ---- the streamed turns

// Runs turns turns spread over the instances, one turn of each at a time,
// showing the chat page of the instance whose turn started first (with
// away, the dashboard instead, so that no answer is drawn).
bool StreamTurns(Inspector& in, const std::string& model_base, int turns, int instances, bool away) {
  auto [mst, model] = PageCall(in, "POST", "/api/models",
                               {{"name", "bench"},
                                {"openai_api_key", "sk-bench-000000"},
                                {"openai_model", "fake"},
                                {"openai_base_url", model_base},
                                {"chat_mode", "completions"},
                                {"extra_body", kit::JSON::object()},
                                // Every turn is a step of its instance.
                                {"max_steps", 100000},
                                {"context_window", 1000000}});
  if (mst != 200 || model["id"].is_null()) {
    std::fprintf(stderr, "create model: %d %s\n", mst, kit::Dump(model).c_str());
    return false;
  }
  std::vector<std::string> ids;
  for (int i = 0; i < instances; ++i) {
    auto [st, inst] = PageCall(in, "POST", "/api/instances", {{"model_id", model["id"]}});
    if (st != 200 || !inst["id"].is_string()) {
      std::fprintf(stderr, "create instance: %d %s\n", st, kit::Dump(inst).c_str());
      return false;
    }
    ids.push_back(inst["id"].get<std::string>());
  }
  auto t0 = Clock::now();
  int done = 0;
  for (int round = 0; done < turns; ++round) {
    int now = std::min(instances, turns - done);
    if (away) Go(in, "/dashboard", "工作台");
    else Go(in, "/chat/" + ids[round % now], "对话");
    for (int i = 0; i < now; ++i) {
      auto [st, body] = PageCall(in, "POST", "/api/instances/" + ids[i] + "/messages",
                                 {{"content", "第 " + std::to_string(round + 1) + " 轮"}});
      if (st != 202) {
        std::fprintf(stderr, "message: %d %s\n", st, kit::Dump(body).c_str());
        return false;
      }
    }
    auto deadline = Clock::now() + 600s;
    for (;;) {
      auto [st, list] = PageCall(in, "GET", "/api/instances?limit=1000");
      int running = 0;
      std::string waiting;
      if (list.is_array()) {
        for (const auto& inst : list) {
          std::string status = inst.value("status", "");
          if (status != "completed") {
            ++running;
            waiting = status;
          }
        }
      }
      if (st == 200 && running == 0) break;
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "turns did not complete: %d instances %s\n", running, waiting.c_str());
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    done += now;
  }
  std::printf("%d turns over %d instances streamed in %.1f s\n", turns, instances,
              std::chrono::duration<double>(Clock::now() - t0).count());
  return true;
}

}  // namespace

int Run(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <Halvora> <HalvoraCore> [--filled] [--turns N] [--instances N] [--deltas N] "
                 "[--starts N] [--away] [--right-after]\n",
                 argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string shell = fs::absolute(argv[1]).string(), core = fs::absolute(argv[2]).string();
  bool filled = false, away = false, right_after = false;
  int turns = 500, instances = 10, deltas = 2000, starts = 3;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--filled") filled = true;
    else if (a == "--turns" && i + 1 < argc) turns = std::atoi(argv[++i]);
    else if (a == "--instances" && i + 1 < argc) instances = std::atoi(argv[++i]);
    else if (a == "--deltas" && i + 1 < argc) deltas = std::atoi(argv[++i]);
    else if (a == "--starts" && i + 1 < argc) starts = std::atoi(argv[++i]);
    else if (a == "--away") away = true;
    else if (a == "--right-after") right_after = true;
  }
  if (!OnPath("Xvfb")) {
    std::fprintf(stderr, "Xvfb is not installed\n");
    return 1;
  }
  std::string dir = ht::TempDir();
  std::string data = dir + "/data";
  if (filled && !MakeFilledFolder(core, dir, data)) {
    std::fprintf(stderr, "the filled data folder could not be made\n");
    return 1;
  }
  auto display = StartDisplay(dir);
  if (!display) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }

  // The floor: a bare web view beside this program, when built.
  std::string floor = fs::read_symlink("/proc/self/exe").parent_path().string() + "/webview_floor";
  if (fs::exists(floor)) {
    ht::Child bare({floor},
                   {{"PATH", "/usr/bin:/bin"},
                    {"HOME", dir},
                    {"DISPLAY", display->name},
                    {"XDG_DATA_HOME", dir + "/xdg-data"},
                    {"XDG_CACHE_HOME", dir + "/xdg-cache"},
                    {"XDG_CONFIG_HOME", dir + "/xdg-config"},
                    {"NO_AT_BRIDGE", "1"}},
                   dir);
    std::this_thread::sleep_for(12s);
    PrintFootprint("the floor: a bare web view of the same size showing one line, 12 s after its start",
                   bare.pid());
    bare.Signal(SIGTERM);
    bare.Wait(10s);
  }

  // The first window: a few starts, each from a fresh web view cache (the
  // data folder stays as the first start made it, or filled).
  std::vector<double> stamps;
  for (int i = 0; i < starts; ++i) {
    fs::remove_all(dir + "/xdg-cache");
    fs::remove_all(dir + "/xdg-data");
    if (!filled && i == 0) fs::remove_all(data);
    fs::create_directories(data);
    Desktop d = StartShell(shell, core, *display, dir, data);
    auto first = FirstWindow(d);
    if (!first) {
      std::fprintf(stderr, "no first window:\n%s\n", d.shell->Output().c_str());
      return 1;
    }
    stamps.push_back(first->first);
    std::printf("start %d (load %s): first window drawn %.3f s after the shell's start (shell's stamp), seen here "
                "after %.3f s\n",
                i + 1, bench::Load().c_str(), first->first, first->second);
    if (i + 1 < starts) StopShell(d);
    if (i + 1 < starts) continue;

    // The last start goes on to the footprint.
    std::this_thread::sleep_for(12s);
    double idle = PrintFootprint(std::string(filled ? "filled" : "fresh") + " data folder, chat page, 12 s after the "
                                                                             "first window",
                                 d.shell->pid());
    auto in = Inspector::Connect(d.inspector_port);
    if (!in) {
      std::fprintf(stderr, "the shell's inspector did not answer\n");
      return 1;
    }
    auto paint = in->Eval(
        "JSON.stringify({origin: performance.timeOrigin, paint: performance.getEntriesByType('paint')"
        ".map(e => [e.name, e.startTime])})");
    if (paint && paint->is_object()) {
      for (const auto& e : (*paint)["paint"]) {
        double at = (*paint)["origin"].get<double>() + e[1].get<double>() - d.wall_started_ms;
        std::printf("  page's %s %.3f s after the shell's start\n", e[0].get<std::string>().c_str(), at / 1000);
      }
    }
    PrintWebHeap(*in, d.shell->pid());
    if (filled) {
      PrintLoadWork(*in);
      StopShell(d);
      break;
    }

    for (const auto& p : kTenPages) Go(*in, p.path, p.title);
    Go(*in, "/chat", "对话");
    std::this_thread::sleep_for(12s);
    PrintFootprint("after ten pages and back to the chat page, 12 s later", d.shell->pid());
    PrintWebHeap(*in, d.shell->pid());

    if (turns > 0) {
      auto fake = bench::StartStreamingFake(deltas);
      if (!fake) return 1;
      if (!StreamTurns(*in, fake->base_url(), turns, instances, away)) return 1;
      if (right_after) {
        // What the turns left before any other page is walked; its
        // collection makes the figures below lower than without it.
        std::this_thread::sleep_for(12s);
        PrintFootprint("right after the turns, on the page they streamed on, 12 s later", d.shell->pid());
        PrintWebHeap(*in, d.shell->pid());
      }
      for (const auto& p : kTenPages) Go(*in, p.path, p.title);
      for (const auto& p : kOtherPages) Go(*in, p.path, p.title);
      Go(*in, "/chat", "对话");
      std::this_thread::sleep_for(12s);
      double after = PrintFootprint(
          "after " + std::to_string(turns) + " streamed turns and every page walked, back on the chat page, 12 s later",
          d.shell->pid());
      PrintWebHeap(*in, d.shell->pid());
      std::printf("  %.2f x the idle figure\n", after / idle);
      fake->Stop();
    }
    PrintLoadWork(*in);
    StopShell(d);
  }
  if (!stamps.empty()) {
    std::sort(stamps.begin(), stamps.end());
    std::printf("first window, median of %zu starts: %.3f s\n", stamps.size(), stamps[stamps.size() / 2]);
  }
  display->wm.reset();
  display->xvfb->Signal(SIGTERM);
  display->xvfb->Wait(5s);
  fs::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  // An error unwinds, so that the shell, its server and the display are
  // stopped by their owners.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "desktop_bench: %s\n", e.what());
    return 1;
  }
}
