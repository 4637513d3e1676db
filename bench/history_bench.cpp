// Measures the instance history on a real agent.db:
//   - the recorder on the hot path: 8 instances stream a scripted run at
//     once (deltas, repeated tool.pending chunks, messages, steps, tool
//     results, status changes) through the recorder into the event bus;
//     events per second and the time from Emit to the bus (p50/p99/max),
//     for events that write nothing and for events that write;
//   - start-up: LoadAll over many stored instances with their records, in a
//     fresh child process, for its time and its memory (RSS, max RSS); then
//     the first use of conversations, which reads their messages: one at a
//     time, as opening an instance does, and then all of them;
//   - Sync of a long instance whose messages are all stored already.
// Usage: history_bench [steps_per_instance] [instances] [records_per_instance]
//        history_bench --loadall <dsn>   (the child of the start-up figure)
//        history_bench --fill <dsn> <instances> <records>   (a filled store for server_bench)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/eventbus/bus.h"
#include "harness/history/recorder.h"
#include "harness/history/service.h"
#include "harness/persist/engine.h"
#include "harness/persist/history.h"

namespace core = harness::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Drives the instance history through a synthetic workload and prints timings. In the streaming
// half, threads run StreamRun against one shared recorder; two thread-local values, t_emit and
// Timing::last_ns, carry the start time down to the Timing emitter and the elapsed time back up.
// In the start-up half, FillStore writes a database, the program spawns itself to load it in a
// clean process, and the parent then times Sync on the same store. Both halves work under one
// temporary directory that main creates first and removes last, and a failed setup step ends the
// process.
extern char** environ;

namespace {

constexpr int kStreamingInstances = 8;

// Start of the event in flight on this thread. StreamRun sets it right before calling the recorder
// and Timing::Emit reads it, so the figure holds only while the recorder forwards on the calling
// thread.
thread_local Clock::time_point t_emit;

// Between the recorder and the bus: notes how long the event took since the
// emitting thread called the recorder (the recorder is synchronous).
class Timing : public core::Emitter {
 public:
  explicit Timing(std::shared_ptr<core::Emitter> bus) : bus_(std::move(bus)) {}
  void Emit(core::Event ev) override {
    // The clock is read before the event is handed on, so the cost of the bus itself stays out of
    // the figure.
    last_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t_emit).count();
    bus_->Emit(std::move(ev));
  }
  // Result slot for the thread that emitted: StreamRun reads it as soon as the recorder returns.
  // Being per thread, it needs no lock although all streaming threads share one Timing object.
  static thread_local int64_t last_ns;

 private:
  std::shared_ptr<core::Emitter> bus_;
};
thread_local int64_t Timing::last_ns = 0;

// One emitted event. The writes flag is what the script in StreamRun expects of the event, not
// something observed in the store; it decides which latency group the sample joins.
struct Sample {
  int64_t ns;
  bool writes;
};

std::shared_ptr<harness::persist::Engine> OpenStore(const std::string& dsn) {
  auto e = harness::persist::Open("", dsn);
  if (!e) {
    std::fprintf(stderr, "open store: %s\n", e.error().message().c_str());
    std::exit(1);
  }
  return *e;
}

std::shared_ptr<harness::history::Service> NewService(const std::shared_ptr<harness::persist::Engine>& engine) {
  auto s = harness::history::New(engine->History(), engine->SessionCategories());
  if (!s) std::exit(1);
  return *s;
}

std::shared_ptr<core::Session> NewSession(const std::string& id) {
  auto s = std::make_shared<core::Session>();
  s->ID = id;
  s->Role = core::kRoleMain;
  s->Title = "bench " + id;
  s->Create();
  s->Model = "gpt-bench";
  s->Workspace = "/tmp/ws";
  s->CreatedAt = kit::Now();
  s->UpdatedAt = s->CreatedAt;
  return s;
}

// Takes nanoseconds and returns microseconds. It picks the element at index p * size, so 200
// samples at p = 0.99 give index 198. nth_element does only the partial ordering needed, which
// leaves v rearranged: pass a copy if the order matters. An empty vector gives 0.
double Pct(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  // The clamp keeps the index valid when p is 1.0, where p * size would be one past the end.
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return static_cast<double>(v[i]) / 1000.0;
}

