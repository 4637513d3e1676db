/*
 * Prepares the texts sent to the model for phrase planning and comment filtering, and turns the
 * model's answers into checked values. On the phrase side, a parsed list is trimmed and freed of
 * repeats, rid of echoes of the seed, given a keyword seed at its front, rid of phrases held by
 * longer ones, and cut to a bound that grows with the target count. The region is added
 * afterwards, and a last pass takes the seed out again, so a seed placed first serves only to push
 * out its own fragments. On the filter side, comments are numbered from 0, and the positions in
 * the answer must be range-checked against that same page.
 */
#include "app/customerfind/planning.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "kit/json.h"
#include "kit/text.h"

namespace app::customerfind {

namespace {

constexpr std::string_view kFence = "```";

// An answer without the code fence a model may put around its JSON: an
// opening fence (with the word json right after it) and a closing one.
std::string_view stripJSONFence(std::string_view answer) {
  // The result is a view into the caller's answer, not a copy, so the answer has to outlive it.
  std::string_view s = kit::TrimSpace(answer);
  // The longer opening is tried first because it also begins with the bare fence. In the other
  // order "```json{}" would become "json{}", which does not parse.
  if (kit::HasPrefix(s, "```json")) s.remove_prefix(7);
  if (kit::HasPrefix(s, kFence)) s.remove_prefix(kFence.size());
  if (kit::HasSuffix(s, kFence)) s.remove_suffix(kFence.size());
  return kit::TrimSpace(s);
}

bool containsText(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// This is an fmt format string: doubled braces print as single ones, and the four {} take the
// target count, lo, n and the closing rule block, in that order. Any literal brace added here must
// be doubled too.
constexpr const char* kPlannerPrompt =
    "你是「潜在客户检索短语」规划助手。用户会描述要找哪些带着真实需求的人（例如：有留学打算的人、正在比价的人、"
    "遇到事情不知道怎么办的人）。\n"
    "你的任务不是扩写品类词，而是写出能在抖音、小红书上搜到「用户本人发的内容」的短语：提问、纠结、求助、办事经历。"
    "这类作品下面的评论区更容易出现目标客户。\n"
    "只输出 JSON，不要解释，不要代码围栏，格式：{{\"keywords\":[\"短语1\",\"短语2\"]}}\n\n"
    "规则：\n"
    "1. 用户本次目标找 {} 位客户，请输出 {} 到 {} 条检索短语；目标越大可以略多，但每条都必须代表一个不同的需求角度。\n"
    "2. 每条短语都要像用户自己会搜、会在评论里问的话：提问、怎么办、怎么选、靠不靠谱、多少钱、流程、纠结、求推荐；"
    "常见长度 8 到 28 个字，不要写成一整段话。\n"
    "3. 不要品类标签、行业术语或口号式的词，例如「美国留学」「留学中介」「雅思培训」「教育行业」：这类词只会搜到机构广告"
    "和科普内容，找不到有需求的人。\n"
    "4. 从需求出发，例如「孩子高二想去美国读本科还来得及吗」「自己申请留学和找中介哪个好」「留学中介费一般要多少钱」"
    "「英国一年制硕士值不值得读」；学这种写法，不要照抄。\n"
    "5. 不要把用户的原话放进列表，改了标点或高度重合也不行。\n"
    "6. 不要堆叠同义词，不要只差「推荐」「测评」「攻略」「避坑」这类后缀的变体，不要把一句话拆开凑数。\n"
    "7. 短语必须能在平台上搜到结果；不要写解释，也不要写每条的数量。\n"
    "{}";

}  // namespace

PhraseBounds phraseBounds(int64_t t) {
  PhraseBounds b;
  // Decided before any arithmetic, so that a huge target cannot overflow.
  if (t > 110) {
    // The cap is already reached at 110, where (110 + 9) / 10 + 3 = 14, so the shortcut gives what
    // the formula would give for larger targets.
    b.n = 14;
  } else {
    // Adding 9 before the integer division rounds up: 10 gives 19 / 10 + 3 = 4, while 11 gives 20
    // / 10 + 3 = 5. Zero and negative targets count as 1, so n is never below 4.
    b.n = std::min<int64_t>(14, (std::max<int64_t>(t, 1) + 9) / 10 + 3);
  }
  // The floor matters only for n = 4, where n - 2 would be 2. As n is at least 4, lo stays below
  // n.
  b.lo = std::max<int64_t>(3, b.n - 2);
  return b;
}

std::string KeywordPromptForTarget(int64_t target_count, std::string_view region_arg) {
  std::string_view region = kit::TrimSpace(region_arg);
  // Only the bounds treat a target below 1 as 1. The prompt still prints the count as given, so 0
  // asks for 0 customers and 3 to 4 phrases.
  PhraseBounds b = phraseBounds(target_count);
  std::string block;
  if (!region.empty()) {
    // This continues the template's numbering after rule 7, and its line break keeps the location
    // rule below on a line of its own.
    block += fmt::format("8. 用户另指定地域：{}。每条短语都必须自然地带上这个地域（或它的常用叫法），不得省略。\n", region);
  }
  block +=
      "【必须遵守】如果用户的需求里写了明确的地点（省、市、区、县、常见的城市或地区名，或能确定某一地点的说法），"
      "每条短语都必须包含这个地点，不得给出不带地点的全国性短语；如果需求里没有地点，不要自己添加地点。";
  // The region reaches the template inside an argument, and fmt does not parse arguments for
  // placeholders, so braces typed in a region come out unchanged.
  return fmt::format(kPlannerPrompt, target_count, b.lo, b.n, block);
}

// Two kinds of failure leave here. A wrong JSON shape, even in one element, rejects the whole
// answer with "parse keyword plan"; a null document, a missing or null list and a list of blanks
// all reach the emptiness check at the end.
kit::Result<std::vector<std::string>> ParseKeywordJSON(std::string_view answer) {
  auto parsed = kit::ParseJSON(stripJSONFence(answer));
  if (!parsed) return kit::Fail(kit::Wrap(parsed.error(), "parse keyword plan"));
  std::vector<std::string> list;
  const kit::JSON& j = *parsed;
  if (!j.is_null()) {
    if (!j.is_object()) {
      return kit::Failf("parse keyword plan: json: cannot unmarshal {} into keyword plan", kit::JSONTypeName(j));
    }
    auto it = j.find("keywords");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_array()) {
        return kit::Failf("parse keyword plan: json: cannot unmarshal {} into field keywords of type []string",
                          kit::JSONTypeName(*it));
      }
      for (const auto& v : *it) {
        if (v.is_null()) {
          // A null element becomes an empty string, which dedupeExact then drops: ["a", null]
          // gives just "a".
          list.emplace_back();
          continue;
        }
        if (!v.is_string()) {
          return kit::Failf("parse keyword plan: json: cannot unmarshal {} into field keywords of type string",
                            kit::JSONTypeName(v));
        }
        list.push_back(v.get<std::string>());
      }
    }
  }
  auto out = dedupeExact(list);
  if (out.empty()) return kit::Fail("keyword plan is empty");
  return out;
}

