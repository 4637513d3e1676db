/*
 * Turns what the platforms give about a commenter or a work into what a lead shows. Profile links
 * are put together from a trimmed id, and both link functions share one test for the form of a
 * Douyin sec uid. Regions that hold a Han character stay as they are, and others are looked up in
 * a fixed table of English names. A link's platform is found by searching its lowercased text for
 * known domains. Nothing is stored between calls.
 */
#include "app/customerfind/links.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "kit/text.h"

namespace app::customerfind {

namespace {

// The domains must be in lower case, since platformOfLink searches a lowercased copy of the link.
constexpr std::string_view kXiaohongshuDomain = "xiaohongshu.com";
constexpr std::string_view kXiaohongshuShortDomain = "xhslink.com";
constexpr std::string_view kDouyinDomain = "douyin.com";
constexpr std::string_view kDouyinShareDomain = "iesdouyin.com";

// The blocks of the Han script (Unicode Scripts.txt).
constexpr std::array<std::pair<int32_t, int32_t>, 19> kHanRanges = {{
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},   {0x3007, 0x3007},
    {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},
    {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3}, {0x16FF0, 0x16FF1}, {0x20000, 0x2A6DF}, {0x2A700, 0x2EBE0},
    {0x2EBF0, 0x2EE5D}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A}, {0x31350, 0x323AF},
}};

// The key must be in lower case, because DisplayRegion lowercases its input and compares the whole
// of it; a key with a capital would never match.
struct regionName {
  std::string_view key;
  std::string_view name;
};
// Provinces and cities share one table, and a place with several spellings has a row for each,
// such as "xian" and "xi'an". Keys must be unique, as the first match ends the search.
constexpr regionName kRegions[] = {
    {"shanghai", "上海"},     {"beijing", "北京"},       {"tianjin", "天津"},     {"chongqing", "重庆"},
    {"anhui", "安徽"},        {"fujian", "福建"},        {"gansu", "甘肃"},       {"guangdong", "广东"},
    {"guangxi", "广西"},      {"guizhou", "贵州"},       {"hainan", "海南"},      {"hebei", "河北"},
    {"heilongjiang", "黑龙江"}, {"henan", "河南"},       {"hong kong", "香港"},   {"hongkong", "香港"},
    {"hubei", "湖北"},        {"hunan", "湖南"},         {"inner mongolia", "内蒙古"}, {"jiangsu", "江苏"},
    {"jiangxi", "江西"},      {"jilin", "吉林"},         {"liaoning", "辽宁"},    {"macau", "澳门"},
    {"macao", "澳门"},        {"ningxia", "宁夏"},       {"qinghai", "青海"},     {"shaanxi", "陕西"},
    {"shandong", "山东"},     {"shanxi", "山西"},        {"sichuan", "四川"},     {"taiwan", "台湾"},
    {"tibet", "西藏"},        {"xinjiang", "新疆"},      {"yunnan", "云南"},      {"zhejiang", "浙江"},
    {"shenzhen", "深圳"},     {"guangzhou", "广州"},     {"chengdu", "成都"},     {"hangzhou", "杭州"},
    {"nanjing", "南京"},      {"wuhan", "武汉"},         {"xian", "西安"},        {"xi'an", "西安"},
    {"suzhou", "苏州"},       {"qingdao", "青岛"},       {"dalian", "大连"},      {"ningbo", "宁波"},
    {"xiamen", "厦门"},       {"changsha", "长沙"},      {"zhengzhou", "郑州"},   {"jinan", "济南"},
    {"hefei", "合肥"},        {"fuzhou", "福州"},        {"kunming", "昆明"},     {"nanning", "南宁"},
    {"haerbin", "哈尔滨"},    {"harbin", "哈尔滨"},      {"changchun", "长春"},   {"shenyang", "沈阳"},
    {"taiyuan", "太原"},      {"nanchang", "南昌"},      {"guiyang", "贵阳"},     {"lanzhou", "兰州"},
    {"yinchuan", "银川"},     {"xining", "西宁"},        {"hohhot", "呼和浩特"},  {"urumqi", "乌鲁木齐"},
    {"lhasa", "拉萨"},        {"sanya", "三亚"},         {"zhuhai", "珠海"},      {"dongguan", "东莞"},
    {"foshan", "佛山"},
};
// A row added or lost breaks the build until this count is changed with it.
static_assert(std::size(kRegions) == 73);

