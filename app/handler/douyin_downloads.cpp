// The Douyin download routes: the queue and its settings, opening and
// serving finished downloads, the download history, and the playback relay
// that streams a work's media from the platform to the web UI's player.
#include <memory>
#include <string>
#include <utility>

#include "app/douyin/downloads.h"
#include "app/handler/douyin.h"
#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/view/douyin.h"
#include "internal/fileserver/fileserver.h"
#include "internal/httpapi/listing.h"
#include "internal/httpclient/httpclient.h"
#include "kit/log.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

// Answers are written with their keys in ascending order.
void replySorted(Exchange& ex, const kit::OrderedJSON& v) { reply(ex, kit::JSON(v)); }

// The upstream headers a relayed answer keeps, in this order.
constexpr const char* kPlayHeaders[] = {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges"};

// A kept header whose value would break the relay's own head refuses the
// platform's answer before anything of it is relayed.
kit::Status checkPlayHeaders(const internal::httpclient::ResponseHead& head) {
  // Covers just the names the relay copies, as no other upstream header is passed to the player.
  // An absent header passes.
  for (const char* name : kPlayHeaders) {
    if (auto v = head.Get(name); v && kit::HasLineBreakOrNUL(*v)) {
      // The message quotes the header's name and leaves its value out, so the bytes that caused
      // the refusal stay out of the answer.
      return kit::Fail(kit::Error(fmt::format("download video: invalid header field value for {}", kit::Quote(name)),
                                  {internal::httpclient::ErrInvalidHeader}));
    }
  }
  return {};
}

// Turns requests into calls on the shared Downloads. A method first asks require for the service,
// then decodes what the call needs, makes it, and hands the result to answerEntry, answerOK or
// serve, or writes the answer itself. Nothing of a request is kept in the object, so one instance
// can stand behind all the routes.
class DouyinDownloadHandler {
 public:
  // Null is accepted: the routes are registered all the same and answer 503.
  explicit DouyinDownloadHandler(std::shared_ptr<douyin::Downloads> downloads) : downloads_(std::move(downloads)) {}

  void ListDouyinDownloads(Exchange& ex);              // GET /douyin/downloads
  void EnqueueDouyinDownload(Exchange& ex);            // POST /douyin/downloads
  void GetDouyinDownloadSettings(Exchange& ex);        // GET /douyin/downloads/settings
  void SaveDouyinDownloadSettings(Exchange& ex);       // PUT /douyin/downloads/settings
  void RetryDouyinDownload(Exchange& ex);              // POST /douyin/downloads/:id/retry
  void CancelDouyinDownload(Exchange& ex);             // POST /douyin/downloads/:id/cancel
  void DeleteDouyinDownload(Exchange& ex);             // DELETE /douyin/downloads/:id
  void OpenDouyinDownload(Exchange& ex);               // POST /douyin/downloads/:id/open
  void OpenDouyinDownloadFolder(Exchange& ex);         // POST /douyin/downloads/:id/open-folder
  void OpenDouyinDownloadDir(Exchange& ex);            // POST /douyin/downloads/open-dir
  void GetDouyinDownloadFile(Exchange& ex);            // GET /douyin/downloads/:id/file
  void ListDouyinDownloadHistory(Exchange& ex);        // GET /douyin/downloads/history
  void GetDouyinDownloadHistoryFile(Exchange& ex);     // GET /douyin/downloads/history/:id/file
  void OpenDouyinDownloadHistoryFolder(Exchange& ex);  // POST /douyin/downloads/history/:id/open-folder
  void DeleteDouyinDownloadHistory(Exchange& ex);      // DELETE /douyin/downloads/history/:id
  void PlayDouyin(Exchange& ex);                       // GET /douyin/play

 private:
  // The downloads, or the 503 answer and null.
  douyin::Downloads* require(Exchange& ex) {
    // On null the 503 is already in ex, so the caller has to return without writing to it.
    if (!downloads_) failNoDouyin(ex);
    return downloads_.get();
  }
  // Takes the lookup's result as it is, error included, so the queue's and the history's file
  // routes share one way to fail.
  void serve(Exchange& ex, const kit::Result<douyin::ServedFile>& file);
  // An error goes through failApp, so an unknown id gives 404 and a retry of a finished download
  // 400.
  void answerEntry(Exchange& ex, const kit::Result<douyin::DouyinDownload>& d) {
    if (!d) return failApp(ex, d.error());
    replySorted(ex, view::DouyinDownload(*d));
  }
  // For calls that return no record: success is answered as {"ok":true}.
  void answerOK(Exchange& ex, const kit::Status& st) {
    if (!st) return failApp(ex, st.error());
    ok(ex);
  }

  // Null when the service is absent; read through require, which answers for that case.
  std::shared_ptr<douyin::Downloads> downloads_;
};

}  // namespace