// Takes its own copy because Pct reorders the values. An empty group prints no line at all.
void PrintLatency(const char* what, std::vector<int64_t> v) {
  if (v.empty()) return;
  int64_t max = *std::max_element(v.begin(), v.end());
  double p50 = Pct(v, 0.50);
  double p99 = Pct(v, 0.99);
  std::printf("  %-28s n=%-7zu p50=%9.1f us  p99=%9.1f us  max=%9.1f us\n", what, v.size(), p50, p99,
              static_cast<double>(max) / 1000.0);
}

// One instance's run as the turn loop emits it.
void StreamRun(harness::history::Recorder& rec, const std::string& id, int steps, const std::string& request,
               std::vector<Sample>& out) {
  // Taking the event by value lets callers pass the same object again, as they keep their copy.
  // That copy is made before t_emit is set, so copying a large request or message is not timed;
  // the recorder's work up to the forward is.
  auto emit = [&](core::Event ev, bool writes) {
    ev.InstanceID = id;
    t_emit = Clock::now();
    rec.Emit(std::move(ev));
    out.push_back({Timing::last_ns, writes});
  };
  auto event = [](const char* type) {
    core::Event ev;
    ev.Type = type;
    return ev;
  };
  core::Event running = event(core::kEventInstanceStatus);
  running.Status = core::kStatusRunning;
  // Each step below emits 157 events, 6 of them marked as writing, and the run adds this one and
  // the completion. With 50 steps, one instance gives 7852 events with 302 writes, and eight
  // instances give 62816 and 2416.
  emit(running, true);
  for (int step = 1; step <= steps; ++step) {
    core::Event prep = event(core::kEventLoopPrepare);
    prep.Text = "等待模型响应";
    emit(prep, true);
    emit(event(core::kEventGenerating), false);
    for (int i = 0; i < 20; ++i) {
      core::Event d = event(core::kEventThinkingDelta);
      d.Text = "thinking ";
      emit(d, false);
    }
    emit(event(core::kEventThinkingDone), false);
    for (int i = 0; i < 100; ++i) {
      core::Event d = event(core::kEventMessageDelta);
      d.Text = "token ";
      emit(d, false);
    }
    // The instance id and step make the call id unique across the parallel runs. The pending
    // chunks, the assistant message, the completed tool and the tool message of this step all
    // carry it, which ties them to one call.
    std::string call_id = fmt::format("call_{}_{}", id, step);
    core::ToolCall call{.ID = call_id, .CallID = call_id, .Name = "Write", .Arguments = R"({"path":"a.txt"})"};
    for (int i = 0; i < 30; ++i) {
      core::Event p = event(core::kEventToolPending);
      p.ToolCall = call;
      // Only the first of the 30 identical chunks counts as a write; the other 29 go to the group
      // without writes.
      emit(p, i == 0);  // the same text after the first chunk
    }
    core::Event asked = event(core::kEventMessage);
    asked.Message = core::Message{.ID = core::NewID(), .Role = "assistant", .Content = std::string(600, 'x'),
                                  .ReasoningContent = "", .Images = {}, .ToolCall = call, .ToolResult = {},
                                  .Time = kit::Now()};
    emit(asked, true);
    core::Event st = event(core::kEventLoopStep);
    st.Step = step;
    st.Model = "gpt-bench";
    st.DurationMs = 1200;
    st.StopReason = "tool_calls";
    st.RequestJSON = request;
    st.Usage = core::Usage{.InputTokens = 5000, .OutputTokens = 300, .TotalTokens = 5300, .CachedTokens = 4000};
    emit(st, true);
    core::FunctionOutput result{.CallID = call_id, .Name = "Write", .Output = "wrote a.txt", .IsError = false};
    core::Event done = event(core::kEventToolCompleted);
    done.ToolCall = call;
    done.ToolResult = result;
    done.DurationMs = 3;
    emit(done, true);
    core::Event tool_msg = event(core::kEventMessage);
    tool_msg.Message = core::Message{.ID = core::NewID(), .Role = "tool", .Content = "", .ReasoningContent = "",
                                     .Images = {}, .ToolCall = call, .ToolResult = result, .Time = kit::Now()};
    emit(tool_msg, true);
  }
  core::Event finished = event(core::kEventInstanceCompleted);
  finished.Status = core::kStatusCompleted;
  emit(finished, true);
}

