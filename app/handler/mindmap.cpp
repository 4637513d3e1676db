// Mind-map organising: a page's title and body HTML rewritten by the model
// as a hierarchy of headings, answered once or as a stream of server-sent
// events that shows the growing result.
#include <chrono>

#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/note/mindmap.h"
#include "kit/log.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

// Bounds the whole model call, in the single answer and in the stream alike.
constexpr auto kOrganizeTimeout = std::chrono::seconds(120);

// The query or the Accept header can ask for a stream, and either is enough. " 1 " and "TRUE" pass
// after trimming and lowering; "yes" does not, yet the request still streams if Accept names
// text/event-stream in whatever case. For the same reason "stream=0" does not overrule such a
// header.
bool wantsOrganizeStream(const internal::httpx::Request& req) {
  std::string stream(kit::TrimSpace(req.Query("stream").value_or("")));
  if (stream == "1" || kit::AsciiLower(stream) == "true") return true;
  return kit::AsciiLower(req.HeaderValue("Accept").value_or("")).find("text/event-stream") != std::string::npos;
}

// One "data: <event>\n\n" frame, flushed at once; empty body and error are
// left out.
kit::Status writeOrganizeSSE(Exchange& ex, std::string_view type, std::string_view body, std::string_view error) {
  kit::OrderedJSON ev;
  ev["type"] = type;
  if (!body.empty()) ev["body"] = body;
  if (!error.empty()) ev["error"] = error;
  // JSON escapes line breaks inside strings, so HTML of several lines stays on one data line and
  // the blank line can only mean the end of the frame.
  std::string frame = "data: " + kit::Dump(ev) + "\n\n";
  if (!ex.Flush(frame)) {
    kit::Error err("client is gone");
    kit::Log("write organize sse: {}", err);
    return kit::Fail(kit::Wrap(err, "write organize sse"));
  }
  return {};
}

class MindmapHandler {
 public:
  explicit MindmapHandler(std::shared_ptr<note::TextAI> text_ai) : text_ai_(std::move(text_ai)) {}

  void OrganizeMindmap(Exchange& ex);  // POST /ai/organize-mindmap

 private:
  std::shared_ptr<note::TextAI> text_ai_;
};

}  // namespace

void MindmapHandler::OrganizeMindmap(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"title", Field::kString}, {"body", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The deadline hangs on the request's own context. cancel is called by hand, so a new way out
  // below has to call it too.
  auto [ctx, cancel] = kit::WithTimeout(ex.req.ctx, kOrganizeTimeout);
  std::string title = Str(*body, "title");
  std::string html = Str(*body, "body");
  if (!wantsOrganizeStream(ex.req)) {
    // Without a preview callback the result comes back whole, so a failure can still be answered
    // with its own status.
    auto out = note::OrganizeMindmapStream(ctx, text_ai_.get(), title, html, nullptr);
    cancel();
    if (!out) {
      fail(ex, out.error(), kAppStatuses);
      return;
    }
    reply(ex, kit::JSON{{"body", *out}});
    return;
  }

  // Headers and status have to be set before StartStream. "X-Accel-Buffering: no" asks an nginx
  // proxy to pass the frames on as they come.
  ex.SetHeader("Content-Type", "text/event-stream");
  ex.SetHeader("Cache-Control", "no-cache");
  ex.SetHeader("Connection", "keep-alive");
  ex.SetHeader("X-Accel-Buffering", "no");
  ex.SetStatus(Code::kOk);
  if (!ex.StartStream()) {
    cancel();
    // An ordinary error answer fits only while nothing has been streamed.
    if (!ex.streamed()) fail(ex, kit::Error::Internal("streaming unsupported"), kFailed);
    return;
  }
  auto out = note::OrganizeMindmapStream(ctx, text_ai_.get(), title, html, [&](std::string_view preview) {
    return writeOrganizeSSE(ex, "delta", preview, "");
  });
  cancel();
  // The 200 has already gone out, so a failure travels as an event: an empty page yields one
  // "error" frame and no "done" frame.
  if (!out) {
    if (auto st = writeOrganizeSSE(ex, "error", "", out.error().message()); !st) {
      kit::Log("organize mindmap stream error event: {}", st.error());
    }
    return;
  }
  if (auto st = writeOrganizeSSE(ex, "done", *out, ""); !st) kit::Log("organize mindmap stream done: {}", st.error());
}

internal::httpx::Routes MindmapRoutes(std::shared_ptr<note::TextAI> text_ai) {
  using internal::httpx::Bind;
  auto h = std::make_shared<MindmapHandler>(text_ai);
  return {
      {"POST", "/ai/organize-mindmap", Bind(h, &MindmapHandler::OrganizeMindmap)},
  };
}

}  // namespace app::handler