void DouyinDownloadHandler::ListDouyinDownloads(Exchange& ex) {
  auto* svc = require(ex);
  if (!svc) return;
  auto list = svc->List(ex.req.ctx);
  if (!list) return failApp(ex, list.error());
  // An explicit array, so that an empty queue is written as [] and not as null.
  kit::JSON items = kit::JSON::array();
  // Converting each view from its own key order to kit::JSON sorts the keys, as replySorted does
  // for a single entry.
  for (const auto& d : list->items) items.push_back(kit::JSON(view::DouyinDownload(d)));
  kit::JSON answer{{"dir", svc->Dir()}, {"list", std::move(items)}};
  internal::httpapi::AddRefused(ex.req, answer, list->refused);
  reply(ex, answer);
}

void DouyinDownloadHandler::EnqueueDouyinDownload(Exchange& ex) {
  auto* svc = require(ex);
  if (!svc) return;
  // The table fixes each key's type, so "images" sent as a plain string is refused before the
  // service is called. A missing key is no decoding error: {} gets through, and it is the service
  // that then asks for aweme_id or play_url.
  auto body = decodeJSON(ex.req, {{"aweme_id", Field::kString},
                                  {"title", Field::kString},
                                  {"play_url", Field::kString},
                                  {"cover_url", Field::kString},
                                  {"kind", Field::kString},
                                  {"images", Field::kStrings}});
  if (!body) return fail(ex, body.error(), kRefused);
  auto d = svc->Enqueue(ex.req.ctx, Str(*body, "aweme_id"), Str(*body, "title"), Str(*body, "play_url"),
                        Str(*body, "cover_url"), Str(*body, "kind"), Strs(*body, "images"));
  // Unlike the settings routes this goes through failDouyin, so an account-service error keeps its
  // own status, such as 401, where failApp would make it 400.
  if (!d) return failDouyin(ex, d.error());
  replySorted(ex, view::DouyinDownload(*d));
}

void DouyinDownloadHandler::GetDouyinDownloadSettings(Exchange& ex) {
  auto* svc = require(ex);
  if (!svc) return;
  auto s = svc->Settings(ex.req.ctx);
  if (!s) return failApp(ex, s.error());
  replySorted(ex, view::DouyinDownloadSettings(*s));
}