void RecorderFigures(const fs::path& dir, int steps) {
  std::string dsn = (dir / "stream" / "agent.db").string();
  auto engine = OpenStore(dsn);
  auto svc = NewService(engine);
  auto bus = harness::eventbus::Bus::New();
  auto [queue, unsubscribe] = bus->Subscribe();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> received{0};
  // The reader keeps the subscription drained while the recorder runs. It polls and yields instead
  // of blocking so that it can notice stop, which costs a busy thread during the measurement.
  std::thread reader([&, q = queue] {
    while (!stop.load()) {
      if (q->TryReceive()) {
        received.fetch_add(1);
      } else {
        std::this_thread::yield();
      }
    }
  });
  // Timing sits between recorder and bus, so the recorder's output passes through it on its way to
  // the subscribers.
  auto rec = harness::history::NewRecorder(svc, std::make_shared<Timing>(bus));
  if (!rec) std::exit(1);

  // A request snapshot of moderate size, as a step of a short conversation.
  std::string request = R"({"model":"gpt-bench","messages":[)";
  // The comma goes before every element but the first, which keeps the array valid JSON; doubled
  // braces are literal braces in the format string.
  for (int i = 0; i < 40; ++i) request += fmt::format(R"({}{{"role":"user","content":"{}"}})", i ? "," : "",
                                                      std::string(200, 'm'));
  request += "]}";

  std::vector<std::string> ids;
  for (int i = 0; i < kStreamingInstances; ++i) {
    ids.push_back(core::NewID());
    auto s = NewSession(ids.back());
    s->Messages.push_back(core::Message{.ID = core::NewID(), .Role = "user", .Content = "go", .ReasoningContent = "",
                                        .Images = {}, .ToolCall = {}, .ToolResult = {}, .Time = kit::Now()});
    // Each session is stored with its opening user message before any thread starts, so this setup
    // is in neither the latencies nor the events per second.
    if (!svc->Sync(s)) std::exit(1);
  }

  // One vector per thread, all created up front: each thread appends to its own and the outer
  // vector never grows, so no lock is needed. They are read after the joins.
  std::vector<std::vector<Sample>> samples(kStreamingInstances);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreamingInstances; ++i) {
    threads.emplace_back([&, i] { StreamRun(**rec, ids[i], steps, request, samples[i]); });
  }
  for (auto& t : threads) t.join();
  // Taken before the reader is stopped, so its shutdown does not lower the event rate. Starting
  // the streaming threads is included.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // The emitting threads are joined by now. The reader leaves its loop once it sees stop, without
  // first emptying the queue, so received is a count of what it took up to then.
  stop.store(true);
  reader.join();
  unsubscribe();

  std::vector<int64_t> all, quiet, writing;
  for (const auto& v : samples) {
    for (const auto& s : v) {
      all.push_back(s.ns);
      (s.writes ? writing : quiet).push_back(s.ns);
    }
  }
  std::printf("recorder: %d instances x %d steps, %zu events (%zu that write), %.2f s\n", kStreamingInstances, steps,
              all.size(), writing.size(), secs);
  std::printf("  events/s: %.0f   writing events/s: %.0f   received by the bus reader: %lld\n",
              static_cast<double>(all.size()) / secs, static_cast<double>(writing.size()) / secs,
              static_cast<long long>(received.load()));
  PrintLatency("emit->bus, all events", all);
  PrintLatency("emit->bus, no write", quiet);
  PrintLatency("emit->bus, with a write", writing);
  (void)engine->Close();
}