std::vector<std::string> dedupeExact(const std::vector<std::string>& phrases) {
  std::vector<std::string> out;
  // The set holds views into the input strings, which do not change during the call. Views into
  // out would dangle when it grows and moves its short strings.
  std::unordered_set<std::string_view> seen;
  for (const auto& p : phrases) {
    std::string_view t = kit::TrimSpace(p);
    // Blank phrases are skipped before the insert. For the others, the insert's flag tells a first
    // occurrence from a repeat, so input order is kept.
    if (t.empty() || !seen.insert(t).second) continue;
    out.emplace_back(t);
  }
  return out;
}

// Tells a sentence describing a need from a plain keyword; one sign is enough. The verdict decides
// whether the seed may join the plan and whether phrases containing it count as echoes.
bool looksLikeDemandDescription(std::string_view text) {
  std::string_view t = kit::TrimSpace(text);
  if (t.empty()) return false;
  // Length is in code points, not bytes. Six Chinese characters already take 18 bytes in UTF-8, so
  // a byte count would turn short keywords into descriptions.
  if (kit::RuneCount(t) > 15) return true;
  static constexpr std::array<std::string_view, 7> kMarkers = {"找到", "需要", "的用户", "客户", "想了解", "帮我",
                                                               "想要"};
  for (auto m : kMarkers) {
    if (containsText(t, m)) return true;
  }
  // These are the full-width marks. An ASCII question mark is not among them, so "留学?" stays a
  // keyword while "留学？" does not.
  static constexpr std::array<std::string_view, 6> kMarks = {"，", "。", "！", "？", "；", "、"};
  for (auto m : kMarks) {
    if (containsText(t, m)) return true;
  }
  return false;
}

