/*
 * Fetches search results, comments and shared works from Douyin and Xiaohongshu through the
 * gateway and turns both platforms' answers into common page types. A fetch function names its
 * platform action and parameters, callPlatform sends them and returns the raw body, and a matching
 * decoder reads it. Decoders share one template, in which a reader keeps the first type mismatch
 * and answers later reads with zero values; a single check at the end then fails the whole answer.
 * Paging tokens from one page are meant to go into the next call, and their meaning differs by
 * platform.
 */
#include "app/customerfind/fetch.h"

#include <fmt/format.h>

#include <optional>

#include "app/customerfind/links.h"
#include "internal/shopapi/catalogue.h"
#include "kit/json.h"
#include "kit/text.h"

namespace app::customerfind {

namespace {

// Reads the members of a gateway answer as the fetchers want them: a
// missing or null member is the zero value, a member of another type is
// the first error, kept until the end of the decode.
class answerReader {
 public:
  std::optional<kit::Error> err;

  std::string Str(const kit::JSON* obj, std::string_view key) {
    const kit::JSON* v = member(obj, key);
    if (!v) return "";
    // The comma expression records the mismatch and then returns the zero value; the Int, Bool,
    // Obj and Arr readers do the same.
    if (!v->is_string()) return mismatch(*v, key, "string"), "";
    return v->get<std::string>();
  }
  int64_t Int(const kit::JSON* obj, std::string_view key) {
    const kit::JSON* v = member(obj, key);
    if (!v) return 0;
    if (v->is_number_unsigned()) {
      // Refused because the cast below would turn a larger value negative.
      if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return mismatch(*v, key, "int64"), 0;
      return static_cast<int64_t>(v->get<uint64_t>());
    }
    if (!v->is_number_integer()) return mismatch(*v, key, "int64"), 0;
    return v->get<int64_t>();
  }
  bool Bool(const kit::JSON* obj, std::string_view key) {
    const kit::JSON* v = member(obj, key);
    if (!v) return false;
    if (!v->is_boolean()) return mismatch(*v, key, "bool"), false;
    return v->get<bool>();
  }
  // The member as an object; null when missing, null or of another type.
  const kit::JSON* Obj(const kit::JSON* obj, std::string_view key) {
    const kit::JSON* v = member(obj, key);
    if (!v) return nullptr;
    if (!v->is_object()) return mismatch(*v, key, "object"), nullptr;
    return v;
  }
  const kit::JSON* Arr(const kit::JSON* obj, std::string_view key) {
    const kit::JSON* v = member(obj, key);
    if (!v) return nullptr;
    if (!v->is_array()) return mismatch(*v, key, "array"), nullptr;
    return v;
  }
  // An element of a list that must be an object (null reads as empty).
  const kit::JSON* Item(const kit::JSON& v, std::string_view list) {
    // A null element gives a null object, from which the other readers then return zero values
    // without an error.
    if (v.is_null()) return nullptr;
    if (!v.is_object()) return mismatch(v, list, "object"), nullptr;
    return &v;
  }