// Writes through the repository directly, without the service or recorder, so filling does not
// depend on the code being measured. Each instance gets its session row first and then all its
// records in one InsertRecords call.
void FillStore(const std::string& dsn, int instances, int records) {
  auto engine = OpenStore(dsn);
  auto repo = engine->History();
  kit::Context ctx = kit::Context::Background();
  std::string request = R"({"model":"gpt-bench","input":")" + std::string(1000, 'r') + R"("})";
  kit::Time base = kit::Now();
  for (int i = 0; i < instances; ++i) {
    std::string id = core::NewID();
    harness::persist::HistorySession row;
    row.instance_id = id;
    row.title = "instance " + std::to_string(i);
    row.status = core::kStatusCompleted;
    row.model = "gpt-bench";
    row.workspace = "/tmp/ws";
    row.agent_role = core::kRoleMain;
    row.todos_json = R"([{"id":"t1","content":"one","status":"completed"}])";
    row.pending_json = "[]";
    row.partial_outputs_json = "[]";
    row.model_messages_json = "[]";
    row.created_at = base;
    // Instances are one second apart in updated_at, which gives each row a distinct position when
    // ordered by that time.
    row.updated_at = base.Add(std::chrono::seconds(i));
    if (!repo->UpsertSession(ctx, row)) std::exit(1);
    std::vector<harness::persist::HistoryRecord> recs;
    recs.reserve(records);
    for (int n = 0; n < records; ++n) {
      // Four records make one step: n = 0 to 3 belong to step 1, n = 4 to 7 to step 2, and 300
      // records give 75 steps. The switch below writes them as assistant message, step, tool and
      // tool message.
      int step = n / 4 + 1;
      std::string call = fmt::format("call_{}", step);
      harness::persist::HistoryRecord r;
      r.instance_id = id;
      // Times rise by 7 ms per record, so time order matches insertion order; record 299 lies 2093
      // ms after base.
      r.created_at = base.Add(std::chrono::milliseconds(n * 7));
      switch (n % 4) {
        case 0:
          r.id = core::NewID();
          r.kind = "message";
          r.role = "assistant";
          r.content = std::string(300, 'a');
          r.tool_name = "Read";
          r.tool_call_id = call;
          r.arguments = R"({"path":"notes.md"})";
          break;
        case 1:
          // The step id includes the instance id, while the tool id below is built from the step
          // number alone and so repeats from one instance to the next.
          r.id = fmt::format("step:{}:{}", id, step);
          r.kind = "step";
          r.model = "gpt-bench";
          r.step = step;
          r.input_tokens = 5000;
          r.output_tokens = 200;
          r.request_json = request;
          break;
        case 2:
          r.id = "tool:" + call;
          r.kind = "tool";
          r.tool_name = "Read";
          r.tool_call_id = call;
          r.output = std::string(500, 'o');
          break;
        default:
          r.id = core::NewID();
          r.kind = "message";
          r.role = "tool";
          r.tool_name = "Read";
          r.tool_call_id = call;
          r.output = std::string(500, 'o');
          break;
      }
      recs.push_back(std::move(r));
    }
    if (!repo->InsertRecords(ctx, recs)) std::exit(1);
  }
  (void)engine->Close();
}

