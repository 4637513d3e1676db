// Builders of replies in the two streamed wire formats.
#include <fmt/format.h>

#include "kit/text.h"
#include "testing/fakemodel/fakemodel.h"

namespace testing::fakemodel {

namespace {

// The middle of a text, moved back to the start of a UTF-8 character, since
// a real endpoint never splits one across two JSON strings.
size_t HalfAtRune(const std::string& s) {
  // Bytes of the form 10xxxxxx continue a character. For a lone "é" (C3 A9) half starts at 1, on
  // A9, and moves back to 0, so the first part is empty and the second holds it whole. An empty
  // text gives 0 without reading a byte.
  size_t half = s.size() / 2;
  while (half > 0 && (static_cast<unsigned char>(s[half]) & 0xC0) == 0x80) --half;
  return half;
}

}  // namespace


using nlohmann::json;

Reply Reply::Status(int status, std::string body, Headers headers) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  bool has_type = false;
  for (const auto& [k, v] : r.headers) {
    if (kit::AsciiLower(k) == "content-type") has_type = true;
  }
  // Serve would otherwise label the body an event stream, its own default.
  if (!has_type) r.headers.emplace_back("Content-Type", "application/json");
  // With an empty body there are no pieces, and the client gets just the head and the closing
  // chunk.
  if (!body.empty()) r.pieces.push_back(Piece{std::move(body)});
  return r;
}

// The frames go out as given, so they must already carry their "data: " and blank line. An empty
// list gives a bare reply with its type set, which the builders below extend with Add.
Reply Reply::Stream(std::vector<std::string> frames) {
  Reply r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  for (auto& f : frames) r.pieces.push_back(Piece{std::move(f)});
  return r;
}

Reply& Reply::Add(std::string frame, std::chrono::milliseconds delay) {
  // Filled by position, here and in the next two methods: bytes, delay, gate, make. A change to
  // the field order in Piece must be carried over to them.
  pieces.push_back(Piece{std::move(frame), delay, nullptr});
  return *this;
}

Reply& Reply::AddGated(std::shared_ptr<Gate> gate, std::string frame) {
  pieces.push_back(Piece{std::move(frame), {}, std::move(gate)});
  return *this;
}

Reply& Reply::AddMade(std::function<std::string()> make, std::chrono::milliseconds delay) {
  pieces.push_back(Piece{{}, delay, nullptr, std::move(make)});
  return *this;
}

// With times at 0 the piece stays in the list but sends nothing.
Reply& Reply::AddRepeated(std::string frame, uint64_t times) {
  Piece p{std::move(frame)};
  p.repeat = times;
  pieces.push_back(std::move(p));
  return *this;
}

