// The WebFetch tool: reads one public web page or text document over http
// or https and gives it back as readable text (HTML reduced by a fixed walk
// over the parsed page; no script runs). Addresses of the local machine and
// of private networks are refused before the request, at every redirect and
// for the final address, and each connection goes only to the addresses
// that were checked. The tool holds no state besides its fixed network
// rules; calls may run in parallel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness/core/tool.h"
#include "harness/tool/builtin/frame.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// How WebFetch finds and judges addresses. Tests that serve pages on
// 127.0.0.1 replace them.
struct WebFetchNet {
  // The host's addresses as numeric text, in the resolver's order; an IP
  // literal gives itself.
  std::function<kit::Result<std::vector<std::string>>(const std::string& host)> lookup;
  // True when the tool must not connect to the numeric address.
  std::function<bool(const std::string& address)> denied;
};

// The system resolver and DeniedAddress.
WebFetchNet SystemNet();

// Loopback (127.0.0.0/8, ::1), private (10/8, 172.16/12, 192.168/16,
// fc00::/7), link-local (169.254/16, fe80::/10), link-local multicast
// (224.0.0.0/24, ff02::/16 scope), and the unspecified "this host" forms
// (0.0.0.0/8, ::), which reach local services too. IPv6 forms that carry an
// IPv4 address (mapped, compatible, NAT64) are judged by that address. Text
// that is no address is denied.
bool DeniedAddress(std::string_view address);

// One GET of a public address under the rules above, for the server's own
// use of outside addresses (an image the user asked to load): the answer's
// status, type and body, which must fit in max_body bytes (at most the
// tool's own page limit). accept is sent as the Accept header.
struct PublicAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};
kit::Result<PublicAnswer> GetPublic(const kit::Context& ctx, std::string_view url, const WebFetchNet& net,
                                    std::string_view accept, size_t max_body);

class WebFetch final : public Declared<WebFetch> {
 public:
  static constexpr char kName[] = "WebFetch";
  static constexpr char kDescription[] =
      "抓取一个公开网页或文本地址，返回标题、最终网址和可读正文（HTML 会去掉脚本与样式只留文字）"
      "。url 必填，只支持 http/https；本机、内网地址和带账号密码的网址会被拒绝。"
      "响应最大 2 MiB，整体限时 35 秒，最多跟随 9 次跳转。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema();
  WebFetch();
  explicit WebFetch(WebFetchNet net);
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  WebFetchNet net_;
};

std::shared_ptr<WebFetch> NewWebFetch();

// A page reduced to text.
struct ReadablePage {
  std::string title;
  std::string text;
};

// The title and the readable text of an HTML document; "page text is
// empty" when no text is left.
kit::Result<ReadablePage> htmlToReadable(std::string_view html);

// One line per non-blank line of text, white space runs as single spaces,
// no space at either end of a line.
std::string collapseReadable(std::string_view text);

}  // namespace harness::tool::builtin
