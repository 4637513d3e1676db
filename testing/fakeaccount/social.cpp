/*
 * Answers five Douyin and Xiaohongshu routes from pages that a test stores beforehand. The
 * constructor registers one handler per route on the server; each handler reads its key and page
 * from the query, looks up the stored pages and builds the JSON with the paging fields of that
 * platform. Setters and handlers share the maps, the stuck ids and the latency under one mutex.
 * Douyin and the Xiaohongshu comments count pages from 0 in a cursor, while the Xiaohongshu search
 * counts from 1.
 */
#include "testing/fakeaccount/social.h"

#include <string>

namespace testing::fakeaccount {

namespace {

// The page a cursor names: "" is the first, else its number.
size_t pageOf(const std::optional<std::string>& cursor) {
  if (!cursor || cursor->empty()) return 0;
  // stoul throws on text without a leading number and on numbers out of range; both then mean the
  // first page.
  try {
    return static_cast<size_t>(std::stoul(*cursor));
  } catch (...) {
    return 0;
  }
}

// The two places are separate: ip_label belongs to the comment, ip_location and city to its
// author.
nlohmann::json douyinCommentJSON(const SocialComment& c) {
  return {{"cid", c.id},
          {"text", c.text},
          {"createTime", c.at},
          {"ipLabel", c.ip_label},
          {"digg", 0},
          {"author",
           {{"uid", c.user_id},
            {"secUid", c.sec_uid},
            {"nickname", c.nickname},
            {"ipLocation", c.ip_location},
            {"city", c.city}}}};
}

nlohmann::json xhsCommentJSON(const SocialComment& c) {
  // ipLocation is filled from ip_label here; the ip_location field is not used for this platform.
  nlohmann::json j = {{"commentId", c.id}, {"content", c.text}, {"timestamp", c.at}, {"ipLocation", c.ip_label}};
  if (c.no_user) {
    // The key stays present with a null value, so a reader meets null and not a missing field.
    j["user"] = nullptr;
  } else {
    j["user"] = {{"userId", c.user_id}, {"nickname", c.nickname}};
  }
  return j;
}

}  // namespace

// The handlers hold a bare pointer to this object, so it must stay alive and in place for as long
// as the server may call them.
SocialGateway::SocialGateway(Server& server) {
  server.On("POST", "/api/douyin/v1/multi_search", [this](const Request& r) { return douyinSearch(r); });
  server.On("GET", "/api/douyin/v1/video_comments", [this](const Request& r) { return douyinComments(r); });
  server.On("GET", "/api/douyin/v1/video_by_share", [this](const Request& r) { return douyinShare(r); });
  server.On("GET", "/api/xiaohongshu/v1/search_notes", [this](const Request& r) { return xiaohongshuSearch(r); });
  server.On("GET", "/api/xiaohongshu/v1/note_comments", [this](const Request& r) { return xiaohongshuComments(r); });
}

// Replaces all pages of that keyword, so a test passes the full set in one call.
void SocialGateway::DouyinSearch(const std::string& keyword, WorkPages pages) {
  std::lock_guard lock(mu_);
  douyin_search_[keyword] = std::move(pages);
}
void SocialGateway::DouyinComments(const std::string& aweme_id, CommentPages pages) {
  std::lock_guard lock(mu_);
  douyin_comments_[aweme_id] = std::move(pages);
}
void SocialGateway::DouyinShare(const std::string& share_url, SocialWork work) {
  std::lock_guard lock(mu_);
  douyin_share_[share_url] = std::move(work);
}
void SocialGateway::XiaohongshuSearch(const std::string& keyword, WorkPages pages) {
  std::lock_guard lock(mu_);
  xhs_search_[keyword] = std::move(pages);
}
void SocialGateway::XiaohongshuComments(const std::string& note_id, CommentPages pages) {
  std::lock_guard lock(mu_);
  xhs_comments_[note_id] = std::move(pages);
}
// Both comment handlers check this one set, so an id marked here is stuck on either platform.
void SocialGateway::StuckCursor(const std::string& work_id) {
  std::lock_guard lock(mu_);
  stuck_.insert(work_id);
}
void SocialGateway::SetLatency(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  latency_ = d;
}

// Only sets the delay field and does not sleep here. It locks mu_, which is not recursive, so
// callers must have released it first.
Reply SocialGateway::delayed(Reply r) {
  std::lock_guard lock(mu_);
  r.delay = latency_;
  return r;
}

Reply SocialGateway::douyinSearch(const Request& req) {
  // The keyword is read from the query string, although this route is a POST.
  std::string keyword = req.QueryValue("keyword").value_or("");
  size_t page = pageOf(req.QueryValue("cursor"));
  nlohmann::json list = nlohmann::json::array();
  bool more = false;
  {
    std::lock_guard lock(mu_);
    auto it = douyin_search_.find(keyword);
    // An unknown keyword or a page past the end leaves the list empty and hasMore false.
    if (it != douyin_search_.end() && page < it->second.size()) {
      for (const auto& w : it->second[page]) {
        list.push_back({{"kind", w.kind},
                        {"video",
                         {{"awemeId", w.id}, {"desc", w.title}, {"shareUrl", w.share_url},
                          {"stats", {{"comment", w.comments}, {"digg", 1}}}}}});
      }
      // With two pages, page 0 reports more and page 1 does not.
      more = page + 1 < it->second.size();
    }
  }
  // The cursor names the following page even on the last one, so hasMore is what ends the paging.
  // The search id depends on the keyword's length alone, so keywords of equal length share it.
  return delayed(Reply::JSON(200, {{"list", list},
                                   {"cursor", std::to_string(page + 1)},
                                   {"searchId", "sid-" + std::to_string(keyword.size())},
                                   {"hasMore", more}}));
}

Reply SocialGateway::douyinComments(const Request& req) {
  std::string id = req.QueryValue("aweme_id").value_or("");
  size_t page = pageOf(req.QueryValue("cursor"));
  nlohmann::json list = nlohmann::json::array();
  bool more = false;
  std::string cursor = std::to_string(page + 1);
  {
    std::lock_guard lock(mu_);
    auto it = douyin_comments_.find(id);
    if (it != douyin_comments_.end() && page < it->second.size()) {
      for (const auto& c : it->second[page]) list.push_back(douyinCommentJSON(c));
      more = page + 1 < it->second.size();
    }
    // Comes after the lookup so that it overrides the normal result, and also applies to an id
    // with no stored pages.
    if (stuck_.count(id)) {
      more = true;
      // Sends back the cursor that came in, or "" on a first request, so a client that follows it
      // gets the same page again.
      cursor = req.QueryValue("cursor").value_or("");
    }
  }
  // The total is always 0, whatever number of comments is stored.
  return delayed(Reply::JSON(200, {{"list", list}, {"cursor", cursor}, {"hasMore", more}, {"total", 0}}));
}

Reply SocialGateway::douyinShare(const Request& req) {
  std::string url = req.QueryValue("share_url").value_or("");
  // Held to the end because the reply reads the stored work. That is why the delay is set directly
  // here: calling delayed would lock mu_ a second time.
  std::lock_guard lock(mu_);
  auto it = douyin_share_.find(url);
  // An unknown link still answers 200, with an empty awemeId as the sign that nothing was found.
  if (it == douyin_share_.end()) {
    Reply r = Reply::JSON(200, {{"awemeId", ""}, {"desc", ""}});
    r.delay = latency_;
    return r;
  }
  Reply r = Reply::JSON(
      200, {{"awemeId", it->second.id}, {"desc", it->second.title}, {"stats", {{"comment", it->second.comments}}}});
  r.delay = latency_;
  return r;
}

Reply SocialGateway::xiaohongshuSearch(const Request& req) {
  std::string keyword = req.QueryValue("keyword").value_or("");
  // Pages start at 1 here, so a missing, zero or unreadable page is raised to 1.
  size_t page = std::max<size_t>(1, pageOf(req.QueryValue("page")));
  nlohmann::json list = nlohmann::json::array();
  // Zero means there is no further page. With two pages stored, page 1 gives nextPage 2 and page 2
  // gives 0.
  size_t next = 0;
  {
    std::lock_guard lock(mu_);
    auto it = xhs_search_.find(keyword);
    if (it != xhs_search_.end() && page <= it->second.size()) {
      // Turns the page number, counted from 1, into an index; the raise to 1 above keeps this from
      // going below zero.
      for (const auto& w : it->second[page - 1]) {
        list.push_back({{"noteId", w.id}, {"title", w.title}, {"desc", w.title + " desc"}, {"comments", w.comments}});
      }
      if (page < it->second.size()) next = page + 1;
    }
  }
  return delayed(Reply::JSON(200, {{"list", list},
                                   {"searchId", "xs-id"},
                                   {"searchSessionId", "xs-session"},
                                   {"page", page},
                                   {"nextPage", next}}));
}

Reply SocialGateway::xiaohongshuComments(const Request& req) {
  std::string id = req.QueryValue("note_id").value_or("");
  // A request without a note id is looked up by its share text. The same value is checked against
  // the stuck ids, so such a work must be marked by its share text.
  if (id.empty()) id = req.QueryValue("share_text").value_or("");
  size_t page = pageOf(req.QueryValue("cursor"));
  nlohmann::json list = nlohmann::json::array();
  bool more = false;
  std::string cursor = std::to_string(page + 1);
  {
    std::lock_guard lock(mu_);
    auto it = xhs_comments_.find(id);
    if (it != xhs_comments_.end() && page < it->second.size()) {
      for (const auto& c : it->second[page]) list.push_back(xhsCommentJSON(c));
      more = page + 1 < it->second.size();
    }
    if (stuck_.count(id)) {
      more = true;
      cursor = req.QueryValue("cursor").value_or("");
    }
  }
  return delayed(Reply::JSON(200, {{"list", list}, {"cursor", cursor}, {"hasMore", more}}));
}

}  // namespace testing::fakeaccount
