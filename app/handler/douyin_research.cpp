// The research routes of Douyin: the gateway pass-through and the hot list,
// saved analyses, their cached media, and extracted copies. Errors of the
// account service answer with their own status (401 "未登录" while logged
// out); every other error goes through the workspace status map. A missing
// service answers 503.
#include <string>
#include <vector>

#include "app/douyin/analyses.h"
#include "app/douyin/copies.h"
#include "app/douyin/gateway.h"
#include "app/douyin/media.h"
#include "app/douyin/payload.h"
#include "app/handler/douyin.h"
#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/view/douyin.h"
#include "internal/fileserver/fileserver.h"
#include "internal/httpapi/files.h"
#include "internal/shopauth/service.h"
#include "internal/shopauth/wire.h"
#include "kit/json.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Bind;
using internal::httpx::Exchange;

namespace {

// Turns each request into a call on a shared service and the result into a JSON answer. A route
// method first checks that its service is there, then reads the parameters or body, makes the
// call, and on an error hands it to failDouyin or failApp and returns at once, so one request gets
// one answer. Gateway replies go out through relay almost byte for byte, while stored records are
// shaped by the view functions. DouyinResearchRoutes builds one handler and binds it to the paths.
const kit::Error ErrShopRequired = kit::Error::Unavailable("shop auth is required");

// A gateway answer relayed as it came: the status (200 for none) and the
// body, made valid as the server's own answers are: an invalid byte or a
// lone surrogate escape becomes U+FFFD, every other byte stays.
void relay(Exchange& ex, const internal::shopapi::Reply& r) {
  // This tests the call, not the HTTP status: a 404 from the gateway is still ok here and is
  // relayed with its body. The error is dereferenced on this branch alone.
  if (!r.ok()) {
    failDouyin(ex, *r.error);
    return;
  }
  // The content type is fixed, whatever type the gateway named. Repair can change the length: one
  // byte FF turns into the three bytes EF BF BD.
  ex.Data(r.status == 0 ? Code::kOk : internal::httpx::CodeFromNumber(r.status), internal::httpx::kJSONContentType,
          kit::RepairJSONText(r.body));
}

// Keeps no state of a request and never changes its pointers after construction, so one instance
// serves the whole route table.
class DouyinResearchHandler {
 public:
  // Null pointers are accepted here; each route tests its own service when a request comes, so one
  // absent service leaves the other routes working.
  DouyinResearchHandler(std::shared_ptr<douyin::Gateway> gateway, std::shared_ptr<douyin::Analyses> analyses,
                        std::shared_ptr<douyin::Copies> copies, std::shared_ptr<internal::shopauth::Service> shop)
      : gateway_(std::move(gateway)),
        analyses_(std::move(analyses)),
        copies_(std::move(copies)),
        shop_(std::move(shop)) {}

  void DouyinHot(Exchange& ex);                // GET /douyin/hot
  void DouyinCall(Exchange& ex);               // GET, POST /douyin/v1/:action
  void ExtractDouyinCopy(Exchange& ex);        // POST /douyin/extract-copy
  void ListDouyinCopies(Exchange& ex);         // GET /douyin/copies
  void GetDouyinCopy(Exchange& ex);            // GET /douyin/copies/:awemeId
  void OpenDouyinCopyFolder(Exchange& ex);     // POST /douyin/copies/:awemeId/open-folder
  void GetDouyinMedia(Exchange& ex);           // GET /douyin/media/*filepath
  void ListDouyinAnalyses(Exchange& ex);       // GET /douyin/analyses
  void GetDouyinAnalysis(Exchange& ex);        // GET /douyin/analyses/:id
  void SaveDouyinAnalysis(Exchange& ex);       // PUT /douyin/analysis
  void DeleteDouyinAnalysis(Exchange& ex);     // DELETE /douyin/analyses/:id

 private:
  // The Douyin piece, or the 503 answer given.
  template <typename Piece>
  static Piece* requireDouyin(Exchange& ex, const std::shared_ptr<Piece>& piece) {
    // The answer is written here, yet control runs on to return null. A caller must return on null
    // without writing again.
    if (!piece) failNoDouyin(ex);
    // The pointer is borrowed; the handler's shared_ptr keeps the service alive during the call.
    return piece.get();
  }