void DouyinDownloadHandler::SaveDouyinDownloadSettings(Exchange& ex) {
  auto* svc = require(ex);
  if (!svc) return;
  // Types are checked here, the range in SaveSettings: 2.5 or "3" fails the decoding, while 9 is a
  // sound integer that the service refuses as outside 1-8.
  auto body = decodeJSON(ex.req, {{"concurrency", Field::kInt}, {"dir", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  auto s = svc->SaveSettings(ex.req.ctx, internal::httpapi::Int(*body, "concurrency"), Str(*body, "dir"));
  if (!s) return failApp(ex, s.error());
  // Answers with the settings the service returned, not with the request's body, so a field the
  // client left out is still shown with its value.
  replySorted(ex, view::DouyinDownloadSettings(*s));
}

void DouyinDownloadHandler::RetryDouyinDownload(Exchange& ex) {
  if (auto* svc = require(ex)) answerEntry(ex, svc->Retry(ex.req.ctx, ex.req.Param("id")));
}

void DouyinDownloadHandler::CancelDouyinDownload(Exchange& ex) {
  if (auto* svc = require(ex)) answerEntry(ex, svc->Cancel(ex.req.ctx, ex.req.Param("id")));
}

void DouyinDownloadHandler::DeleteDouyinDownload(Exchange& ex) {
  // The service decides whether the entry may go: a running one is refused with 400 and has to be
  // canceled first.
  if (auto* svc = require(ex)) answerOK(ex, svc->Delete(ex.req.ctx, ex.req.Param("id")));
}

void DouyinDownloadHandler::OpenDouyinDownload(Exchange& ex) {
  if (auto* svc = require(ex)) answerOK(ex, svc->OpenFile(ex.req.ctx, ex.req.Param("id")));
}

void DouyinDownloadHandler::OpenDouyinDownloadFolder(Exchange& ex) {
  if (auto* svc = require(ex)) answerOK(ex, svc->OpenFolder(ex.req.ctx, ex.req.Param("id")));
}

void DouyinDownloadHandler::OpenDouyinDownloadDir(Exchange& ex) {
  auto* svc = require(ex);
  if (!svc) return;
  // Checked before the reply, so "ok" is written only once the folder was opened.
  if (auto st = svc->OpenDir(ex.req.ctx); !st) return failApp(ex, st.error());
  reply(ex, kit::JSON{{"dir", svc->Dir()}, {"ok", true}});
}

void DouyinDownloadHandler::serve(Exchange& ex, const kit::Result<douyin::ServedFile>& file) {
  if (!file) return failApp(ex, file.error());
  internal::fileserver::Options opts;
  opts.content_type = file->ContentType;
  // Holds the browser to the content type set above, so a downloaded file is not guessed to be
  // something else.
  opts.headers.push_back({"X-Content-Type-Options", "nosniff"});
  // Downloaded files come from outside but are served by the app's own server, so types that could
  // run script are to be sandboxed.
  opts.sandbox_scriptable = true;
  // Ranges are handled inside ServeFile: "bytes=0-99" on a file of 1000 bytes gives 206 and 100
  // bytes.
  if (auto st = internal::fileserver::ServeFile(ex, file->Path, opts); !st) failApp(ex, st.error());
}

void DouyinDownloadHandler::GetDouyinDownloadFile(Exchange& ex) {
  if (auto* svc = require(ex)) serve(ex, svc->OpenDownloadFile(ex.req.ctx, ex.req.Param("id")));
}

void DouyinDownloadHandler::ListDouyinDownloadHistory(Exchange& ex) {
  auto* svc = require(ex);
  if (!svc) return;
  auto list = svc->ListHistory(ex.req.ctx);
  if (!list) return failApp(ex, list.error());
  kit::JSON items = kit::JSON::array();
  for (const auto& h : *list) items.push_back(kit::JSON(view::DouyinDownloadHistory(h)));
  reply(ex, kit::JSON{{"list", std::move(items)}});
}

void DouyinDownloadHandler::GetDouyinDownloadHistoryFile(Exchange& ex) {
  if (auto* svc = require(ex)) serve(ex, svc->OpenHistoryFile(ex.req.ctx, ex.req.Param("id")));
}

void DouyinDownloadHandler::OpenDouyinDownloadHistoryFolder(Exchange& ex) {
  if (auto* svc = require(ex)) answerOK(ex, svc->OpenHistoryFolder(ex.req.ctx, ex.req.Param("id")));
}

void DouyinDownloadHandler::DeleteDouyinDownloadHistory(Exchange& ex) {
  auto* svc = require(ex);
  if (!svc) return;
  // The body is optional, and without one delete_file counts as false: the row goes and the file
  // stays. Broken JSON is refused before the id is looked up, so "[1" gives 400 even for an
  // unknown id.
  auto body = decodeJSON(ex.req, {{"delete_file", Field::kBool}});
  if (!body) return fail(ex, body.error(), kRefused);
  answerOK(ex, svc->DeleteHistory(ex.req.ctx, ex.req.Param("id"), internal::httpapi::Flag(*body, "delete_file")));
}

// OpenPlay fetches the media and drives the sink: on_head gets the upstream head, on_body the
// pieces after it, and an error from either ends the transfer. Whether the relay's head was begun
// decides how a failure is told: before that as a JSON answer, afterwards only in the log, since
// the player already has a status and perhaps some media.
void DouyinDownloadHandler::PlayDouyin(Exchange& ex) {
  auto* svc = require(ex);
  if (!svc) return;
  // A missing parameter is not refused here; the service answers 400 when it gets neither a work
  // id nor an address.
  std::string aweme = ex.req.Query("aweme_id").value_or("");
  std::string url = ex.req.Query("play_url").value_or("");
  // Passed on unparsed, so seeking in the player becomes a range request to the platform.
  std::string range(ex.req.HeaderValue("Range").value_or(""));
  // Shared with on_head by reference. The callbacks capture locals of this method, so they must
  // not be kept beyond OpenPlay.
  bool started = false;
  douyin::MediaSink sink;
  sink.on_head = [&](const internal::httpclient::ResponseHead& head) -> kit::Status {
    // Has to come before started is set and before ex is touched, so that a refusal can still be
    // answered as JSON.
    if (auto st = checkPlayHeaders(head); !st) return st;
    // Set ahead of the first header, not after StartStream: from here ex carries the relay's head,
    // and a JSON error would be mixed into it.
    started = true;
    for (const char* name : kPlayHeaders) {
      // Absent and empty values are left out. Without a Content-Length the answer is streamed in
      // chunks.
      if (auto v = head.Get(name); v && !v->empty()) ex.SetHeader(name, *v);
    }
    ex.SetHeader("Cache-Control", "no-store");
    // The media comes from outside: never sniffed, never run as a page.
    ex.SetHeader("X-Content-Type-Options", "nosniff");
    ex.SetHeader("Content-Security-Policy", "sandbox");
    // The platform's status is kept, so a 206 stays a 206 and matches the copied Content-Range.
    ex.SetStatus(internal::httpx::CodeFromNumber(head.status));
    // Sends the head, so the status and all headers must be set by now.
    if (!ex.StartStream()) return kit::Fail("player went away");
    return {};
  };
  sink.on_body = [&](std::string_view piece) -> kit::Status {
    // A failed write is how a departed player shows while media is coming; the error returned
    // makes OpenPlay stop fetching.
    if (!ex.Flush(piece)) return kit::Fail("player went away");
    return {};
  };
  // Blocks until the transfer ends. The request's context goes along because on_body notices
  // nothing while the platform sends nothing.
  auto st = svc->OpenPlay(ex.req.ctx, aweme, url, range, sink);
  if (st) return;
  if (!started) return failDouyin(ex, st.error());
  kit::Log("douyin play copy: {}", st.error());
}

// Each Bind is given the shared handler, which therefore lives as long as the routes do.
internal::httpx::Routes DouyinDownloadRoutes(std::shared_ptr<douyin::Downloads> downloads) {
  using internal::httpx::Bind;
  auto h = std::make_shared<DouyinDownloadHandler>(std::move(downloads));
  using H = DouyinDownloadHandler;
  // No two patterns of one method match the same path, as they differ in length or in a fixed
  // segment. A new GET /douyin/downloads/:id would end that, since it also matches settings and
  // history.
  return {
      {"GET", "/douyin/downloads", Bind(h, &H::ListDouyinDownloads)},
      {"POST", "/douyin/downloads", Bind(h, &H::EnqueueDouyinDownload)},
      {"GET", "/douyin/downloads/settings", Bind(h, &H::GetDouyinDownloadSettings)},
      {"PUT", "/douyin/downloads/settings", Bind(h, &H::SaveDouyinDownloadSettings)},
      {"POST", "/douyin/downloads/open-dir", Bind(h, &H::OpenDouyinDownloadDir)},
      {"GET", "/douyin/downloads/history", Bind(h, &H::ListDouyinDownloadHistory)},
      {"GET", "/douyin/downloads/history/:id/file", Bind(h, &H::GetDouyinDownloadHistoryFile)},
      {"POST", "/douyin/downloads/history/:id/open-folder", Bind(h, &H::OpenDouyinDownloadHistoryFolder)},
      {"DELETE", "/douyin/downloads/history/:id", Bind(h, &H::DeleteDouyinDownloadHistory)},
      {"POST", "/douyin/downloads/:id/retry", Bind(h, &H::RetryDouyinDownload)},
      {"POST", "/douyin/downloads/:id/cancel", Bind(h, &H::CancelDouyinDownload)},
      {"DELETE", "/douyin/downloads/:id", Bind(h, &H::DeleteDouyinDownload)},
      {"POST", "/douyin/downloads/:id/open", Bind(h, &H::OpenDouyinDownload)},
      {"POST", "/douyin/downloads/:id/open-folder", Bind(h, &H::OpenDouyinDownloadFolder)},
      {"GET", "/douyin/downloads/:id/file", Bind(h, &H::GetDouyinDownloadFile)},
      {"GET", "/douyin/play", Bind(h, &H::PlayDouyin)},
  };
}

}  // namespace app::handler