Reply& Reply::WithHeader(std::string name, std::string value) {
  // Appends without replacing: a Content-Type added to a reply from Stream or Status goes out as a
  // second header line.
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::HeadDelay(std::chrono::milliseconds d) {
  head_delay = d;
  return *this;
}

Reply& Reply::End(Ending e) {
  ending = e;
  return *this;
}

// The data must hold no line break, since one would end the field early. The builders here pass
// dump() output, which is on one line and escapes breaks inside strings.
std::string SseData(std::string_view data) { return fmt::format("data: {}\n\n", data); }

std::string SseEvent(std::string_view event, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", event, data);
}

std::string SseDone() { return "data: [DONE]\n\n"; }

namespace chat {

// The creation time and model are fixed, so equal arguments give equal bytes. An empty
// finish_reason becomes JSON null, which marks a chunk that is not the last of its choice.
json Chunk(std::string_view id, json delta, std::string_view finish_reason) {
  json choice = {{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr}};
  choice["finish_reason"] = finish_reason.empty() ? json(nullptr) : json(finish_reason);
  // nlohmann reads a brace list of pairs that start with a string as an object, so lists are
  // spelled out with json::array.
  return {{"id", id},
          {"object", "chat.completion.chunk"},
          {"created", 1700000000},
          {"model", "fake-model"},
          {"choices", json::array({choice})}};
}

// The numbers are sent as given; the total is not computed from input and output.
json UsageChunk(std::string_view id, const Tokens& usage) {
  return {{"id", id},
          {"object", "chat.completion.chunk"},
          {"created", 1700000000},
          {"model", "fake-model"},
          {"choices", json::array()},
          {"usage",
           {{"prompt_tokens", usage.input},
            {"completion_tokens", usage.output},
            {"total_tokens", usage.total},
            {"prompt_tokens_details", {{"cached_tokens", usage.cached}}}}}};
}

// Two text pieces without calls or usage give five frames: the role, the two texts, the finish
// reason "stop" and [DONE]. A call adds three more frames, its head and two halves of its
// arguments, and turns the reason into "tool_calls".
Reply Answer(std::string_view id, const std::vector<std::string>& text, const std::vector<Call>& calls,
             const Tokens& usage, const std::vector<std::string>& reasoning) {
  Reply r = Reply::Stream({});
  r.Add(SseData(Chunk(id, {{"role", "assistant"}, {"content", ""}}).dump()));
  for (const auto& piece : reasoning) r.Add(SseData(Chunk(id, {{"reasoning_content", piece}}).dump()));
  for (const auto& piece : text) r.Add(SseData(Chunk(id, {{"content", piece}}).dump()));
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    // Only this head carries the id and the name. The fragments that follow are tied to it by
    // index alone, so the client has to join them by that.
    json head = {{"index", i},
                 {"id", c.call_id},
                 {"type", "function"},
                 {"function", {{"name", c.name}, {"arguments", ""}}}};
    r.Add(SseData(Chunk(id, {{"tool_calls", json::array({head})}}).dump()));
    // Empty arguments still give two fragments, both empty.
    size_t half = HalfAtRune(c.arguments);
    for (const std::string& part : {c.arguments.substr(0, half), c.arguments.substr(half)}) {
      json frag = {{"index", i}, {"function", {{"arguments", part}}}};
      r.Add(SseData(Chunk(id, {{"tool_calls", json::array({frag})}}).dump()));
    }
  }
  r.Add(SseData(Chunk(id, json::object(), calls.empty() ? "stop" : "tool_calls").dump()));
  // Decided by the total alone: a usage with input and output set but a total of 0 is not sent.
  if (usage.total > 0) r.Add(SseData(UsageChunk(id, usage).dump()));
  r.Add(SseDone());
  return r;
}

// Both numbers are put into the message as given. A fallback can compare BodyTokens with its
// window and return this when the request is over it.
Reply ContextLengthExceeded(int64_t window, int64_t requested) {
  json err = {{"message", fmt::format("This model's maximum context length is {} tokens. However, your messages "
                                      "resulted in {} tokens. Please reduce the length of the messages.",
                                      window, requested)},
              {"type", "invalid_request_error"},
              {"param", "messages"},
              {"code", "context_length_exceeded"}};
  return Reply::Status(400, json{{"error", std::move(err)}}.dump());
}

// Rounds down, so 7 bytes count as 1 token, and the JSON keys and quotes count too. A record taken
// after ForgetBodies has no body and gives 0, so use the request that the fallback receives.
int64_t BodyTokens(const RecordedRequest& req) { return static_cast<int64_t>(req.body.size() / 4); }

}  // namespace chat

namespace responses {

namespace {

json UsageJSON(const Tokens& usage) {
  return {{"input_tokens", usage.input},
          {"input_tokens_details", {{"cached_tokens", usage.cached}}},
          {"output_tokens", usage.output},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", usage.total}};
}

// Events of one answer, numbered in order.
class Seq {
 public:
  // Keeps a reference to the reply, so the reply must stay in place while events are added.
  explicit Seq(Reply& r) : r_(r) {}
  void Add(std::string_view type, json fields) {
    // Counts from 0 and replaces a number that the fields already hold.
    fields["sequence_number"] = n_++;
    r_.Add(Event(type, std::move(fields)));
  }

 private:
  Reply& r_;
  int n_ = 0;
};

}  // namespace

// The number of an event comes from Seq; a direct call sends just the type and the given fields.
std::string Event(std::string_view type, json fields) {
  json ev = {{"type", type}};
  // The fields go in after the type, so a field named "type" would change the JSON but not the
  // event line.
  for (auto& [k, v] : fields.items()) ev[k] = v;
  return SseEvent(type, ev.dump());
}

// The usage is null unless the status is "completed", which is why the opening events can pass an
// empty Tokens.
json Response(std::string_view id, std::string_view status, json output, const Tokens& usage) {
  return {{"id", id},
          {"object", "response"},
          {"created_at", 1700000000},
          {"status", status},
          {"error", nullptr},
          {"incomplete_details", nullptr},
          {"model", "fake-model"},
          {"output", std::move(output)},
          {"usage", status == "completed" ? UsageJSON(usage) : json(nullptr)}};
}

json MessageItem(std::string_view item_id, std::string_view text) {
  return {{"type", "message"},
          {"id", item_id},
          {"status", "completed"},
          {"role", "assistant"},
          {"content", json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}})}};
}

