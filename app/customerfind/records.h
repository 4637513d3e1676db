// The records that cross customer finding's runner, its fetchers and its
// model filters. Plain values.
#pragma once

#include <cstdint>
#include <string>

namespace app::customerfind {

// One candidate work on a platform. CommentCount below 0: unknown.
struct Work {
  std::string ID;
  std::string Title;
  std::string URL;
  int64_t CommentCount = 0;
};

// One fetched comment. Text is as the platform gave it; AtUnix is the
// platform's stamp (seconds or milliseconds, 0 or less when unknown).
struct Comment {
  std::string ID;
  std::string UserID;
  std::string UserURL;
  std::string Nickname;
  std::string Region;
  std::string Text;
  int64_t AtUnix = 0;
};

}  // namespace app::customerfind
