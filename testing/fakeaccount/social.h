// The platform gateway actions that customer finding reads, served by the
// fake account service with paging: Douyin multi_search (POST), video_comments
// and video_by_share, Xiaohongshu search_notes and note_comments. A test
// gives the result pages per keyword and the comment pages per work; each
// reply carries the tokens of the next page as the gateway does. Unknown
// keywords and works answer an empty last page. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/fakeaccount/fakeaccount.h"

namespace testing::fakeaccount {

struct SocialWork {
  std::string id;
  std::string title;
  int64_t comments = 0;
  std::string share_url;       // Douyin only
  std::string kind = "video";  // Douyin only
};

struct SocialComment {
  std::string id;
  std::string user_id;
  std::string nickname;
  std::string text;
  int64_t at = 0;
  std::string sec_uid;      // Douyin
  std::string ip_label;     // Douyin; Xiaohongshu's ipLocation
  std::string ip_location;  // Douyin author
  std::string city;         // Douyin author
  bool no_user = false;     // Xiaohongshu: "user" is null
};

using WorkPages = std::vector<std::vector<SocialWork>>;
using CommentPages = std::vector<std::vector<SocialComment>>;

class SocialGateway {
 public:
  // Installs the five actions on the server, which must outlive this.
  explicit SocialGateway(Server& server);

  void DouyinSearch(const std::string& keyword, WorkPages pages);
  void DouyinComments(const std::string& aweme_id, CommentPages pages);
  void DouyinShare(const std::string& share_url, SocialWork work);
  void XiaohongshuSearch(const std::string& keyword, WorkPages pages);
  // Keyed by the note id, or by the share text of a work known by its link.
  void XiaohongshuComments(const std::string& note_id, CommentPages pages);
  // The work's comment pages all say there is more, under the same cursor.
  void StuckCursor(const std::string& work_id);
  // Waited before each reply of the five actions.
  void SetLatency(std::chrono::milliseconds d);

 private:
  Reply douyinSearch(const Request& req);
  Reply douyinComments(const Request& req);
  Reply douyinShare(const Request& req);
  Reply xiaohongshuSearch(const Request& req);
  Reply xiaohongshuComments(const Request& req);
  Reply delayed(Reply r);

  std::mutex mu_;
  std::map<std::string, WorkPages> douyin_search_;        // guarded by mu_
  std::map<std::string, CommentPages> douyin_comments_;   // guarded by mu_
  std::map<std::string, SocialWork> douyin_share_;        // guarded by mu_
  std::map<std::string, WorkPages> xhs_search_;           // guarded by mu_
  std::map<std::string, CommentPages> xhs_comments_;      // guarded by mu_
  std::set<std::string> stuck_;                           // guarded by mu_
  std::chrono::milliseconds latency_{0};                  // guarded by mu_
};

}  // namespace testing::fakeaccount