// The arguments stay a string of JSON text, not a nested object, as the wire format has them.
json FunctionCallItem(std::string_view item_id, const Call& call) {
  return {{"type", "function_call"},
          {"id", item_id},
          {"call_id", call.call_id},
          {"name", call.name},
          {"arguments", call.arguments},
          {"status", "completed"}};
}

// The items share one index, which also makes their ids: reasoning, text and one call give rs_0,
// msg_1 and fc_2, while text alone gives msg_0. One text piece alone makes seven events, numbered
// 0 to 6. The stream ends with response.completed and has no [DONE].
Reply Answer(std::string_view response_id, const std::vector<std::string>& text, const std::vector<Call>& calls,
             const Tokens& usage, const std::vector<std::string>& reasoning) {
  Reply r = Reply::Stream({});
  Seq seq(r);
  // Collects the finished items, so the closing response repeats exactly what the done events
  // carried.
  json output = json::array();
  seq.Add("response.created", {{"response", Response(response_id, "in_progress", json::array(), {})}});
  seq.Add("response.in_progress", {{"response", Response(response_id, "in_progress", json::array(), {})}});
  int index = 0;
  if (!reasoning.empty()) {
    std::string rs_id = fmt::format("rs_{}", index);
    seq.Add("response.output_item.added",
            {{"output_index", index}, {"item", {{"type", "reasoning"}, {"id", rs_id}, {"summary", json::array()}}}});
    // Joins the pieces, so that the done event and the finished item agree with the sum of the
    // deltas.
    std::string all;
    for (const auto& piece : reasoning) {
      all += piece;
      seq.Add("response.reasoning_summary_text.delta",
              {{"item_id", rs_id}, {"output_index", index}, {"summary_index", 0}, {"delta", piece}});
    }
    seq.Add("response.reasoning_summary_text.done",
            {{"item_id", rs_id}, {"output_index", index}, {"summary_index", 0}, {"text", all}});
    json item = {{"type", "reasoning"},
                 {"id", rs_id},
                 {"summary", json::array({{{"type", "summary_text"}, {"text", all}}})}};
    seq.Add("response.output_item.done", {{"output_index", index}, {"item", item}});
    output.push_back(item);
    ++index;
  }
  // No pieces means no message item at all, while a single empty piece still makes one.
  if (!text.empty()) {
    std::string msg_id = fmt::format("msg_{}", index);
    seq.Add("response.output_item.added",
            {{"output_index", index},
             {"item",
              {{"type", "message"},
               {"id", msg_id},
               {"status", "in_progress"},
               {"role", "assistant"},
               {"content", json::array()}}}});
    std::string all;
    for (const auto& piece : text) {
      all += piece;
      seq.Add("response.output_text.delta",
              {{"item_id", msg_id}, {"output_index", index}, {"content_index", 0}, {"delta", piece}});
    }
    seq.Add("response.output_text.done",
            {{"item_id", msg_id}, {"output_index", index}, {"content_index", 0}, {"text", all}});
    json item = MessageItem(msg_id, all);
    seq.Add("response.output_item.done", {{"output_index", index}, {"item", item}});
    output.push_back(item);
    ++index;
  }
  for (const auto& c : calls) {
    std::string fc_id = fmt::format("fc_{}", index);
    // The item is announced without its arguments, since the deltas deliver them; a client that
    // adds the deltas to the announced text would otherwise get them twice.
    Call empty = c;
    empty.arguments.clear();
    json added = FunctionCallItem(fc_id, empty);
    // FunctionCallItem marks its item completed, which is too early for the announcement.
    added["status"] = "in_progress";
    seq.Add("response.output_item.added", {{"output_index", index}, {"item", added}});
    // Cut in two so that the client has to join deltas; the done event then repeats the whole.
    size_t half = HalfAtRune(c.arguments);
    for (const std::string& part : {c.arguments.substr(0, half), c.arguments.substr(half)}) {
      seq.Add("response.function_call_arguments.delta",
              {{"item_id", fc_id}, {"output_index", index}, {"delta", part}});
    }
    seq.Add("response.function_call_arguments.done",
            {{"item_id", fc_id}, {"output_index", index}, {"name", c.name}, {"arguments", c.arguments}});
    json item = FunctionCallItem(fc_id, c);
    seq.Add("response.output_item.done", {{"output_index", index}, {"item", item}});
    output.push_back(item);
    ++index;
  }
  // The usage goes in even when its counts are all 0, unlike in the chat format.
  seq.Add("response.completed", {{"response", Response(response_id, "completed", output, usage)}});
  return r;
}

}  // namespace responses

