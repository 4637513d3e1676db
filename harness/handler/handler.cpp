#include "harness/handler/handler.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "harness/workspace/picker.h"
#include "internal/envinfo/service.h"
#include "internal/openbrowser/openbrowser.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::handler {

using internal::httpx::Exchange;

kit::Result<std::shared_ptr<Handler>> Handler::New(std::shared_ptr<internal::envinfo::Service> env) {
  if (!env) return kit::Fail("envinfo is required");
  auto h = std::shared_ptr<Handler>(new Handler());
  h->started_at_ = std::chrono::steady_clock::now();
  h->env_ = std::move(env);
  return h;
}

kit::Result<kit::JSON> ReadFirstJSON(std::string_view text) {
  kit::JSON out;
  nlohmann::detail::json_sax_dom_parser<kit::JSON> sax(out, false);
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return kit::Fail("EOF");
  bool ok = false;
  std::string err;
  try {
    ok = kit::JSON::sax_parse(text.substr(begin), &sax, nlohmann::detail::input_format_t::json, false);
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (!ok || sax.is_errored()) {
    if (err.empty()) {
      // Run once more with exceptions for the reader's message.
      try {
        nlohmann::detail::json_sax_dom_parser<kit::JSON> strict(out, true);
        kit::JSON::sax_parse(text.substr(begin), &strict, nlohmann::detail::input_format_t::json, false);
      } catch (const std::exception& e) {
        err = e.what();
      }
    }
    if (err.empty()) err = "invalid JSON";
    if (err.find("unexpected end of input") != std::string::npos) err = "unexpected EOF";
    return kit::Fail(err);
  }
  return out;
}

kit::Result<kit::JSON> decodeJSON(const internal::httpx::Request& req) {
  if (req.content_length && *req.content_length == 0) return kit::JSON::object();
  auto v = ReadFirstJSON(req.body);
  if (!v) {
    kit::Log("decode json {}: {}", req.path, v.error());
    return kit::Fail(kit::Wrap(v.error(), "decode json"));
  }
  return v;
}

void fail(Exchange& ex, int status, const kit::Error& err) {
  kit::Log("{} {}: {}", ex.req.method, ex.req.path, err);
  ex.JSONError(status, err.message());
}

void Handler::NotFound(Exchange& ex) {
  ex.JSON(404, kit::Dump(kit::JSON{{"error", "Not Found"}, {"path", ex.req.path}}));
}

void Handler::Health(Exchange& ex) {
  kit::JSON body = {
      {"status", "ok"},
      {"message", "服务已启动"},
      {"uptime", kit::SecondsSince(started_at_)},
      {"timestamp", kit::FormatStored(kit::Now())},
  };
  ex.JSON(200, kit::Dump(body));
}

void Handler::Environment(Exchange& ex) {
  auto snap = env_->Snapshot(ex.req.ctx);
  if (!snap) {
    fail(ex, 500, snap.error());
    return;
  }
  ex.JSON(200, kit::Dump(internal::envinfo::ToJSON(*snap)));
}

std::string DisplayUserName(std::string_view display_name, std::string_view account_name) {
  std::string_view name = kit::TrimSpace(display_name);
  if (name.empty()) name = kit::TrimSpace(account_name);
  size_t bs = name.rfind('\\');
  if (bs != std::string_view::npos && bs + 1 < name.size()) name = name.substr(bs + 1);
  return std::string(name);
}

void Handler::Me(Exchange& ex) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || !found) {
    kit::Error cause(rc != 0 ? std::strerror(rc) : "unknown userid " + std::to_string(::getuid()));
    fail(ex, 500, kit::Wrap(cause, "current user"));
    return;
  }
  std::string_view gecos = pw.pw_gecos ? pw.pw_gecos : "";
  std::string_view display = gecos.substr(0, gecos.find(','));
  std::string account = pw.pw_name ? pw.pw_name : "";
  std::string name = DisplayUserName(display, account);
  if (name.empty()) {
    fail(ex, 500, kit::Error("current user name is empty"));
    return;
  }
  ex.JSON(200, kit::Dump(kit::JSON{{"name", name}, {"username", account}}));
}

void Handler::OpenLocalURL(Exchange& ex) {
  // This route reads the body whatever its declared length.
  auto body = ReadFirstJSON(ex.req.body);
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  std::string url;
  if (body->is_object()) {
    auto it = body->find("url");
    if (it != body->end() && !it->is_null()) {
      if (!it->is_string()) {
        fail(ex, 400, kit::Errorf("json: cannot unmarshal {} into field url of type string", kit::JSONTypeName(*it)));
        return;
      }
      url = it->get<std::string>();
    }
  } else if (!body->is_null()) {
    fail(ex, 400, kit::Errorf("json: cannot unmarshal {} into a request object", kit::JSONTypeName(*body)));
    return;
  }
  if (auto st = internal::openbrowser::Open(url); !st) {
    fail(ex, 400, st.error());
    return;
  }
  ex.JSON(200, "{\"ok\":true}");
}

void Handler::PickWorkspace(Exchange& ex) {
  auto picked = harness::workspace::PickDirectory();
  if (!picked) {
    if (kit::Is(picked.error(), harness::workspace::ErrPickCancelled)) {
      ex.JSON(200, kit::Dump(kit::JSON{{"cancelled", true}, {"path", ""}}));
      return;
    }
    kit::Log("pick workspace: {}", picked.error());
    ex.JSONError(500, picked.error().message());
    return;
  }
  ex.JSON(200, kit::Dump(kit::JSON{{"cancelled", false}, {"path", *picked}}));
}

}  // namespace harness::handler