 private:
  const kit::JSON* member(const kit::JSON* obj, std::string_view key) {
    // Accepting a null object lets reads be chained: with "video" missing, "stats" and its
    // "comment" read as null and 0. After an error this also stops further lookups.
    if (!obj || err) return nullptr;
    auto it = obj->find(key);
    if (it == obj->end() || it->is_null()) return nullptr;
    return &*it;
  }
  void mismatch(const kit::JSON& v, std::string_view key, std::string_view want) {
    // Keeps the earliest mismatch, which names the field that actually broke the decode.
    if (!err) err = kit::Errorf("json: cannot unmarshal {} into field {} of type {}", kit::JSONTypeName(v), key, want);
  }
};

// The decoded answer's top level: an object, or null for an empty answer
// that is JSON null.
kit::Result<kit::JSON> parseAnswer(std::string_view body, std::string_view what) {
  auto parsed = kit::ParseJSON(body);
  if (!parsed) return kit::Fail(kit::Wrap(parsed.error(), "decode {}", what));
  // Arrays, strings and numbers are refused here, so the readers can rely on having an object or
  // null.
  if (!parsed->is_null() && !parsed->is_object()) {
    return kit::Failf("decode {}: json: cannot unmarshal {} into answer object", what, kit::JSONTypeName(*parsed));
  }
  return parsed;
}

kit::Status decodeFailed(answerReader& r, std::string_view what) {
  if (!r.err) return {};
  return kit::Fail(kit::Wrap(*r.err, "decode {}", what));
}

std::string trimmed(const std::string& s) { return std::string(kit::TrimSpace(s)); }

// Decodes an answer into T: read(reader, top-level object or null, out)
// reads the members; the first mismatch fails the whole answer.
template <typename T, typename Read>
kit::Result<T> decodeAnswer(std::string_view body, std::string_view what, Read&& read) {
  auto j = parseAnswer(body, what);
  if (!j) return kit::Fail(j.error());
  answerReader r;
  T out;
  // For a JSON null the reader gets a null root, so every field reads as its zero value and the
  // result is an empty page with no more to come.
  read(r, j->is_object() ? &*j : nullptr, out);
  // Must run after read: only here does a kept mismatch turn into a failure and the partly filled
  // result get dropped.
  if (auto st = decodeFailed(r, what); !st) return kit::Fail(st.error());
  return out;
}

// Calls fn with each element of the answer's "list" (null for a null
// element) until a member fails to read.
template <typename Fn>
void eachListItem(answerReader& r, const kit::JSON* root, Fn&& fn) {
  const kit::JSON* list = r.Arr(root, "list");
  if (!list) return;
  for (const auto& raw : *list) {
    // Null elements are still passed on, so the callbacks must cope with a null item.
    fn(r.Item(raw, "list"));
    // Ends the list only; the caller's later top-level reads come back as zero values until
    // decodeAnswer reports the error.
    if (r.err) return;
  }
}

}  // namespace

// Returns the raw answer body, or a failure for an encoding, gateway or status problem. Decoding
// is left to the caller.
kit::Result<std::string> callPlatform(const kit::Context& ctx, const Gateway& caller, std::string_view platform,
                                      std::string_view action, const std::map<std::string, std::string>& params) {
  // The action table picks the HTTP method, which decides below whether a body is sent.
  std::string method = internal::shopapi::PlatformActionHTTPMethod(platform, action);
  Query query;
  kit::JSON body_obj = kit::JSON::object();
  for (const auto& [k, v] : params) {
    // Empty values are left out of both the query and the body, so a first page with an empty
    // cursor sends no cursor at all.
    if (v.empty()) continue;
    query[k].push_back(v);
    body_obj[k] = v;
  }
  std::string body;
  // The query is passed whatever the method; only POST also carries the parameters as JSON.
  if (method == "POST") {
    try {
      body = kit::Dump(body_obj);
    } catch (const std::exception& e) {
      return kit::Fail(kit::Wrap(kit::Error(e.what()), "{} {} encode body", platform, action));
    }
  }
  internal::shopapi::Reply reply = caller.Platform(ctx, method, platform, action, query, body);
  // Checked before the status, since a call that failed in the gateway may have no status worth
  // reading.
  if (reply.error) return kit::Fail(*reply.error);
  // Only statuses below 300 count as success, so redirects fail too. The trimmed body goes into
  // the message to show what the platform answered.
  if (reply.status >= 300) {
    return kit::Failf("{} {} status {}: {}", platform, action, reply.status, kit::TrimSpace(reply.body));
  }
  // The body is a member of a local, which a plain return would copy; the explicit move avoids
  // that.
  return std::move(reply.body);
}

// Keeps only entries of kind "video" with an ID. Other entries are skipped without failing the
// page, so a page may hold fewer works than the answer listed.
kit::Result<SearchPage> decodeDouyinSearch(std::string_view body) {
  return decodeAnswer<SearchPage>(body, "douyin search", [](answerReader& r, const kit::JSON* root, SearchPage& page) {
    eachListItem(r, root, [&](const kit::JSON* item) {
      std::string kind = r.Str(item, "kind");
      const kit::JSON* video = r.Obj(item, "video");
      std::string id = trimmed(r.Str(video, "awemeId"));
      std::string desc = r.Str(video, "desc");
      std::string share = r.Str(video, "shareUrl");
      int64_t count = r.Int(r.Obj(video, "stats"), "comment");
      // Tested after all the reads, so a member of the wrong type fails the answer even in an
      // entry that would have been skipped.
      if (r.err || kind != "video" || id.empty()) return;
      Work w;
      w.ID = id;
      w.Title = trimmed(desc);
      w.URL = trimmed(share);
      // Without a share link the address is built from the ID, so a kept work has a URL either
      // way.
      if (w.URL.empty()) w.URL = fmt::format("{}/video/{}", kDouyinWebBase, id);
      w.CommentCount = count;
      page.works.push_back(std::move(w));
    });
    // For Douyin token1 is the cursor and token2 the search ID, matching the cursor and search_id
    // arguments of searchDouyin. The Xiaohongshu decoder fills the same two fields differently.
    page.token1 = r.Str(root, "cursor");
    page.token2 = r.Str(root, "searchId");
    page.has_more = r.Bool(root, "hasMore");
  });
}

kit::Result<CommentPage> decodeDouyinComments(std::string_view body) {
  return decodeAnswer<CommentPage>(body, "douyin comments", [](answerReader& r, const kit::JSON* root,
                                                              CommentPage& page) {
    eachListItem(r, root, [&](const kit::JSON* item) {
      const kit::JSON* author = r.Obj(item, "author");
      Comment c;
      c.ID = trimmed(r.Str(item, "cid"));
      c.UserID = trimmed(r.Str(author, "uid"));
      std::string sec_uid = r.Str(author, "secUid");
      c.Nickname = trimmed(r.Str(author, "nickname"));
      std::string label = r.Str(item, "ipLabel");
      std::string location = r.Str(author, "ipLocation");
      std::string city = r.Str(author, "city");
      // The comment text is stored untrimmed, unlike the IDs and the nickname.
      c.Text = r.Str(item, "text");
      c.AtUnix = r.Int(item, "createTime");
      // Leaves before a half-read comment is added to the page.
      if (r.err) return;
      c.UserURL = leadUserURL("douyin", c.UserID, sec_uid);
      // Tries the comment's own label first, then the author's location, then the city, and takes
      // the first that DisplayRegion doesn't turn into an empty string. If none gives one, the
      // region stays empty.
      for (const std::string* region : {&label, &location, &city}) {
        c.Region = DisplayRegion(*region);
        if (!c.Region.empty()) break;
      }
      page.comments.push_back(std::move(c));
    });
    page.cursor = r.Str(root, "cursor");
    page.has_more = r.Bool(root, "hasMore");
  });
}

kit::Result<ShareWork> decodeDouyinShare(std::string_view body) {
  auto w = decodeAnswer<ShareWork>(body, "douyin share", [](answerReader& r, const kit::JSON* root, ShareWork& w) {
    w.aweme_id = trimmed(r.Str(root, "awemeId"));
    w.desc = trimmed(r.Str(root, "desc"));
    w.comment_count = r.Int(r.Obj(root, "stats"), "comment");
  });
  // The ID is required: a JSON null or an object without awemeId decodes without error and is
  // refused only here.
  if (w && w->aweme_id.empty()) return kit::Fail("douyin share missing aweme id");
  return w;
}

kit::Result<SearchPage> decodeXiaohongshuSearch(std::string_view body) {
  // Held outside the reader because has_more depends on both numbers and is worked out only once
  // the decode has succeeded.
  int64_t current = 0, next = 0;
  auto page = decodeAnswer<SearchPage>(body, "xiaohongshu search", [&](answerReader& r, const kit::JSON* root,
                                                                      SearchPage& page) {
    eachListItem(r, root, [&](const kit::JSON* item) {
      std::string id = trimmed(r.Str(item, "noteId"));
      std::string title = trimmed(r.Str(item, "title"));
      std::string desc = trimmed(r.Str(item, "desc"));
      int64_t count = r.Int(item, "comments");
      // A note without an ID is skipped, since its link is built from that ID.
      if (r.err || id.empty()) return;
      Work w;
      w.ID = id;
      // Notes without a title show their description instead.
      w.Title = title.empty() ? desc : title;
      w.URL = fmt::format("{}/explore/{}", kXiaohongshuWebBase, id);
      w.CommentCount = count;
      page.works.push_back(std::move(w));
    });
    // Here token1 is the search ID and token2 the session ID, in line with the search_id and
    // search_session_id arguments of searchXiaohongshu.
    page.token1 = r.Str(root, "searchId");
    page.token2 = r.Str(root, "searchSessionId");
    current = r.Int(root, "page");
    next = r.Int(root, "nextPage");
  });
  if (!page) return page;
  // The answer's page numbers decide: page 1 with nextPage 2 has more, while page 3 with nextPage
  // 3 does not. A missing nextPage reads as 0 and ends the paging.
  page->has_more = current < next && next > 0;
  page->page = next;
  return page;
}

kit::Result<CommentPage> decodeXiaohongshuComments(std::string_view body) {
  return decodeAnswer<CommentPage>(body, "xiaohongshu comments", [](answerReader& r, const kit::JSON* root,
                                                                   CommentPage& page) {
    eachListItem(r, root, [&](const kit::JSON* item) {
      const kit::JSON* user = r.Obj(item, "user");
      Comment c;
      c.UserID = trimmed(r.Str(user, "userId"));
      c.Nickname = trimmed(r.Str(user, "nickname"));
      c.ID = trimmed(r.Str(item, "commentId"));
      std::string location = r.Str(item, "ipLocation");
      c.Text = r.Str(item, "content");
      c.AtUnix = r.Int(item, "timestamp");
      if (r.err) return;
      // Only one user ID is read from this answer, so the second ID, which Douyin fills with
      // secUid, is passed empty.
      c.UserURL = leadUserURL("xiaohongshu", c.UserID, "");
      c.Region = DisplayRegion(location);
      page.comments.push_back(std::move(c));
    });
    page.cursor = r.Str(root, "cursor");
    page.has_more = r.Bool(root, "hasMore");
  });
}

// On the first page cursor and search_id are empty and so not sent; later pages pass token1 and
// token2 of the page before.
kit::Result<SearchPage> searchDouyin(const kit::Context& ctx, const Gateway& caller, std::string_view keyword,
                                     std::string_view cursor, std::string_view search_id) {
  auto body = callPlatform(ctx, caller, "douyin", "multi_search",
                           {{"keyword", std::string(keyword)},
                            {"cursor", std::string(cursor)},
                            {"search_id", std::string(search_id)}});
  if (!body) return kit::Fail(body.error());
  return decodeDouyinSearch(*body);
}

kit::Result<CommentPage> commentsDouyin(const kit::Context& ctx, const Gateway& caller, std::string_view aweme_id,
                                        std::string_view cursor) {
  // Asks for 20 comments per call; the cursor is dropped while it is empty.
  auto body = callPlatform(ctx, caller, "douyin", "video_comments",
                           {{"count", "20"}, {"aweme_id", std::string(aweme_id)}, {"cursor", std::string(cursor)}});
  if (!body) return kit::Fail(body.error());
  return decodeDouyinComments(*body);
}

kit::Result<ShareWork> douyinWorkByShare(const kit::Context& ctx, const Gateway& caller,
                                         std::string_view share_url) {
  auto body = callPlatform(ctx, caller, "douyin", "video_by_share", {{"share_url", std::string(share_url)}});
  if (!body) return kit::Fail(body.error());
  auto w = decodeDouyinShare(*body);
  if (!w) return kit::Fail(w.error());
  // The decoder doesn't set a URL, so the link the caller gave is kept as the work's address.
  w->url = std::string(share_url);
  return w;
}

kit::Result<SearchPage> searchXiaohongshu(const kit::Context& ctx, const Gateway& caller, std::string_view keyword,
                                          std::string_view search_id, int64_t page,
                                          std::string_view search_session_id) {
  // Page 0 or 1 becomes an empty string, which callPlatform leaves out, so a page number is sent
  // only from page 2 on.
  auto body = callPlatform(ctx, caller, "xiaohongshu", "search_notes",
                           {{"keyword", std::string(keyword)},
                            {"page", page > 1 ? std::to_string(page) : std::string()},
                            {"search_id", std::string(search_id)},
                            {"search_session_id", std::string(search_session_id)}});
  if (!body) return kit::Fail(body.error());
  return decodeXiaohongshuSearch(*body);
}

// An empty note_id or share_text is left out of the request like an empty cursor, so a caller can
// identify the note by whichever it has.
kit::Result<CommentPage> commentsXiaohongshu(const kit::Context& ctx, const Gateway& caller,
                                             std::string_view note_id, std::string_view share_text,
                                             std::string_view cursor) {
  auto body = callPlatform(ctx, caller, "xiaohongshu", "note_comments",
                           {{"note_id", std::string(note_id)},
                            {"share_text", std::string(share_text)},
                            {"cursor", std::string(cursor)}});
  if (!body) return kit::Fail(body.error());
  return decodeXiaohongshuComments(*body);
}

}  // namespace app::customerfind