namespace hostile {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The filler of about bytes after head, in pieces of 1 MiB.
Reply& Fill(Reply& r, uint64_t bytes, char c = 'x') {
  // 2.5 MiB gives one piece of 1 MiB repeated twice and a rest of 524288 bytes. The reply holds
  // one copy of the repeated piece, whatever the count. A size of 0 adds nothing.
  uint64_t whole = bytes / kMiB;
  if (whole > 0) r.AddRepeated(std::string(kMiB, c), whole);
  if (bytes % kMiB > 0) r.Add(std::string(bytes % kMiB, c));
  return r;
}

}  // namespace

Reply UnendedLine(uint64_t bytes) {
  // The size counts the filler alone, so the body is 6 bytes longer. No line break follows, yet
  // the chunked body itself ends properly.
  Reply r = Reply::Stream({"data: "});
  return Fill(r, bytes);
}

Reply HugeEvent(uint64_t bytes) {
  // The JSON is left open inside the content string, and the piece after the filler closes it. The
  // filler letter needs no escaping, so the joined event is valid JSON.
  Reply r = Reply::Stream({R"(data: {"id":"huge","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")"});
  Fill(r, bytes);
  r.Add("\"}}]}\n\n");
  r.Add(SseDone());
  return r;
}

Reply HugeEventOfLines(uint64_t bytes) {
  Reply r = Reply::Stream({});
  // "data: " takes 6 bytes and the line break 1, so the line is exactly 1 MiB.
  std::string line = "data: " + std::string(kMiB - 7, 'x') + "\n";
  // Rounds down to whole lines but sends at least one: 2.5 MiB gives two lines, and so does 2 MiB.
  r.AddRepeated(std::move(line), std::max<uint64_t>(1, bytes / kMiB));
  // The blank line ends the event; until it arrives the client has to keep collecting data lines.
  r.Add("\n");
  r.Add(SseDone());
  return r;
}

Reply EndlessReasoning(std::string_view before) {
  Reply r = Reply::Stream({SseData(chat::Chunk("endless", {{"role", "assistant"}, {"content", before}}).dump())});
  // The frame is built once and resent until the client leaves or the server stops, so in practice
  // the reply does not reach its ending.
  r.AddRepeated(SseData(chat::Chunk("endless", {{"reasoning_content", std::string(64 << 10, 'r')}}).dump()), kEndless);
  return r;
}

Reply EndlessReasoningResponses(std::string_view before) {
  // Built with Event directly, so these carry no sequence_number, and no output_item.added comes
  // before the deltas.
  Reply r = Reply::Stream({responses::Event("response.created",
                                            {{"response", {{"id", "resp_endless"}, {"status", "in_progress"}}}}),
                           responses::Event("response.output_text.delta",
                                            {{"item_id", "msg_1"}, {"output_index", 0}, {"delta", before}})});
  r.AddRepeated(responses::Event("response.reasoning_summary_text.delta",
                                 {{"item_id", "rs_1"}, {"output_index", 0}, {"delta", std::string(64 << 10, 'r')}}),
                kEndless);
  return r;
}

Reply EndlessArguments() {
  // The arguments open a JSON string that the later fragments lengthen but do not close, so the
  // joined text does not become valid JSON at any point.
  json call = {{"index", 0}, {"id", "call_endless"}, {"type", "function"},
               {"function", {{"name", "Write"}, {"arguments", "{\"content\":\""}}}};
  Reply r = Reply::Stream({SseData(chat::Chunk("endless", {{"tool_calls", json::array({call})}}).dump())});
  // Without id and name this continues the call at index 0 and does not start another.
  json more = {{"index", 0}, {"function", {{"arguments", std::string(64 << 10, 'a')}}}};
  r.AddRepeated(SseData(chat::Chunk("endless", {{"tool_calls", json::array({more})}}).dump()), kEndless);
  return r;
}

Reply HugeJSON(uint64_t bytes) {
  // Status sets the JSON type, and Serve sends the body chunked, so the client gets no
  // Content-Length to judge the size by beforehand.
  Reply r = Reply::Status(
      200, R"({"id":"huge","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")");
  Fill(r, bytes);
  // Closes the content string, the message, the choice, the list and the whole object, in that
  // order.
  r.Add(R"("}}]})");
  return r;
}

}  // namespace hostile

}  // namespace testing::fakemodel