std::string douyinUserPage(std::string_view sec_uid) { return fmt::format("{}/user/{}", kDouyinWebBase, sec_uid); }

}  // namespace

// The length is in bytes, not characters: "MS4" with 17 more passes, with 16 it fails. Trimming
// affects only the local view, so callers must trim the id themselves before using it in a link.
bool IsDouyinSecUID(std::string_view text) {
  std::string_view t = kit::TrimSpace(text);
  return t.size() >= 20 && kit::HasPrefix(t, "MS4");
}

std::string leadUserURL(std::string_view platform, std::string_view user_id, std::string_view sec_uid) {
  if (platform != "douyin") return ResolveUserProfileURL(platform, user_id, "");
  std::string_view sec = kit::TrimSpace(sec_uid);
  // A given sec uid is used without the form test, so even "MS4abc" makes a link. Only the user
  // id, which may be a plain number, has to pass it.
  if (!sec.empty()) return douyinUserPage(sec);
  if (IsDouyinSecUID(user_id)) return douyinUserPage(kit::TrimSpace(user_id));
  return "";
}

std::string ResolveUserProfileURL(std::string_view platform, std::string_view user_id, std::string_view stored_url) {
  std::string_view stored = kit::TrimSpace(stored_url);
  // The stored link wins before the platform is looked at, so it is returned for unknown platforms
  // too.
  if (!stored.empty()) return std::string(stored);
  std::string_view id = kit::TrimSpace(user_id);
  // Without this a blank Xiaohongshu id would give a link that ends in "/profile/".
  if (id.empty()) return "";
  if (platform == "douyin") return IsDouyinSecUID(id) ? douyinUserPage(id) : "";
  if (platform == "xiaohongshu") return fmt::format("{}/user/profile/{}", kXiaohongshuWebBase, id);
  return "";
}

bool HasHan(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // The loop relies on DecodeRune to move i past the character it reads; nothing else here
    // advances it.
    int32_t r = kit::DecodeRune(text, i);
    for (const auto& [lo, hi] : kHanRanges) {
      if (r >= lo && r <= hi) return true;
    }
  }
  return false;
}

std::string DisplayRegion(std::string_view text) {
  std::string_view t = kit::TrimSpace(text);
  if (t.empty()) return "";
  // One Han character is enough, so the mixed "广东 Shenzhen" is returned whole and not half
  // translated.
  if (HasHan(t)) return std::string(t);
  std::string lower = kit::ToLower(t);
  for (const auto& r : kRegions) {
    if (r.key == lower) return std::string(r.name);
  }
  // A place missing from the table is shown as it came, trimmed but with its own capitals.
  return std::string(t);
}

kit::Result<std::string> platformOfLink(std::string_view link) {
  std::string lower = kit::ToLower(link);
  auto has = [&](std::string_view d) { return lower.find(d) != std::string::npos; };
  // The domain may stand anywhere in the link, so the order decides when both occur: a Douyin
  // address with xiaohongshu.com in its query counts as Xiaohongshu.
  if (has(kXiaohongshuDomain) || has(kXiaohongshuShortDomain)) return std::string("xiaohongshu");
  if (has(kDouyinDomain) || has(kDouyinShareDomain)) return std::string("douyin");
  return kit::Failf(kit::ErrorKind::kInvalid, "无法识别作品链接平台: {}", link);
}

}  // namespace app::customerfind
