// RequestParts: the cut of a request text into its parts, their storage in
// call_request_pieces and call_request_items, and the join that gives the
// text back.
#include "harness/persist/requests.h"

#include <openssl/sha.h>

#include <algorithm>
#include <optional>
#include <set>

#include "kit/json.h"

namespace harness::persist {

namespace {

// Members shorter than this stay in the layout as written: a piece row
// costs more than it saves below it.
constexpr size_t kPieceMin = 256;
constexpr size_t kLiteralPieceMin = 128;

RequestParts::Digest DigestOf(std::string_view text) {
  unsigned char full[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), full);
  RequestParts::Digest d{};
  std::copy_n(full, d.size(), d.begin());
  return d;
}

std::string Hex(const RequestParts::Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char c : d) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// One part of a cut text.
struct Part {
  enum Kind { kLiteral, kPiece, kList } kind = kLiteral;
  std::string_view text;                // kLiteral and kPiece
  std::string name;                     // kPiece and kList: the member's name as written
  std::vector<std::string_view> items;  // kList: the elements as written
};

// A scanner over JSON text that is known to parse. Each step fails (gives
// npos) on anything it does not expect, and the cut is then not used.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}
  static constexpr size_t npos = std::string_view::npos;

  size_t SkipSpace(size_t i) const {
    while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\t' || t_[i] == '\n' || t_[i] == '\r')) ++i;
    return i;
  }
  // The end of the string that starts at i.
  size_t String(size_t i) const {
    if (i >= t_.size() || t_[i] != '"') return npos;
    for (++i; i < t_.size(); ++i) {
      if (t_[i] == '\\') {
        ++i;
      } else if (t_[i] == '"') {
        return i + 1;
      }
    }
    return npos;
  }
  // The end of the value that starts at i; nesting is counted, not recursed.
  size_t Value(size_t i) const {
    if (i >= t_.size()) return npos;
    if (t_[i] == '"') return String(i);
    if (t_[i] != '{' && t_[i] != '[') {
      while (i < t_.size() && t_[i] != ',' && t_[i] != '}' && t_[i] != ']' && t_[i] != ' ' && t_[i] != '\t' &&
             t_[i] != '\n' && t_[i] != '\r') {
        ++i;
      }
      return i;
    }
    size_t depth = 0;
    while (i < t_.size()) {
      char c = t_[i];
      if (c == '"') {
        i = String(i);
        if (i == npos) return npos;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return npos;
  }
  // The elements of the array [b, e) when they are written without space
  // around their commas and brackets; nothing otherwise, or when empty.
  std::optional<std::vector<std::string_view>> CompactItems(size_t b, size_t e) const {
    std::vector<std::string_view> items;
    size_t i = b + 1;
    if (i >= e - 1) return std::nullopt;
    while (true) {
      size_t end = Value(i);
      if (end == npos || end >= e || end == i) return std::nullopt;
      items.push_back(t_.substr(i, end - i));
      if (t_[end] == ']') return end + 1 == e ? std::optional(std::move(items)) : std::nullopt;
      if (t_[end] != ',') return std::nullopt;
      i = end + 1;
    }
  }

 private:
  std::string_view t_;
};

// The parts of a JSON object text, or nothing for any other text.
std::optional<std::vector<Part>> Cut(std::string_view text) {
  Scanner sc(text);
  std::vector<Part> parts;
  std::set<std::string, std::less<>> lists;
  size_t literal = 0;  // where the literal that has not been emitted starts
  auto emit_literal = [&](size_t end) {
    if (end > literal) parts.push_back(Part{Part::kLiteral, text.substr(literal, end - literal), {}, {}});
  };
  size_t i = sc.SkipSpace(0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = sc.SkipSpace(i + 1);
  if (i < text.size() && text[i] == '}') return std::nullopt;  // nothing worth cutting
  while (true) {
    size_t key_end = sc.String(i);
    if (key_end == Scanner::npos) return std::nullopt;
    std::string_view key = text.substr(i + 1, key_end - i - 2);
    i = sc.SkipSpace(key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    size_t v = sc.SkipSpace(i + 1);
    size_t v_end = sc.Value(v);
    if (v_end == Scanner::npos || v_end == v) return std::nullopt;
    std::optional<std::vector<std::string_view>> items;
    if (text[v] == '[' && !lists.contains(key)) items = sc.CompactItems(v, v_end);
    if (items) {
      emit_literal(v);
      lists.emplace(key);
      parts.push_back(Part{Part::kList, {}, std::string(key), std::move(*items)});
      literal = v_end;
    } else if (v_end - v >= kPieceMin) {
      emit_literal(v);
      parts.push_back(Part{Part::kPiece, text.substr(v, v_end - v), std::string(key), {}});
      literal = v_end;
    }
    i = sc.SkipSpace(v_end);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '}') break;
    if (text[i] != ',') return std::nullopt;
    i = sc.SkipSpace(i + 1);
  }
  if (sc.SkipSpace(i + 1) != text.size()) return std::nullopt;
  emit_literal(text.size());
  return parts;
}

// The lines of a member's text as written: each ends after an escaped
// line break ("\n" in the JSON text), the last wherever the text ends.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t at = text.find("\\n"); at != std::string_view::npos; at = text.find("\\n", at + 2)) {
    out.push_back(text.substr(start, at + 2 - start));
    start = at + 2;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// A text as runs over the lines of a base: [first, count] copies lines of
// the base, a string is written as it stands. Nothing when what has to be
// written is not much shorter than the text.
std::optional<kit::JSON> Difference(std::string_view base, std::string_view text) {
  std::vector<std::string_view> base_lines = Lines(base);
  std::map<std::string_view, size_t> first;
  for (size_t i = 0; i < base_lines.size(); ++i) first.emplace(base_lines[i], i);
  kit::JSON runs = kit::JSON::array();
  size_t written = 0;
  int64_t copy_from = -1, copy_count = 0;
  std::string literal;
  auto flush = [&] {
    if (copy_count > 0) runs.push_back(kit::JSON::array({copy_from, copy_count}));
    if (!literal.empty()) runs.push_back(std::move(literal));
    copy_count = 0;
    literal.clear();
  };
  for (std::string_view line : Lines(text)) {
    auto it = first.find(line);
    if (it == first.end()) {
      if (copy_count > 0) flush();
      literal += line;
      written += line.size();
      continue;
    }
    const auto at = static_cast<int64_t>(it->second);
    if (copy_count > 0 && at == copy_from + copy_count) {
      ++copy_count;
      continue;
    }
    flush();
    copy_from = at;
    copy_count = 1;
  }
  flush();
  if (written * 4 > text.size()) return std::nullopt;
  return runs;
}

kit::Error Broken(std::string_view instance_id) {
  return kit::Errorf("history request of {} is damaged", instance_id);
}

}  // namespace

kit::Result<std::string> RequestParts::Store(Target db, const kit::Context& ctx, std::string_view instance_id,
                                             std::string_view text, Pending& pending) {
  // The layout is JSON text of its own, which holds only valid UTF-8; a
  // request with stray bytes in it is kept whole.
  if (!kit::ValidUTF8(text)) return std::string();
  auto parts = Cut(text);
  // A text with nothing long in it is kept whole: its parts would save nothing.
  if (!parts || std::all_of(parts->begin(), parts->end(), [](const Part& p) { return p.kind == Part::kLiteral; })) {
    return std::string();
  }
  kit::JSON layout = kit::JSON::array();
  auto store_piece = [&](std::string_view body, const std::string& hex) -> kit::Status {
    auto r = db.Exec(ctx, "INSERT OR IGNORE INTO call_request_pieces (instance_id, hash, body) VALUES (?, ?, ?)",
                     {instance_id, hex, body});
    if (!r) return kit::Fail(Logged(r.error(), "store history request piece {}", instance_id));
    return {};
  };
  for (const Part& p : *parts) {
    if (p.kind == Part::kLiteral) {
      // The names and short members between the long ones repeat at every
      // step: a long run of them is a piece as well.
      if (p.text.size() < kLiteralPieceMin) {
        layout.push_back(std::string(p.text));
        continue;
      }
      std::string hex = Hex(DigestOf(p.text));
      if (auto st = store_piece(p.text, hex); !st) return kit::Fail(st.error());
      layout.push_back(kit::JSON{{"p", std::move(hex)}});
      continue;
    }
    if (p.kind == Part::kPiece) {
      Key key{std::string(instance_id), p.name};
      std::string hex = Hex(DigestOf(p.text));
      std::optional<Base> base;
      if (auto it = pending.bases.find(key); it != pending.bases.end()) {
        base = it->second;
      } else {
        kit::MutexLock lk(mu_);
        if (auto jt = bases_.find(key); jt != bases_.end()) base = jt->second;
      }
      if (base && base->hash != hex) {
        if (auto runs = Difference(base->text, p.text)) {
          layout.push_back(kit::JSON{{"d", base->hash}, {"r", std::move(*runs)}});
          continue;
        }
      }
      if (auto st = store_piece(p.text, hex); !st) return kit::Fail(st.error());
      layout.push_back(kit::JSON{{"p", hex}});
      pending.bases[key] = Base{std::move(hex), std::string(p.text), 0};
      continue;
    }
    std::vector<Digest> digests;
    digests.reserve(p.items.size());
    for (auto item : p.items) digests.push_back(DigestOf(item));

    // The array's log as the last request of this instance left it: from
    // this transaction, else from what earlier ones taught, else from disk.
    Key key{std::string(instance_id), p.name};
    std::optional<Log> known;
    if (auto it = pending.logs.find(key); it != pending.logs.end()) {
      known = it->second;
    } else {
      kit::MutexLock lk(mu_);
      if (auto jt = logs_.find(key); jt != logs_.end()) known = jt->second;
    }
    int64_t start = 0, end = 0;
    size_t keep = 0;  // leading elements the log holds already
    if (known) {
      end = known->start + static_cast<int64_t>(known->digests.size());
      if (digests.size() >= known->digests.size() &&
          std::equal(known->digests.begin(), known->digests.end(), digests.begin())) {
        start = known->start;
        keep = known->digests.size();
      } else {
        start = end;
      }
    } else {
      auto st = db.QueryRow(ctx, "SELECT COALESCE(MAX(seq) + 1, 0) FROM call_request_items WHERE instance_id = ? AND list = ?",
                            {instance_id, p.name}, [&](const Row& row) -> kit::Status {
                              end = row.Int64(0);
                              return {};
                            });
      if (!st) return kit::Fail(Logged(st.error(), "read history request log {}", instance_id));
      start = end;
    }
    for (size_t k = keep; k < p.items.size(); ++k) {
      auto r = db.Exec(ctx, "INSERT INTO call_request_items (instance_id, list, seq, body) VALUES (?, ?, ?, ?)",
                       {instance_id, p.name, start + static_cast<int64_t>(k), p.items[k]});
      if (!r) return kit::Fail(Logged(r.error(), "store history request item {}", instance_id));
    }
    layout.push_back(kit::JSON{{"l", p.name}, {"s", start}, {"n", p.items.size()}});
    pending.logs[key] = Log{start, std::move(digests), 0};
  }
  return layout.dump();
}

void RequestParts::Commit(Pending&& pending) {
  kit::MutexLock lk(mu_);
  for (auto& [key, log] : pending.logs) {
    log.used = ++clock_;
    logs_[key] = std::move(log);
  }
  for (auto& [key, base] : pending.bases) {
    base.used = ++clock_;
    bases_[key] = std::move(base);
  }
  while (bases_.size() > kMaxLogs) {
    auto oldest = std::min_element(bases_.begin(), bases_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    bases_.erase(oldest);
  }
  while (logs_.size() > kMaxLogs) {
    auto oldest = std::min_element(logs_.begin(), logs_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    logs_.erase(oldest);
  }
}

void RequestParts::Forget(const std::vector<std::string>& instance_ids) {
  kit::MutexLock lk(mu_);
  std::set<std::string_view> gone(instance_ids.begin(), instance_ids.end());
  std::erase_if(logs_, [&](const auto& entry) { return gone.contains(entry.first.first); });
  std::erase_if(bases_, [&](const auto& entry) { return gone.contains(entry.first.first); });
}

kit::Result<std::string> RequestParts::Load(Target db, const kit::Context& ctx, std::string_view instance_id,
                                            std::string_view layout) {
  auto parts = kit::ParseJSON(layout);
  if (!parts || !parts->is_array()) return kit::Fail(Broken(instance_id));
  std::string out;
  for (const auto& p : *parts) {
    if (p.is_string()) {
      out += p.get_ref<const std::string&>();
      continue;
    }
    if (!p.is_object()) return kit::Fail(Broken(instance_id));
    if (auto d = p.find("d"); d != p.end() && d->is_string()) {
      auto runs = p.find("r");
      if (runs == p.end() || !runs->is_array()) return kit::Fail(Broken(instance_id));
      std::string base;
      bool found = false;
      auto st = db.QueryRow(ctx, "SELECT body FROM call_request_pieces WHERE instance_id = ? AND hash = ?",
                            {instance_id, d->get<std::string>()}, [&](const Row& row) -> kit::Status {
                              base = row.Text(0);
                              found = true;
                              return {};
                            });
      if (!st && st.error() != internal::sqlite::ErrNoRows) {
        return kit::Fail(Logged(st.error(), "read history request piece {}", instance_id));
      }
      if (!found) return kit::Fail(Broken(instance_id));
      std::vector<std::string_view> lines = Lines(base);
      for (const auto& run : *runs) {
        if (run.is_string()) {
          out += run.get_ref<const std::string&>();
          continue;
        }
        if (!run.is_array() || run.size() != 2 || !run[0].is_number_unsigned() || !run[1].is_number_unsigned()) {
          return kit::Fail(Broken(instance_id));
        }
        const auto from = run[0].get<uint64_t>(), count = run[1].get<uint64_t>();
        if (from > lines.size() || count > lines.size() - from) return kit::Fail(Broken(instance_id));
        for (uint64_t k = from; k < from + count; ++k) out += lines[k];
      }
      continue;
    }
    if (auto h = p.find("p"); h != p.end() && h->is_string()) {
      bool found = false;
      auto st = db.QueryRow(ctx, "SELECT body FROM call_request_pieces WHERE instance_id = ? AND hash = ?",
                            {instance_id, h->get<std::string>()}, [&](const Row& row) -> kit::Status {
                              out += row.Text(0);
                              found = true;
                              return {};
                            });
      if (!st && st.error() != internal::sqlite::ErrNoRows) {
        return kit::Fail(Logged(st.error(), "read history request piece {}", instance_id));
      }
      if (!found) return kit::Fail(Broken(instance_id));
      continue;
    }
    auto l = p.find("l");
    auto s = p.find("s");
    auto n = p.find("n");
    if (l == p.end() || !l->is_string() || s == p.end() || !s->is_number_integer() || n == p.end() ||
        !n->is_number_integer()) {
      return kit::Fail(Broken(instance_id));
    }
    const int64_t start = s->get<int64_t>(), count = n->get<int64_t>();
    auto rows = db.Query(ctx,
                         "SELECT body FROM call_request_items WHERE instance_id = ? AND list = ? AND seq >= ? AND "
                         "seq < ? ORDER BY seq",
                         {instance_id, l->get<std::string>(), start, start + count});
    if (!rows) return kit::Fail(Logged(rows.error(), "read history request items {}", instance_id));
    int64_t got = 0;
    out += '[';
    while (true) {
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "read history request items {}", instance_id));
      if (!*next) break;
      if (got++ > 0) out += ',';
      out += rows->row().Text(0);
    }
    out += ']';
    if (got != count) return kit::Fail(Broken(instance_id));
  }
  return out;
}

}  // namespace harness::persist
