#include "app/tool/platform.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "internal/shopapi/catalogue.h"
#include "app/tool/util.h"
#include "harness/tool/builtin/args.h"
#include "kit/json.h"
#include "kit/log.h"

namespace app::tool {

namespace {

using harness::core::ToolResult;
using internal::shopapi::platformToolSpec;

// A gateway call waits on the account service and the platform behind it.
constexpr std::chrono::seconds kPlatformTimeout{90};

// The arguments as one object of decoded values; null reads as no
// arguments.
kit::Result<kit::JSON> decodeArgObject(std::string_view raw) {
  namespace detail = harness::tool::builtin::detail;
  auto parsed = detail::ParseArgs(raw, kWorkspaceArgs);
  if (!parsed) return kit::Fail(parsed.error());
  if (parsed->is_null()) return kit::JSON::object();
  if (!parsed->is_object()) return kit::Fail(detail::ArgsError(detail::ArgsPolicy::Mismatch(*parsed, "", "object"), *parsed));
  return std::move(*parsed);
}

// The shortest digits that read back as d, written out without an
// exponent (so 2^63 is 9223372036854776000, as 1e23 is a 1 and 23 zeros).
std::string plainDecimal(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "";
  std::string s(buf, end);
  size_t e = s.find('e');
  if (e == std::string::npos) return s;
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  std::string mantissa = s.substr(0, e);
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  size_t dot = mantissa.find('.');
  long int_len = static_cast<long>(dot == std::string::npos ? mantissa.size() : dot);
  std::string digits = mantissa;
  if (dot != std::string::npos) digits.erase(dot, 1);
  long point = int_len + exp;
  long n = static_cast<long>(digits.size());
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  if (point >= n) return sign + digits + std::string(static_cast<size_t>(point - n), '0');
  return sign + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
}

std::string numberText(double d) {
  if (d == 0) return "0";  // minus zero too
  // [-2^63, 2^63): the doubles that convert to int64 exactly.
  if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return std::to_string(static_cast<int64_t>(d));
  }
  return plainDecimal(d);
}

// A catalogue row's ToolSpec: its name, the title and the usage note as the
// description, every parameter as a string, "auto", parallel, 90 s.
harness::core::ToolSpec buildSpec(const platformToolSpec& row) {
  std::vector<Param> params;
  std::vector<std::string> required;
  for (const auto& p : row.Params) {
    params.push_back({.key = p.Name, .type = "string", .description = p.Description});
    if (p.Required) required.push_back(p.Name);
  }
  std::string description = row.Title + "。" + row.Description;
  harness::core::ToolSpec spec = harness::tool::builtin::DeclaredSpec(
      {.name = row.Name, .description = description, .parallel = true, .timeout = kPlatformTimeout},
      objectSchema(params, required));
  spec.Group = row.Group;
  return spec;
}

// The specs of the catalogue rows, in their order, built on the first call
// and shared by every set of tools.
const std::vector<harness::core::ToolSpec>& platformSpecs() {
  static const std::vector<harness::core::ToolSpec> specs = [] {
    const auto& rows = internal::shopapi::platformGatewayRows();
    std::vector<harness::core::ToolSpec> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(buildSpec(row));
    return out;
  }();
  return specs;
}

class platformGatewayTool final : public harness::tool::builtin::DeclaredRow<platformGatewayTool> {
 public:
  platformGatewayTool(std::shared_ptr<internal::shopapi::Gateway> api, const platformToolSpec& spec,
                      const harness::core::ToolSpec& tool_spec)
      : DeclaredRow(tool_spec), api_(std::move(api)), spec_(spec) {}

  kit::Result<ToolResult> Run(const kit::Context& ctx, std::string_view raw) {
    if (!api_) return kit::Fail("shop gateway is not configured");
    auto args = decodeArgObject(raw);
    if (!args) return kit::Fail(args.error());

    internal::shopapi::Query query;
    for (const auto& p : spec_.Params) {
      std::string value;
      if (auto it = args->find(p.Name); it != args->end()) value = queryValue(*it);
      if (value.empty()) {
        if (auto d = spec_.Defaults.find(p.Name); d != spec_.Defaults.end()) value = d->second;
      }
      if (value.empty()) {
        if (p.Required) return kit::Failf("{} is required", p.Name);
        continue;
      }
      query[p.Name] = {std::move(value)};
    }
    // A default the model cannot reach: every call sends it.
    for (const auto& [key, value] : spec_.Defaults) {
      auto it = query.find(key);
      if (it == query.end() || it->second.empty() || it->second.front().empty()) query[key] = {value};
    }

    std::string method = spec_.Method.empty() ? "GET" : spec_.Method;
    std::string body;
    if (method == "POST") {
      kit::JSON obj = kit::JSON::object();
      for (const auto& [key, values] : query) obj[key] = values.empty() ? "" : values.front();
      body = kit::Dump(obj);
    }

    internal::shopapi::Reply reply = api_->Platform(ctx, method, spec_.Platform, spec_.Action, query, body);
    if (reply.error) {
      kit::Log("{} {}/{}: {}", spec_.Name, spec_.Platform, spec_.Action, reply.error->message());
      return kit::Fail(kit::Wrap(*reply.error, "{}", spec_.Name));
    }
    if (reply.status < 300) {
      ToolResult r;
      r.Output = reply.body.empty() ? "{}" : std::move(reply.body);
      return r;
    }
    std::string text = trimmed(reply.body);
    if (text.empty()) text = fmt::format("status {}", reply.status);
    return kit::Failf("{}: {}", spec_.Name, text);
  }

 private:
  const std::shared_ptr<internal::shopapi::Gateway> api_;
  // The catalogue row, which outlives every tool.
  const platformToolSpec& spec_;
};

}  // namespace

std::string queryValue(const kit::JSON& v) {
  switch (v.type()) {
    case kit::JSON::value_t::null:
    case kit::JSON::value_t::discarded:
      return "";
    case kit::JSON::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    // Integer literals stay exact, also beyond the 53 bits of a double.
    case kit::JSON::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case kit::JSON::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case kit::JSON::value_t::number_float:
      return numberText(v.get<double>());
    case kit::JSON::value_t::string:
      return trimmed(v.get_ref<const std::string&>());
    default:
      return trimmed(kit::Dump(v, {.escape_html = false}));
  }
}

std::vector<std::shared_ptr<harness::core::Tool>> PlatformGatewayTools(std::shared_ptr<internal::shopapi::Gateway> gateway) {
  std::vector<std::shared_ptr<harness::core::Tool>> tools;
  const auto& rows = internal::shopapi::platformGatewayRows();
  const auto& specs = platformSpecs();
  tools.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    tools.push_back(std::make_shared<platformGatewayTool>(gateway, rows[i], specs[i]));
  }
  return tools;
}

}  // namespace app::tool
