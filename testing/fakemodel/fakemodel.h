// A fake OpenAI-compatible model endpoint for tests: an HTTP/1.1 server on
// 127.0.0.1 that answers each request with the next scripted Reply (streamed
// piece by piece, with delays, gates and cut or held-open endings) and
// records every request it receives. All methods are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/error.h"
#include "testing/httptest/listener.h"

namespace testing::fakemodel {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query, as sent
  Headers headers;
  std::string body;
  std::chrono::steady_clock::time_point received;

  // The first value of the header (name without case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  nlohmann::json Json() const;
};

// A latch the test opens to let a held reply go on.
class Gate {
 public:
  void Open();
  bool IsOpen() const;
  // True once open; false when the time passed first.
  bool WaitOpen(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

// One piece of a reply body, sent as one HTTP chunk.
struct Piece {
  std::string bytes;
  std::chrono::milliseconds delay{0};  // waited before the piece goes out
  std::shared_ptr<Gate> gate;          // when set, waited for before the piece
  // When set, makes the bytes at the moment the piece goes out (after the
  // gate and the delay), in place of bytes.
  std::function<std::string()> make;
  // How many times the bytes go out, each time as one chunk, until the
  // client leaves: a long answer is streamed without being held whole.
  uint64_t repeat = 1;
};

enum class Ending {
  kFinish,  // the body ends properly
  kCut,     // the connection closes in the middle of the body
  kHold,    // the body stays open until the client leaves or the server stops
};

struct Reply {
  int status = 200;
  Headers headers;
  std::chrono::milliseconds head_delay{0};  // waited before the status line
  std::vector<Piece> pieces;
  Ending ending = Ending::kFinish;

  // A plain answer of that status and body.
  static Reply Status(int status, std::string body, Headers headers = {});
  // An event stream of these SSE frames (see SseData and SseEvent).
  static Reply Stream(std::vector<std::string> frames);

  Reply& Add(std::string frame, std::chrono::milliseconds delay = {});
  Reply& AddGated(std::shared_ptr<Gate> gate, std::string frame);
  Reply& AddMade(std::function<std::string()> make, std::chrono::milliseconds delay = {});
  // The frame sent times times over (kEndless: until the client leaves).
  Reply& AddRepeated(std::string frame, uint64_t times);
  Reply& WithHeader(std::string name, std::string value);
  Reply& HeadDelay(std::chrono::milliseconds d);
  Reply& End(Ending e);
};

// A repeat count that never runs out.
inline constexpr uint64_t kEndless = UINT64_MAX;

// SSE frames.
std::string SseData(std::string_view data);                           // "data: X\n\n"
std::string SseEvent(std::string_view event, std::string_view data);  // "event: E\ndata: X\n\n"
std::string SseDone();                                                 // "data: [DONE]\n\n"

// A call the model asks for.
struct Call {
  std::string call_id;
  std::string name;
  std::string arguments;
};

struct Tokens {
  int64_t input = 0;
  int64_t output = 0;
  int64_t total = 0;
  int64_t cached = 0;
};

// Chat completions wire format.
namespace chat {
// One chunk {"id", "object", "created", "model", "choices": [{"index": 0, "delta", "finish_reason"}]}.
nlohmann::json Chunk(std::string_view id, nlohmann::json delta, std::string_view finish_reason = "");
// The closing chunk with empty choices and the usage.
nlohmann::json UsageChunk(std::string_view id, const Tokens& usage);
// A streamed answer: optional reasoning pieces, text pieces, then tool calls
// (each streamed as id and name, then its arguments in two halves), a usage
// chunk when the total is not zero, and [DONE].
Reply Answer(std::string_view id, const std::vector<std::string>& text, const std::vector<Call>& calls = {},
             const Tokens& usage = {}, const std::vector<std::string>& reasoning = {});
// The refusal of a request longer than the model's window, as OpenAI words
// it: 400 with an "invalid_request_error" of code "context_length_exceeded"
// and "This model's maximum context length is W tokens. ...".
Reply ContextLengthExceeded(int64_t window, int64_t requested);
// The tokens a request takes for a fake with a window: one for every four
// bytes of its body, about what real tokenizers count for English text.
int64_t BodyTokens(const RecordedRequest& req);
}  // namespace chat

// Responses API wire format.
namespace responses {
// A typed event: {"type": type, "sequence_number"} plus the fields.
std::string Event(std::string_view type, nlohmann::json fields = nlohmann::json::object());
// The response object with its output items and usage.
nlohmann::json Response(std::string_view id, std::string_view status, nlohmann::json output, const Tokens& usage);
nlohmann::json MessageItem(std::string_view item_id, std::string_view text);
nlohmann::json FunctionCallItem(std::string_view item_id, const Call& call);
// A streamed answer: created, in_progress, optional reasoning summary
// deltas, a message item with its text deltas, function call items with
// their argument deltas, and response.completed with the full response.
Reply Answer(std::string_view response_id, const std::vector<std::string>& text, const std::vector<Call>& calls = {},
             const Tokens& usage = {}, const std::vector<std::string>& reasoning = {});
}  // namespace responses

// Answers of a model that sends more than any bound allows, streamed as
// they go out in pieces of about 1 MiB, so that a gigabyte costs the fake
// nothing. Each is a 200 answer whose body ends after the given size.
namespace hostile {
// An event stream of "data: " and then bytes of "x" without a line end.
Reply UnendedLine(uint64_t bytes);
// An event stream of one event of about bytes: a chat-completions chunk
// whose delta content is that long, on one data line.
Reply HugeEvent(uint64_t bytes);
// An event stream of one event of about bytes in data lines of 1 MiB.
Reply HugeEventOfLines(uint64_t bytes);
// A chat-completions answer: the text delta before, then reasoning deltas
// of 64 KiB without end.
Reply EndlessReasoning(std::string_view before);
// The same in the Responses event format.
Reply EndlessReasoningResponses(std::string_view before);
// A chat-completions answer: one tool call whose arguments grow by 64 KiB
// a chunk without end.
Reply EndlessArguments();
// A 200 application/json answer of about bytes, chunked, without length:
// one chat completion whose message content is that long.
Reply HugeJSON(uint64_t bytes);
}  // namespace hostile

class Server {
 public:
  // Listens on 127.0.0.1 on a free port and serves until Stop or destruction.
  static kit::Result<std::unique_ptr<Server>> Start();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/v1": the base URL a model record points at.
  std::string base_url() const;
  // "http://127.0.0.1:PORT" followed by the path.
  std::string url(std::string_view path) const;

  // Queues a reply; requests take queued replies in order, whatever their path.
  void Enqueue(Reply reply);
  // Answers requests that find the queue empty. Without one they get 400
  // {"error": {"message": "fake model: no scripted reply"}} and no retry.
  void SetFallback(std::function<Reply(const RecordedRequest&)> fallback);
  size_t QueuedReplies() const;

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // From now on requests are recorded without their bodies (the replies
  // still see them): for long runs whose requests add up to gigabytes.
  void ForgetBodies();
  // True once at least n requests arrived; false when the time passed first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Connections whose client went away before the reply was over.
  size_t ClientsGone() const;

  // Stops accepting, ends every open reply and joins the threads.
  void Stop();

 private:
  Server() = default;
  void Serve(int fd);
  Reply NextReply(const RecordedRequest& req);

  std::unique_ptr<testing::httptest::Listener> listener_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Reply> queue_;                                // guarded by mu_
  std::function<Reply(const RecordedRequest&)> fallback_;  // guarded by mu_
  std::vector<RecordedRequest> requests_;                  // guarded by mu_
  bool forget_bodies_ = false;                             // guarded by mu_
  size_t clients_gone_ = 0;                                // guarded by mu_
};

}  // namespace testing::fakemodel