std::vector<std::string> dropKeywordsEchoingSeed(std::string_view seed_arg, const std::vector<std::string>& phrases) {
  std::string_view seed = kit::TrimSpace(seed_arg);
  // With a blank seed the list is returned as it came, untrimmed; otherwise every kept phrase is
  // trimmed.
  if (seed.empty()) return phrases;
  bool demand = looksLikeDemandDescription(seed);
  std::vector<std::string> out;
  for (const auto& p : phrases) {
    std::string_view t = kit::TrimSpace(p);
    // Equality drops a phrase for either kind of seed, containment only for a description. With
    // the keyword 留学中介, the phrase 留学中介费一般要多少钱 stays.
    if (t == seed || (demand && containsText(t, seed))) continue;
    out.emplace_back(t);
  }
  return out;
}

namespace {

// For each phrase, the most code points of any phrase that holds it as a
// run of bytes, itself included. The phrases' distinct prefixes are the
// nodes of an Aho-Corasick automaton, numbered breadth first; a phrase
// holds another exactly when the other's node lies on the failure chain of
// a node on its own path. So the most code points among the phrases below
// each node (in the trie), carried down the failure links from the deepest
// nodes up, give every phrase's answer at its node. Time and space grow
// with the phrases' bytes, not with their pairs. Index numbers the phrases
// and the nodes (at most one more than the phrases' bytes).
template <typename Index>
std::vector<size_t> longestHolders(const std::vector<std::string>& phrases, const std::vector<size_t>& runes) {
  const size_t n = phrases.size();
  std::vector<Index> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<Index>(i);
  // std::string compares its bytes as unsigned values, the same order child() relies on when it
  // searches labels with a binary search.
  std::sort(order.begin(), order.end(), [&](Index a, Index b) { return phrases[a] < phrases[b]; });
  // The phrases in sorted order, one after the other, so that a walk over
  // neighbours reads neighbouring bytes.
  size_t bytes = 0;
  for (const auto& p : phrases) bytes += p.size();
  std::string text;
  text.reserve(bytes);
  // start and size are indexed by sorted position, while runes, node_of and the result use the
  // caller's positions; order maps the first to the second.
  std::vector<Index> start(n), size(n);
  for (size_t k = 0; k < n; ++k) {
    start[k] = static_cast<Index>(text.size());
    size[k] = static_cast<Index>(phrases[order[k]].size());
    text += phrases[order[k]];
  }
  // Node u stands for the common prefix of the sorted phrases lo[u] ..
  // hi[u], depth[u] bytes long; its children are first_child[u] ..
  // first_child[u+1], by ascending byte (label), as the sort put them.
  std::vector<Index> lo, hi, depth, first_child, fail;
  // The most code points among the phrases below each node.
  std::vector<size_t> best;
  std::vector<unsigned char> label;
  for (auto* v : {&lo, &hi, &depth, &first_child, &fail}) v->reserve(bytes + 2);
  best.reserve(bytes + 1);
  label.reserve(bytes + 1);
  lo.push_back(0);
  hi.push_back(static_cast<Index>(n));
  depth.push_back(0);
  fail.push_back(0);
  // The root lies above every phrase, so it starts with the overall maximum. Taking it needs at
  // least one phrase, which the caller's early return for short lists guarantees.
  best.push_back(*std::max_element(runes.begin(), runes.end()));
  label.push_back(0);
  std::vector<Index> node_of(n);
  auto byte_at = [&](Index k, Index d) { return static_cast<unsigned char>(text[start[k] + d]); };
  // Works only for a node numbered below the one being expanded, since it reads first_child[f +
  // 1]. Failure links satisfy this because they point to earlier nodes.
  auto child = [&](Index f, unsigned char c) -> std::optional<Index> {
    auto begin = label.begin() + first_child[f], end = label.begin() + first_child[f + 1];
    auto it = std::lower_bound(begin, end, c);
    if (it == end || *it != c) return std::nullopt;
    return static_cast<Index>(it - label.begin());
  };
  // The node arrays double as the breadth-first queue: the body appends children, and the loop
  // runs until it catches up with their growing size.
  for (Index u = 0; u < lo.size(); ++u) {
    first_child.push_back(static_cast<Index>(lo.size()));
    const Index d = depth[u];
    Index k = lo[u];
    // A string sorts before its extensions, so phrases ending at this node come first in its
    // range, and duplicates share the node. Those left are longer than d bytes, which keeps
    // byte_at within the phrase.
    for (; k < hi[u] && size[k] == d; ++k) node_of[order[k]] = u;
    while (k < hi[u]) {
      const unsigned char c = byte_at(k, d);
      Index end = k;
      size_t most = 0;
      for (; end < hi[u] && byte_at(end, d) == c; ++end) most = std::max(most, runes[order[end]]);
      // The longest proper suffix of the child's text that is a node.
      Index to = 0;
      // Children of the root keep the root as their link. Searching from the root itself would
      // read first_child[1] before it is set.
      if (u != 0) {
        // Tries ever shorter suffixes of this node's text until one can be extended by c. With
        // "abcd" and "bc", the child "abc" of "ab" starts at the link to "b", finds its child c,
        // and links to "bc".
        for (Index f = fail[u];; f = fail[f]) {
          if (auto w = child(f, c)) {
            to = *w;
            break;
          }
          if (f == 0) break;
        }
      }
      lo.push_back(k);
      hi.push_back(end);
      depth.push_back(d + 1);
      fail.push_back(to);
      best.push_back(most);
      label.push_back(c);
      k = end;
    }
  }
  first_child.push_back(static_cast<Index>(lo.size()));
  // A failure link leads to a shallower node, which comes earlier.
  for (size_t v = lo.size() - 1; v > 0; --v) best[fail[v]] = std::max(best[fail[v]], best[v]);
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = best[node_of[i]];
  return out;
}

}  // namespace

