// What a lead shows of its commenter and where a work link belongs: the
// profile links of Douyin and Xiaohongshu users, the Chinese display form
// of a region given in English, and the platform of a pasted work link.
// Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "kit/error.h"

namespace app::customerfind {

// The web sites' base addresses (no final "/").
inline constexpr std::string_view kDouyinWebBase = "https://www.douyin.com";
inline constexpr std::string_view kXiaohongshuWebBase = "https://www.xiaohongshu.com";

// At least 20 bytes after trimming, beginning "MS4".
bool IsDouyinSecUID(std::string_view text);
// The commenter's profile page: for Douyin from the sec uid, else from a
// user id that has the form of one; for Xiaohongshu from the user id.
std::string leadUserURL(std::string_view platform, std::string_view user_id, std::string_view sec_uid);
// A stored link when there is one, else the profile page the id allows.
std::string ResolveUserProfileURL(std::string_view platform, std::string_view user_id, std::string_view stored_url);
// A Chinese text unchanged; an English province or city name in Chinese.
std::string DisplayRegion(std::string_view text);
// Whether the text holds a character of the Han script.
bool HasHan(std::string_view text);
// "xiaohongshu" or "douyin" by the domains the link holds (Xiaohongshu
// first), else "无法识别作品链接平台: <link>".
kit::Result<std::string> platformOfLink(std::string_view link);

}  // namespace app::customerfind