// Reads one line of the Linux process status, whose memory values are in KiB. The key must include
// the colon, as in "VmRSS:", because the number is parsed right after it; strtol skips the blanks
// and stops at the unit. Gives -1 if no line starts with the key.
long StatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// The child: opens the store and loads everything, as a server start does,
// then uses conversations as readers do: one at a time (as opening an
// instance), then every one of them.
int LoadAllChild(const std::string& dsn) {
  // Must come before the store is opened, as it is the baseline for the later memory figures.
  long rss_before = StatusKB("VmRSS:");
  auto start = Clock::now();
  auto engine = OpenStore(dsn);
  auto svc = NewService(engine);
  auto opened = Clock::now();
  auto all = svc->LoadAll();
  auto loaded = Clock::now();
  if (!all) {
    std::fprintf(stderr, "load all: %s\n", all.error().message().c_str());
    return 1;
  }
  std::printf("  open %.3f s, LoadAll %.3f s: %zu instances\n", std::chrono::duration<double>(opened - start).count(),
              std::chrono::duration<double>(loaded - opened).count(), all->size());
  std::printf("  RSS before open %ld KiB, after LoadAll %ld KiB, max RSS so far %ld KiB\n", rss_before,
              StatusKB("VmRSS:"), StatusKB("VmHWM:"));
  std::fflush(stdout);
  // The first use of one conversation, as opening an instance does.
  std::vector<int64_t> one;
  size_t messages = 0;
  // At most 50 conversations are timed singly, fewer if the store holds fewer. The loop after it
  // starts at this index, so none is counted as a first use twice.
  size_t first_uses = std::min<size_t>(50, all->size());
  for (size_t i = 0; i < first_uses; ++i) {
    auto t0 = Clock::now();
    // The session is its own lock, held while Messages is read. The timer starts before it, so
    // waiting for the lock counts as part of the first use.
    std::lock_guard lk(*(*all)[i]);
    messages += (*all)[i]->Messages.size();
    one.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
  if (!one.empty()) {
    std::vector<int64_t> sorted = one;
    // Pct already gives microseconds, hence the division by 1000 for milliseconds; the maximum is
    // still in nanoseconds and is divided by 1e6.
    std::printf("  first use of one conversation: p50 %.2f ms, max %.2f ms (over %zu)\n", Pct(sorted, 0.5) / 1000.0,
                static_cast<double>(*std::max_element(one.begin(), one.end())) / 1e6, one.size());
  }
  auto every = Clock::now();
  for (size_t i = first_uses; i < all->size(); ++i) {
    std::lock_guard lk(*(*all)[i]);
    messages += (*all)[i]->Messages.size();
  }
  std::printf("  first use of every other conversation: %.3f s; %zu messages in memory, RSS %ld KiB, max RSS %ld KiB\n",
              std::chrono::duration<double>(Clock::now() - every).count(), messages, StatusKB("VmRSS:"),
              StatusKB("VmHWM:"));
  // Of which: the one listing of every row with its counts.
  auto list_start = Clock::now();
  // A separate call made after the loading, timed on its own to compare with the LoadAll figure
  // above; it is not cut out of that measurement.
  auto rows = engine->History()->ListAllSessions(kit::Context::Background());
  if (!rows) return 1;
  std::printf("  ListAllSessions (rows with their counts): %.3f s\n",
              std::chrono::duration<double>(Clock::now() - list_start).count());
  return 0;
}

// The store is filled here but loaded in a child, so memory used for filling does not show up in
// the child's figures.
void LoadAllFigures(const fs::path& dir, int instances, int records) {
  std::string dsn = (dir / "load" / "agent.db").string();
  auto fill_start = Clock::now();
  FillStore(dsn, instances, records);
  std::printf("start-up: %d instances x %d records (filled in %.1f s, agent.db %.0f MiB)\n", instances, records,
              std::chrono::duration<double>(Clock::now() - fill_start).count(),
              static_cast<double>(fs::file_size(dsn)) / (1024.0 * 1024.0));
  // The child writes to the same stdout. Flushing first keeps this line ahead of the child's
  // output when stdout is a file or pipe and therefore buffered.
  std::fflush(stdout);
  // The link resolves to the running executable, so the spawn works whatever the current directory
  // or argv[0] is.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // Holds pointers into self and dsn, so both strings must stay alive and unchanged until the
  // spawn. The closing nullptr ends the list, as exec requires.
  std::vector<char*> argv = {self.data(), const_cast<char*>("--loadall"), dsn.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) std::exit(1);
  int status = 0;
  struct rusage ru {};
  // wait4 reports the usage of this one child, and Linux gives ru_maxrss in KiB. It also holds the
  // parent back until the child has finished, so the Sync timing below does not compete with it.
  wait4(pid, &status, 0, &ru);
  std::printf("  child max RSS (wait4): %ld KiB, exit %d\n", ru.ru_maxrss, WEXITSTATUS(status));

  // Sync of a long instance that is stored already: every record is kept.
  auto engine = OpenStore(dsn);
  auto svc = NewService(engine);
  auto s = NewSession(core::NewID());
  for (int i = 0; i < records; ++i) {
    s->Messages.push_back(core::Message{.ID = core::NewID(), .Role = "user", .Content = std::string(300, 'u'),
                                        .ReasoningContent = "", .Images = {}, .ToolCall = {}, .ToolResult = {},
                                        .Time = kit::Now()});
  }
  auto first = Clock::now();
  // The first Sync has to store every message; the second passes the same unchanged session, so it
  // shows the cost of finding nothing new.
  if (!svc->Sync(s)) std::exit(1);
  auto second = Clock::now();
  if (!svc->Sync(s)) std::exit(1);
  auto end = Clock::now();
  std::printf("sync of a %d-message instance: first %.1f ms, again (nothing new) %.1f ms\n", records,
              std::chrono::duration<double, std::milli>(second - first).count(),
              std::chrono::duration<double, std::milli>(end - second).count());
  (void)engine->Close();
}

}  // namespace

int main(int argc, char** argv) {
  // The flag forms are matched by exact argument count before anything is read as a number.
  // Otherwise arguments are positional with defaults: "20 100" means 20 steps, 100 instances and
  // the default 300 records.
  if (argc == 3 && std::string(argv[1]) == "--loadall") return LoadAllChild(argv[2]);
  if (argc == 5 && std::string(argv[1]) == "--fill") {
    FillStore(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    return 0;
  }
  int steps = argc > 1 ? std::atoi(argv[1]) : 50;
  int instances = argc > 2 ? std::atoi(argv[2]) : 2000;
  int records = argc > 3 ? std::atoi(argv[3]) : 300;
  // The process id keeps simultaneous runs apart. The directory is cleared first because an
  // earlier process with the same id may have left one behind.
  fs::path dir = fs::temp_directory_path() / fmt::format("history_bench_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  RecorderFigures(dir, steps);
  LoadAllFigures(dir, instances, records);
  fs::remove_all(dir);
  return 0;
}
