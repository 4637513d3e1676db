/*
 * Holds the rules for colours, tags and MIME types that file trees share. Tag names become ids
 * through the repository passed in, creating tags as needed; for trash, tags are written out as
 * JSON and later filtered against those still alive. Apart from the constant colour list, no state
 * is kept here.
 */
#include "app/filetree/meta.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "kit/id.h"
#include "kit/json.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace app::filetree {

namespace {

constexpr std::array<std::string_view, 17> kColors = {
    "",    "white", "yellow", "peach",  "mint",  "sky",  "lavender", "rose", "cream",
    "fog", "lemon", "red",    "orange", "green", "blue", "purple",   "gray"};

}  // namespace

bool IsColor(std::string_view color) { return std::find(kColors.begin(), kColors.end(), color) != kColors.end(); }

kit::Result<std::vector<std::string>> ResolveTagNames(const kit::Context& ctx, TagRepository& repo,
                                                      const kit::Error& not_found,
                                                      const std::vector<std::string>& names, const kit::Time& now) {
  std::vector<std::string> seen, ids;
  for (const std::string& raw : names) {
    std::string name(kit::TrimSpace(raw));
    // Compares trimmed names exactly, so "Work" and "work" are looked up separately.
    if (name.empty() || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    auto t = repo.GetTagByName(ctx, name);
    if (t) {
      // Guards against two different names resolving to the same tag, which would list its id
      // twice.
      if (std::find(ids.begin(), ids.end(), t->ID) == ids.end()) ids.push_back(t->ID);
      continue;
    }
    // Only the tree's own not-found error leads to a new tag; on another failure the tag might
    // exist already.
    if (!t.error().Is(not_found)) return kit::Fail(t.error());
    Tag tag{kit::NewID(), name, now, now};
    if (auto s = repo.CreateTag(ctx, tag); !s) return kit::Fail(s.error());
    ids.push_back(tag.ID);
  }
  return ids;
}

void KeepLiveTags(const std::vector<Tag>& live, std::vector<Tag>& tags) {
  // Survivors keep their order, and an empty live list removes them all.
  std::erase_if(tags, [&](const Tag& t) {
    return std::none_of(live.begin(), live.end(), [&](const Tag& x) { return x.ID == t.ID; });
  });
}

std::string TrashTime(const kit::Time& t) { return kit::FormatRFC3339Nano(t.UTC()); }

kit::OrderedJSON TrashTagsJSON(const std::vector<Tag>& tags) {
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const Tag& t : tags) {
    kit::OrderedJSON tj;
    tj["ID"] = t.ID;
    tj["Name"] = t.Name;
    tj["CreatedAt"] = TrashTime(t.CreatedAt);
    tj["UpdatedAt"] = TrashTime(t.UpdatedAt);
    out.push_back(std::move(tj));
  }
  return out;
}

void AddSystemMimeTypes(std::unordered_map<std::string, std::string>& table) {
  // If the file cannot be opened, the first getline fails and the table stays as it was.
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    while (words >> ext) {
      std::string key = ".";
      key += kit::AsciiLower(ext);
      // emplace leaves an existing key alone, so earlier entries win, including those from earlier
      // lines. A line "text/plain txt TEXT" offers ".txt" and ".text".
      table.emplace(std::move(key), type);
    }
  }
}

}  // namespace app::filetree