std::vector<std::string> dropContainedKeywords(std::string_view seed_arg, const std::vector<std::string>& phrases) {
  // A lone phrase has nothing to be held by, and longestHolders needs a non-empty list.
  if (phrases.size() < 2) return phrases;
  std::string_view seed = kit::TrimSpace(seed_arg);
  std::vector<size_t> runes;
  runes.reserve(phrases.size());
  for (const auto& p : phrases) runes.push_back(kit::RuneCount(p));
  // The sum of phrases and bytes bounds both kinds of number that longestHolders stores, so one
  // comparison picks a sufficient index width. The narrower type halves the index arrays for
  // ordinary lists.
  size_t nodes = phrases.size();
  for (const auto& p : phrases) nodes += p.size();
  std::vector<size_t> holders = nodes < std::numeric_limits<uint32_t>::max()
                                    ? longestHolders<uint32_t>(phrases, runes)
                                    : longestHolders<uint64_t>(phrases, runes);
  std::vector<std::string> out;
  for (size_t i = 0; i < phrases.size(); ++i) {
    const std::string& p = phrases[i];
    // The comparison is strict, so equal phrases do not remove each other. Single code points and
    // the seed are exempt, yet the seed can still remove others. Holders come from the whole
    // input, so a phrase that is itself dropped still counts and order does not affect the
    // outcome.
    if (runes[i] >= 2 && p != seed && holders[i] > runes[i]) continue;
    out.push_back(p);
  }
  return out;
}

kit::Result<std::vector<std::string>> RefineKeywordPlan(std::string_view seed_arg, int64_t target_count,
                                                        const std::vector<std::string>& phrases) {
  std::string seed(kit::TrimSpace(seed_arg));
  std::vector<std::string> list = dropKeywordsEchoingSeed(seed, dedupeExact(phrases));
  // The list holds distinct trimmed phrases, none of them the seed.
  if (!seed.empty() && !looksLikeDemandDescription(seed)) list.insert(list.begin(), seed);
  list = dropContainedKeywords(seed, list);
  PhraseBounds b = phraseBounds(target_count);
  // The cut comes after all removals, so dropped phrases use up no places, and a seed at the front
  // survives it.
  if (static_cast<int64_t>(list.size()) > b.n) list.resize(static_cast<size_t>(b.n));
  if (list.empty()) return kit::Fail("keyword plan is empty");
  return list;
}

std::string searchKeywordWithRegion(std::string_view phrase_arg, std::string_view region_arg) {
  std::string_view phrase = kit::TrimSpace(phrase_arg);
  std::string_view region = kit::TrimSpace(region_arg);
  // A blank phrase stays empty instead of becoming the region alone, and a phrase already holding
  // the region's exact text is not given it twice.
  if (!phrase.empty() && !region.empty() && !containsText(phrase, region)) {
    return fmt::format("{} {}", phrase, region);
  }
  return std::string(phrase);
}

std::vector<std::string> ApplyRegionToKeywords(const std::vector<std::string>& phrases, std::string_view region_arg) {
  std::string_view region = kit::TrimSpace(region_arg);
  // Without a region the phrases keep their outer spaces. With one, each is trimmed, but none is
  // removed, so positions still match the input.
  if (region.empty()) return phrases;
  std::vector<std::string> out;
  out.reserve(phrases.size());
  for (const auto& p : phrases) out.push_back(searchKeywordWithRegion(p, region));
  return out;
}

