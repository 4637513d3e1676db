/*
 * Runs JSON-RPC calls over a transport and matches answers to callers by id. Request puts a
 * Pending entry into pending_, sends, and waits on cv_; the transport's receiver passes each text
 * through receive and dispatch, which fill the entry, and failAll fills those left when the
 * transport ends. Initialize, ListTools and CallTool build on Request and check what it returns.
 * Start comes first, then Initialize. mu_ is let go before a Send, since a transport may deliver
 * the answer from inside it.
 */
#include "internal/mcpclient/client.h"

#include <charconv>
#include <chrono>
#include <set>

#include "kit/log.h"
#include "kit/secretregistry.h"

namespace internal::mcpclient {

const kit::Error ErrInitializeRejected("initialize rejected by http status");
const kit::Error ErrClosed("mcp transport closed");
const kit::Error ErrMessageTooLarge("mcp message too large");

namespace {

// The revisions whose messages of this client's subset read the same.
constexpr std::string_view kClientAcceptedVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// Bounds of one listing: pages, and the wait for a pong or cancel to leave.
constexpr int kClientMaxPages = 1000;
constexpr auto kClientNoticeTimeout = std::chrono::seconds(5);

// Takes an error of whatever shape: a missing or mistyped member falls back to its default, so an
// error that is a bare string reads "mcp error 0: unknown error".
kit::Error RPCError(const kit::JSON& err) {
  std::string message = "unknown error";
  if (auto it = err.find("message"); it != err.end() && it->is_string()) message = it->get<std::string>();
  int64_t code = 0;
  if (auto it = err.find("code"); it != err.end() && it->is_number_integer()) code = it->get<int64_t>();
  return kit::Errorf("mcp error {}: {}", code, message);
}

std::string DumpMessage(const kit::OrderedJSON& msg) { return kit::Dump(msg, {.escape_html = false}); }

// What the top level of an object text says about itself: its integer "id"
// and whether it names a "method". Read by one flat pass that builds
// nothing, for a message the parser refused (too deep, or broken further
// in), so that the call it answers can fail instead of waiting.
struct MessageHead {
  // Stays empty for an id that is a string, a fraction or too large for int64_t, none of which
  // this client sends.
  std::optional<int64_t> id;
  bool has_method = false;
};

// Works on broken text too: for {"id":7,"result":[[[ cut off there, it returns id 7. What was
// found up to the break is kept.
MessageHead ScanMessageHead(std::string_view t) {
  MessageHead head;
  auto skip_space = [&](size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
  };
  size_t i = skip_space(0);
  if (i >= t.size() || t[i] != '{') return head;
  int depth = 0;
  // True after the opening brace or a comma at depth 1, until the next string. In {"x":"id"} the
  // key "x" uses it up, so the value "id" is not taken for a key.
  bool want_key = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      size_t end = i + 1;
      while (end < t.size() && t[end] != '"') end += t[end] == '\\' ? 2 : 1;
      // A backslash skips two characters, so an escaped quote does not end the string and end may
      // land past the text.
      if (end >= t.size()) return head;
      std::string_view str = t.substr(i + 1, end - i - 1);
      i = end;
      if (depth != 1 || !want_key) continue;
      want_key = false;
      size_t v = skip_space(i + 1);
      if (v >= t.size() || t[v] != ':') continue;
      v = skip_space(v + 1);
      if (str == "method") head.has_method = true;
      if (str != "id") continue;
      int64_t n = 0;
      auto [ptr, ec] = std::from_chars(t.data() + v, t.data() + t.size(), n);
      if (ec != std::errc()) continue;
      // The number must be the whole value: for 7.5 from_chars stops at the point, and no id is
      // taken.
      size_t after = skip_space(static_cast<size_t>(ptr - t.data()));
      if (after < t.size() && (t[after] == ',' || t[after] == '}')) head.id = n;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        if (++depth == 1) want_key = true;
        break;
      case '}':
      case ']':
        // Back at depth 0 the top-level object is over; what follows it is not read.
        if (--depth <= 0) return head;
        break;
      case ',':
        if (depth == 1) want_key = true;
        break;
      default:
        break;
    }
  }
  return head;
}

}  // namespace