  std::shared_ptr<douyin::Gateway> gateway_;
  std::shared_ptr<douyin::Analyses> analyses_;
  std::shared_ptr<douyin::Copies> copies_;
  // Tested by hand in ExtractDouyinCopy, because its absence has an error text of its own.
  std::shared_ptr<internal::shopauth::Service> shop_;
};

void DouyinResearchHandler::DouyinHot(Exchange& ex) {
  auto* d = requireDouyin(ex, gateway_);
  if (!d) return;
  relay(ex, d->Hot(ex.req.ctx));
}

void DouyinResearchHandler::DouyinCall(Exchange& ex) {
  auto* d = requireDouyin(ex, gateway_);
  if (!d) return;
  douyin::Query query;
  // Repeated keys are gathered, not overwritten: the pairs a=1, b=2, a=3 become a with [1, 3] and
  // b with [2].
  for (auto& [key, value] : internal::httpx::ParseQuery(ex.req.query)) query[key].push_back(std::move(value));
  std::string body;
  // A body sent with a GET is ignored, so the gateway receives an empty one.
  if (ex.req.method == "POST") body = ex.req.BodyText();
  // The action name is not checked here; the gateway object refuses an unknown one, and its error
  // comes back through relay.
  relay(ex, d->Call(ex.req.ctx, ex.req.method, ex.req.Param("action"), query, body));
}

void DouyinResearchHandler::ExtractDouyinCopy(Exchange& ex) {
  // Comes before the body is decoded, so even broken JSON answers 503 when this service is absent.
  if (!shop_) {
    fail(ex, ErrShopRequired);
    return;
  }
  // These are type checks, not presence checks: an absent aweme_id passes here and is refused
  // later.
  auto body = decodeJSON(ex.req, {{"aweme_id", Field::kString}, {"audio_url", Field::kString},
                                  {"title", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto* d = requireDouyin(ex, copies_);
  if (!d) return;
  std::string aweme_id = Str(*body, "aweme_id");
  std::string title = Str(*body, "title");
  // The result may differ from the audio_url sent: a stale address can be replaced by the one the
  // video info gives. Later steps must use *audio.
  auto audio = d->ResolveAudioPlayURL(ex.req.ctx, aweme_id, Str(*body, "audio_url"));
  if (!audio) {
    failDouyin(ex, audio.error());
    return;
  }
  // Nothing has been stored yet, so a failed transcription leaves no copy behind.
  auto text = shop_->TranscribeAudio(ex.req.ctx, *audio);
  if (!text) {
    failDouyin(ex, text.error());
    return;
  }
  auto saved = d->SaveExtractedCopy(ex.req.ctx, aweme_id, title, *text);
  if (!saved) {
    failDouyin(ex, saved.error());
    return;
  }
  kit::JSON out = view::DouyinCopy(*saved);
  // The copy's view carries no text, so it is added here, together with the address that was
  // really transcribed.
  out["text"] = *text;
  out["audio_url"] = *audio;
  reply(ex, out);
}

void DouyinResearchHandler::ListDouyinCopies(Exchange& ex) {
  auto* d = requireDouyin(ex, copies_);
  if (!d) return;
  auto copies = d->ListCopies(ex.req.ctx);
  if (!copies) {
    failApp(ex, copies.error());
    return;
  }
  // Started as an array so that no copies gives [] and not null.
  kit::JSON list = kit::JSON::array();
  for (const auto& c : *copies) list.push_back(view::DouyinCopy(c));
  reply(ex, kit::JSON{{"list", std::move(list)}});
}

void DouyinResearchHandler::GetDouyinCopy(Exchange& ex) {
  auto* d = requireDouyin(ex, copies_);
  if (!d) return;
  // The pair holds the text first and the stored record second.
  auto got = d->ReadCopy(ex.req.ctx, ex.req.Param("awemeId"));
  if (!got) {
    failDouyin(ex, got.error());
    return;
  }
  kit::JSON out = view::DouyinCopy(got->second);
  out["text"] = got->first;
  reply(ex, out);
}

void DouyinResearchHandler::OpenDouyinCopyFolder(Exchange& ex) {
  auto* d = requireDouyin(ex, copies_);
  if (!d) return;
  if (auto st = d->OpenCopyFolder(ex.req.ctx, ex.req.Param("awemeId")); !st) {
    failDouyin(ex, st.error());
    return;
  }
  ok(ex);
}

void DouyinResearchHandler::GetDouyinMedia(Exchange& ex) {
  auto* d = requireDouyin(ex, analyses_);
  if (!d) return;
  // A climb in the URL itself is refused before anything is looked up.
  if (internal::fileserver::RefuseDotDot(ex)) return;
  // RefuseDotDot has already answered when it returns true, so this lookup sees only paths it let
  // through, such as acc/1.webp.
  auto file = d->OpenMedia(ex.req.Param("filepath"));
  if (!file) {
    failApp(ex, file.error());
    return;
  }
  // The content type comes from OpenMedia, not from the bytes: a cached x.html goes out as
  // image/jpeg. Ranges and conditional requests are answered in this call.
  internal::httpapi::ServeUserFile(
      ex, {file->Path, douyin::canonicalMediaRoot(d->mediaRoot()), file->ContentType, {}});
}

void DouyinResearchHandler::ListDouyinAnalyses(Exchange& ex) {
  auto* d = requireDouyin(ex, analyses_);
  if (!d) return;
  auto all = d->ListAnalyses(ex.req.ctx);
  if (!all) {
    failApp(ex, all.error());
    return;
  }
  // The summaries are already JSON text, so they are joined by hand; stored as strings in a
  // kit::JSON they would be quoted again. Two summaries A and B give {"list":[A,B]}, none gives
  // {"list":[]}.
  std::string out = "{\"list\":[";
  for (size_t i = 0; i < all->size(); ++i) {
    if (i > 0) out += ',';
    out += view::DouyinAnalysisSummary((*all)[i]);
  }
  out += "]}";
  ex.JSON(Code::kOk, out);
}

void DouyinResearchHandler::GetDouyinAnalysis(Exchange& ex) {
  auto* d = requireDouyin(ex, analyses_);
  if (!d) return;
  // The id may be the record's own or the author's secUid; both find the same analysis.
  auto a = d->GetAnalysis(ex.req.ctx, ex.req.Param("id"));
  if (!a) {
    failApp(ex, a.error());
    return;
  }
  ex.JSON(Code::kOk, view::DouyinAnalysis(*a));
}

void DouyinResearchHandler::SaveDouyinAnalysis(Exchange& ex) {
  auto* d = requireDouyin(ex, analyses_);
  if (!d) return;
  // The kAny members pass with whatever type they have and are decoded by SaveAnalysis, so a bad
  // author fails there, while a numeric share_url fails here.
  auto body = decodeJSON(ex.req, {{"share_url", Field::kString},
                                  {"author", Field::kAny},
                                  {"videos", Field::kAny},
                                  {"max_cursor", Field::kString},
                                  {"has_more", Field::kBool},
                                  {"core", Field::kAny},
                                  {"fans", Field::kAny},
                                  {"similar", Field::kAny},
                                  {"trend_compare", Field::kAny},
                                  {"selected_aweme_id", Field::kString},
                                  {"details", Field::kAny}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // An absent member stays empty; null arrives as the text null.
  auto raw = [&](std::string_view key) -> std::string {
    if (!body->is_object()) return "";
    auto it = body->find(key);
    // The difference matters to the save: an absent similar keeps the stored value, while a null
    // core is stored as null.
    return it == body->end() ? std::string() : kit::Dump(*it);
  };
  douyin::DouyinAnalysisInput in;
  in.ShareURL = Str(*body, "share_url");
  in.Author = raw("author");
  in.Videos = raw("videos");
  in.MaxCursor = Str(*body, "max_cursor");
  in.HasMore = internal::httpapi::Flag(*body, "has_more");
  in.Core = raw("core");
  in.Fans = raw("fans");
  in.Similar = raw("similar");
  in.TrendCompare = raw("trend_compare");
  in.SelectedAwemeID = Str(*body, "selected_aweme_id");
  in.Details = raw("details");
  // Saving again for the same author updates the record and keeps its id and created_at. The
  // answer is built from the saved record, whose avatar can point at the cached copy.
  auto saved = d->SaveAnalysis(ex.req.ctx, in);
  if (!saved) {
    failApp(ex, saved.error());
    return;
  }
  ex.JSON(Code::kOk, view::DouyinAnalysis(*saved));
}

void DouyinResearchHandler::DeleteDouyinAnalysis(Exchange& ex) {
  auto* d = requireDouyin(ex, analyses_);
  if (!d) return;
  // A second delete of the same id is an error, 404. Cached media is left in place.
  if (auto st = d->DeleteAnalysis(ex.req.ctx, ex.req.Param("id")); !st) {
    failApp(ex, st.error());
    return;
  }
  ok(ex);
}

}  // namespace

internal::httpx::Routes DouyinResearchRoutes(std::shared_ptr<douyin::Gateway> gateway,
                                             std::shared_ptr<douyin::Analyses> analyses,
                                             std::shared_ptr<douyin::Copies> copies,
                                             std::shared_ptr<internal::shopauth::Service> shop) {
  // Bind receives the shared_ptr, so the handler lives on in the routes after this function
  // returns.
  auto h = std::make_shared<DouyinResearchHandler>(std::move(gateway), std::move(analyses), std::move(copies),
                                                   std::move(shop));
  using H = DouyinResearchHandler;
  // The paths leave out the /api prefix under which the router serves them. The PUT has no id
  // because the record is found by the author in the body.
  return {
      {"GET", "/douyin/hot", Bind(h, &H::DouyinHot)},
      {"GET", "/douyin/v1/:action", Bind(h, &H::DouyinCall)},
      {"POST", "/douyin/v1/:action", Bind(h, &H::DouyinCall)},
      {"POST", "/douyin/extract-copy", Bind(h, &H::ExtractDouyinCopy)},
      {"GET", "/douyin/copies", Bind(h, &H::ListDouyinCopies)},
      {"GET", "/douyin/copies/:awemeId", Bind(h, &H::GetDouyinCopy)},
      {"POST", "/douyin/copies/:awemeId/open-folder", Bind(h, &H::OpenDouyinCopyFolder)},
      {"GET", "/douyin/media/*filepath", Bind(h, &H::GetDouyinMedia)},
      {"GET", "/douyin/analyses", Bind(h, &H::ListDouyinAnalyses)},
      {"GET", "/douyin/analyses/:id", Bind(h, &H::GetDouyinAnalysis)},
      {"PUT", "/douyin/analysis", Bind(h, &H::SaveDouyinAnalysis)},
      {"DELETE", "/douyin/analyses/:id", Bind(h, &H::DeleteDouyinAnalysis)},
  };
}

}  // namespace app::handler