std::vector<std::string> StripUserInputFromKeywords(std::string_view seed_arg, std::string_view region,
                                                    const std::vector<std::string>& phrases) {
  std::string_view seed = kit::TrimSpace(seed_arg);
  if (seed.empty()) return phrases;
  // Built by the same function that adds regions to the list, so the seed is recognised in its
  // extended form too, such as "留学中介 上海".
  std::string with_region = searchKeywordWithRegion(seed, region);
  bool demand = looksLikeDemandDescription(seed);
  std::vector<std::string> out;
  for (const auto& p : phrases) {
    std::string_view t = kit::TrimSpace(p);
    if (t == seed || t == with_region || (demand && containsText(t, seed))) continue;
    out.emplace_back(t);
  }
  return out;
}

// Removes only the bare fence marks: unlike in a JSON answer, a word after the opening fence is
// kept as text.
std::string NormalizeInsightHint(std::string_view answer) {
  std::string_view s = kit::TrimSpace(answer);
  if (kit::HasPrefix(s, kFence)) s.remove_prefix(kFence.size());
  if (kit::HasSuffix(s, kFence)) s.remove_suffix(kFence.size());
  return std::string(kit::TrimSpace(s));
}

kit::Result<std::string> BuildInsightUserText(std::string_view hint, std::string_view region_arg,
                                              const std::vector<Comment>& comments) {
  std::string rows;
  try {
    kit::OrderedJSON list = kit::OrderedJSON::array();
    for (size_t i = 0; i < comments.size(); ++i) {
      kit::OrderedJSON row;
      // The index is the comment's position in this page, and the filter's answer refers to
      // comments by it.
      row["index"] = static_cast<int64_t>(i);
      row["text"] = comments[i].Text;
      list.push_back(std::move(row));
    }
    rows = kit::Dump(list);
  } catch (const std::exception& e) {
    // Any standard exception while building or dumping the rows becomes a failed result, so the
    // caller has one error path.
    return kit::Fail(kit::Wrap(kit::Error(e.what()), "insight encode comments"));
  }
  std::string out = fmt::format("筛选引导：{}\n", kit::TrimSpace(hint));
  std::string_view region = kit::TrimSpace(region_arg);
  if (!region.empty()) out += fmt::format("目标地域：{}\n", region);
  out += "评论列表 JSON：\n";
  out += rows;
  return out;
}

// A null document or a missing or null list means nothing to drop and succeeds, unlike an empty
// keyword plan. Negative numbers pass here; the range is checked by ValidateInsightDropIndexes.
kit::Result<std::vector<int64_t>> ParseInsightDropJSON(std::string_view answer) {
  auto parsed = kit::ParseJSON(stripJSONFence(answer));
  if (!parsed) return kit::Fail(kit::Wrap(parsed.error(), "insight parse drop json"));
  std::vector<int64_t> out;
  const kit::JSON& j = *parsed;
  if (j.is_null()) return out;
  if (!j.is_object()) {
    return kit::Failf("insight parse drop json: json: cannot unmarshal {} into drop list", kit::JSONTypeName(j));
  }
  auto it = j.find("drop");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) {
    return kit::Failf("insight parse drop json: json: cannot unmarshal {} into field drop of type []int",
                      kit::JSONTypeName(*it));
  }
  for (const auto& v : *it) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out.push_back(v.get<int64_t>());
    } else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out.push_back(static_cast<int64_t>(v.get<uint64_t>()));
    } else if (v.is_null()) {
      out.push_back(0);
    } else {
      return kit::Failf("insight parse drop json: json: cannot unmarshal {} into field drop of type int",
                        kit::JSONTypeName(v));
    }
  }
  return out;
}

kit::Status ValidateInsightDropIndexes(const std::vector<int64_t>& positions, size_t n) {
  for (int64_t p : positions) {
    // Negative values are caught first, so the cast sees only values it preserves. Repeated
    // positions are accepted.
    if (p < 0 || static_cast<uint64_t>(p) >= n) {
      // n is made signed before the subtraction, so an empty page reports 0..-1 instead of a
      // wrapped huge number.
      return kit::Failf("insight drop index {} out of range 0..{}", p, static_cast<int64_t>(n) - 1);
    }
  }
  return {};
}

}  // namespace app::customerfind