Client::Client(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

// transport_ is declared before mu_ and pending_ and so is destroyed after them, while its
// callbacks use both. Closing it in the body comes before any member goes.
Client::~Client() { (void)Close(); }

kit::Status Client::Start(const kit::Context& ctx) {
  return transport_->Start(
      ctx, [this](std::string_view text) { return receive(text); },
      [this](const kit::Error& why) { failAll(why); });
}

std::string Client::protocol_version() const {
  kit::MutexLock lock(mu_);
  return protocol_version_;
}

bool Client::Ended() const {
  kit::MutexLock lock(mu_);
  return closed_.has_value();
}

kit::Result<kit::JSON> Client::Request(const kit::Context& ctx, std::string_view method, kit::OrderedJSON params) {
  auto pending = std::make_shared<Pending>();
  int64_t id = 0;
  {
    kit::MutexLock lock(mu_);
    // Checked under the same lock that adds the entry: failAll either sees the entry or has set
    // closed_ by now, so no call is left waiting on an ended transport.
    if (closed_) return kit::Fail(*closed_);
    id = next_id_++;
    pending_[id] = pending;
  }
  kit::OrderedJSON msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = std::move(params);
  // Removes the entry whatever the outcome. An answer that is already there wins over a failed
  // send or an ended context.
  auto take = [&]() -> std::optional<kit::Result<kit::JSON>> {
    kit::MutexLock lock(mu_);
    pending_.erase(id);
    if (pending->done) return std::move(pending->result);
    return std::nullopt;
  };
  auto cancel = [&] {
    kit::OrderedJSON note = {{"jsonrpc", "2.0"},
                             {"method", "notifications/cancelled"},
                             {"params", {{"requestId", id}, {"reason", "cancelled"}}}};
    // Has a context of its own, because the caller's has ended by now and would stop the notice
    // too.
    auto [nctx, stop] = kit::WithTimeout(kit::Context::Background(), kClientNoticeTimeout);
    (void)transport_->Send(nctx, DumpMessage(note), std::nullopt);
    stop();
  };

  if (auto st = transport_->Send(ctx, DumpMessage(msg), id); !st) {
    if (auto got = take()) return std::move(*got);
    // A send that the caller's context ended fails as a wait for the answer
    // does, whichever transport carried it.
    if (ctx && ctx.Done()) {
      cancel();
      return kit::Fail(ctx.Err().value_or(kit::ErrCanceled));
    }
    return kit::Fail(st.error());
  }
  kit::Context::Registration reg;
  if (ctx) {
    // The flag is set first and the signal given under mu_. A waiter that saw the flag unset is
    // then already inside Wait, so the wake-up is not lost.
    reg = ctx.OnDone([this, pending] {
      pending->abandoned = true;
      kit::MutexLock lock(mu_);
      cv_.SignalAll();
    });
  }
  {
    kit::MutexLock lock(mu_);
    while (!pending->done && !pending->abandoned.load()) cv_.Wait(mu_);
  }
  // Dropped outside mu_, which the callback takes itself.
  reg = kit::Context::Registration();
  if (auto got = take()) return std::move(*got);
  cancel();
  return kit::Fail(ctx.Err().value_or(kit::ErrCanceled));
}

// Returns the id of the answer in the text, even when nobody waits for it any more, so that a
// transport can tell its stream has brought it. For a batch that answers 3 and then 4 it returns
// 4.
std::optional<int64_t> Client::receive(std::string_view text) {
  auto parsed = kit::ParseJSON(text);
  // A server may echo what it was given (its environment, its headers):
  // the process's secrets are masked in every message it sends.
  if (parsed) kit::Secrets().MaskStrings(*parsed);
  if (!parsed) {
    // An answer the parser refuses still names the call it ends; a request
    // of the server that cannot be read is skipped, as its id is the
    // server's own.
    MessageHead head = ScanMessageHead(text);
    if (!head.id || head.has_method) {
      kit::Log("mcp: skip message that is not json: {}", parsed.error());
      kit::MutexLock lock(mu_);
      ++unread_;
      return std::nullopt;
    }
    kit::Log("mcp: answer to request {} is not json: {}", *head.id, parsed.error());
    kit::MutexLock lock(mu_);
    spoke_ = true;
    auto it = pending_.find(*head.id);
    if (it == pending_.end()) return head.id;
    it->second->result = kit::Fail(kit::Wrap(parsed.error(), "mcp answer to request {}", *head.id));
    it->second->done = true;
    cv_.SignalAll();
    return head.id;
  }
  if (!parsed->is_array()) return dispatch(*parsed);
  std::optional<int64_t> answered;
  for (const auto& msg : *parsed) {
    if (auto id = dispatch(msg)) answered = id;
  }
  return answered;
}

std::optional<int64_t> Client::dispatch(const kit::JSON& msg) {
  auto method = msg.is_object() ? msg.find("method") : msg.end();
  auto id = msg.is_object() ? msg.find("id") : msg.end();
  {
    kit::MutexLock lock(mu_);
    // One of the three members is enough to count as JSON-RPC. A log line such as {"level":"info"}
    // only raises unread_, which Initialize reports when its deadline runs out.
    if (msg.is_object() && (msg.contains("jsonrpc") || method != msg.end() || id != msg.end())) {
      spoke_ = true;
    } else {
      ++unread_;
    }
  }
  if (!msg.is_object()) return std::nullopt;
  // A null id counts as none: an error answer that carries one belongs to no call and is dropped.
  bool has_id = id != msg.end() && !id->is_null();
  if (method != msg.end()) {
    // A request of the server wants an answer; a notification wants none.
    if (has_id) answerServer(*id, method->is_string() && method->get_ref<const std::string&>() == "ping");
    return std::nullopt;
  }
  if (!has_id || !id->is_number_integer()) return std::nullopt;
  int64_t n = id->get<int64_t>();
  kit::MutexLock lock(mu_);
  auto it = pending_.find(n);
  if (it == pending_.end()) return n;  // an answer nobody waits for any more
  Pending& p = *it->second;
  // An error that is null does not count, so a server that sends both members with a null error
  // still succeeds. With a real error the result is ignored.
  if (auto err = msg.find("error"); err != msg.end() && !err->is_null()) {
    p.result = kit::Fail(RPCError(*err));
  } else if (auto res = msg.find("result"); res != msg.end()) {
    p.result = std::move(*res);
  } else {
    p.result = kit::Fail("mcp answer has neither result nor error");
  }
  p.done = true;
  // All callers share cv_, so all are woken and each looks at its own entry.
  cv_.SignalAll();
  return n;
}

// The id goes back as it came, strings included. This runs on the thread that delivered the
// message, so the timeout bounds how long a server that does not read can hold that thread up.
void Client::answerServer(const kit::JSON& id, bool ping) {
  kit::OrderedJSON answer = {{"jsonrpc", "2.0"}, {"id", kit::OrderedJSON(id)}};
  if (ping) {
    answer["result"] = kit::OrderedJSON::object();
  } else {
    answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  auto [ctx, stop] = kit::WithTimeout(kit::Context::Background(), kClientNoticeTimeout);
  if (auto st = transport_->Send(ctx, DumpMessage(answer), std::nullopt); !st) {
    kit::Log("mcp: answer server request: {}", st.error());
  }
  stop();
}

void Client::failAll(const kit::Error& why) {
  kit::MutexLock lock(mu_);
  // The first reason stays: when the peer went away earlier, a later Close does not replace it
  // with ErrClosed. Entries are filled but not erased, as each caller removes its own in take.
  if (!closed_) closed_ = why;
  for (auto& [id, p] : pending_) {
    if (p->done) continue;
    p->result = kit::Fail(why);
    p->done = true;
  }
  cv_.SignalAll();
}

kit::Status Client::Initialize(const kit::Context& ctx, std::string_view client_name,
                               std::string_view client_version) {
  kit::OrderedJSON params = {{"protocolVersion", kProtocolVersion},
                             {"capabilities", kit::OrderedJSON::object()},
                             {"clientInfo", {{"name", client_name}, {"version", client_version}}}};
  auto res = Request(ctx, "initialize", std::move(params));
  if (!res) {
    // A peer that printed only other lines for the whole deadline (a
    // program that is no MCP server, or one that floods its output) is
    // named as such rather than as a plain wait that ran out.
    if (kit::Is(res.error(), kit::ErrDeadlineExceeded)) {
      // Adds the lines the transport dropped to the texts the client could not use: 3 and 2 read
      // as "5 lines were". One JSON-RPC message is enough to leave the plain deadline error in
      // place.
      uint64_t other = transport_->SkippedLines();
      bool spoke = false;
      {
        kit::MutexLock lock(mu_);
        spoke = spoke_;
        other += unread_;
      }
      if (!spoke && other > 0) {
        return kit::Fail(kit::Error(
            fmt::format("the server printed no JSON-RPC message within the initialize deadline ({} {} not JSON-RPC): {}",
                        other, other == 1 ? "line was" : "lines were", res.error().message()),
            {res.error()}));
      }
    }
    return kit::Fail(res.error());
  }
  // Stays empty when the answer names no version; that matches no accepted one, so the exchange
  // fails below.
  std::string version;
  if (res->is_object()) {
    if (auto it = res->find("protocolVersion"); it != res->end() && it->is_string()) version = it->get<std::string>();
  }
  bool known = false;
  for (auto v : kClientAcceptedVersions) known = known || v == version;
  if (!known) return kit::Failf("unsupported protocol version {}", kit::Dump(kit::JSON(version)));
  {
    kit::MutexLock lock(mu_);
    protocol_version_ = version;
  }
  // The transport learns the version before the notification goes out, and gets Ready only once
  // that was sent.
  transport_->Initialized(version);
  kit::OrderedJSON note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  auto st = transport_->Send(ctx, DumpMessage(note), std::nullopt);
  if (!st && ctx && ctx.Done()) return kit::Fail(ctx.Err().value_or(kit::ErrCanceled));
  if (st) transport_->Ready();
  return st;
}

// Follows nextCursor until it is missing, empty or no string. A failure on any page drops the
// tools gathered so far, so a caller never takes part of a list for the whole.
kit::Result<std::vector<Tool>> Client::ListTools(const kit::Context& ctx) {
  std::vector<Tool> tools;
  std::set<std::string> cursors;
  std::string cursor;
  for (int page = 0;; ++page) {
    if (page == kClientMaxPages) return kit::Failf("tools/list gave more than {} pages", kClientMaxPages);
    kit::OrderedJSON params = kit::OrderedJSON::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto res = Request(ctx, "tools/list", std::move(params));
    if (!res) return kit::Fail(res.error());
    if (!res->is_object()) return kit::Fail("tools/list result is not an object");
    if (auto list = res->find("tools"); list != res->end() && list->is_array()) {
      for (auto& t : *list) {
        if (!t.is_object()) continue;
        auto name = t.find("name");
        if (name == t.end() || !name->is_string()) return kit::Fail("tools/list gave a tool without a name");
        Tool tool{.name = name->get<std::string>()};
        if (auto d = t.find("description"); d != t.end() && d->is_string()) tool.description = d->get<std::string>();
        if (auto s = t.find("inputSchema"); s != t.end() && s->is_object()) tool.input_schema = std::move(*s);
        tools.push_back(std::move(tool));
      }
    }
    auto next = res->find("nextCursor");
    if (next == res->end() || !next->is_string() || next->get_ref<const std::string&>().empty()) break;
    cursor = next->get<std::string>();
    // Catches a server that goes in circles: with cursors A, B, A the third is refused before it
    // is asked for again.
    if (!cursors.insert(cursor).second) return kit::Failf("tools/list repeated cursor {}", cursor);
  }
  return tools;
}

// A tool's own failure is a successful Result with is_error set; kit::Fail stands for a call that
// brought no usable answer. Missing content leaves an empty array.
kit::Result<CallResult> Client::CallTool(const kit::Context& ctx, std::string_view name, const kit::JSON* arguments) {
  kit::OrderedJSON params = {{"name", name}};
  if (arguments) params["arguments"] = kit::OrderedJSON(*arguments);
  auto res = Request(ctx, "tools/call", std::move(params));
  if (!res) return kit::Fail(res.error());
  if (!res->is_object()) return kit::Fail("tools/call result is not an object");
  CallResult out;
  if (auto c = res->find("content"); c != res->end() && c->is_array()) out.content = std::move(*c);
  if (auto e = res->find("isError"); e != res->end() && e->is_boolean()) out.is_error = e->get<bool>();
  return out;
}

kit::Status Client::Close() {
  {
    kit::MutexLock lock(mu_);
    // Kept apart from closed_, since a transport that ended by itself must still be closed. A
    // second call returns at once, even while the first is still at work.
    if (close_called_) return {};
    close_called_ = true;
  }
  // Called without mu_, which receive and failAll take when the transport calls them.
  auto st = transport_->Close();
  failAll(ErrClosed);
  return st;
}

std::string RedactURL(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

}  // namespace internal::mcpclient
