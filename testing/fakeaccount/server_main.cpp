// fakeaccount_server: the fake account service as a program, for the
// browser flows and manual runs. It starts on 127.0.0.1 (an ephemeral port
// port), prints "PORT <n>" on its first line, and runs
// until stdin closes or it gets SIGINT/SIGTERM.
//
//   fakeaccount_server [--fixture <file.json>] [--secret <s>]
//
// The fixture file and the control routes share one shape, so a flow can
// set the scene up front or change it while it runs:
//   {"users":   [{"id":1,"login":"demo","password":"…","email":"…","mobile":"…"}],
//    "keys":    [{"id":9,"enabled":true,"plain":"sk-…"}],
//    "models":  [ …items of the hosted model list… ],
//    "chat":    [["piece", "piece"], …],
//    "files":   [{"path":"/f.bin","base64":"…","content_length":true}],
//    "replies": [{"method":"GET","path":"/x","status":200,"json":{…}} or
//                {"method":"GET","path":"/x","status":200,"text":"…","content_type":"…"},
//                optional "delay_ms", "scramble", and "pace_chunk" with
//                "pace_ms" (the body in pieces with a pause after each);
//                or {"method","path","sequence":[reply, …]}: one reply per
//                request in order, the last one repeating],
//    "scramble": false}
// Control routes (unsigned, never journalled as account calls):
//   POST /__fake/setup   a body of the shape above, applied on top
//   POST /__fake/clear   forgets every scripted reply
//   GET  /__fake/journal the requests so far ([{method,target,body}]), ?path= filters
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testing/fakeaccount/fakeaccount.h"

namespace fa = testing::fakeaccount;

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

std::string Text(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

fa::Reply ReplyOf(const nlohmann::json& r) {
  const int status = r.value("status", 200);
  fa::Reply reply = r.contains("json") ? fa::Reply::JSON(status, r["json"])
                                       : fa::Reply::Text(status, Text(r, "text"),
                                                         r.value("content_type", std::string("text/plain; charset=utf-8")));
  if (r.contains("delay_ms")) reply.delay = std::chrono::milliseconds(r["delay_ms"].get<int64_t>());
  if (r.contains("scramble")) reply.scramble = r["scramble"].get<bool>();
  if (r.contains("pace_chunk")) reply.pace_chunk = r["pace_chunk"].get<size_t>();
  if (r.contains("pace_ms")) reply.pace_pause = std::chrono::milliseconds(r["pace_ms"].get<int64_t>());
  return reply;
}

// Applies one setup document; a malformed part is reported, not half-read.
std::string Apply(fa::Server& s, const nlohmann::json& j) {
  if (!j.is_object()) return "setup must be a JSON object";
  try {
    for (const auto& u : j.value("users", nlohmann::json::array())) {
      s.AddUser({.id = u.value("id", int64_t{0}),
                 .login = Text(u, "login"),
                 .password = Text(u, "password"),
                 .nickname = u.contains("nickname") ? Text(u, "nickname") : Text(u, "login"),
                 .email = Text(u, "email"),
                 .mobile = Text(u, "mobile")});
    }
    if (j.contains("keys")) {
      std::vector<fa::AIKey> keys;
      for (const auto& k : j["keys"]) keys.push_back({k.value("id", int64_t{0}), k.value("enabled", true), Text(k, "plain")});
      s.SetKeys(std::move(keys));
    }
    if (j.contains("models")) s.SetModels(j["models"]);
    for (const auto& c : j.value("chat", nlohmann::json::array())) s.EnqueueChat(c.get<std::vector<std::string>>());
    for (const auto& f : j.value("files", nlohmann::json::array())) {
      auto bytes = fa::Unbase64(Text(f, "base64"));
      if (!bytes) return "file " + Text(f, "path") + ": base64 is invalid";
      s.ServeFile(Text(f, "path"), *bytes, f.value("content_length", true));
    }
    for (const auto& r : j.value("replies", nlohmann::json::array())) {
      if (!r.contains("sequence")) {
        s.Fixture(r.value("method", std::string("*")), Text(r, "path"), ReplyOf(r));
        continue;
      }
      std::vector<fa::Reply> replies;
      for (const auto& one : r["sequence"]) replies.push_back(ReplyOf(one));
      if (replies.empty()) return "sequence of " + Text(r, "path") + " is empty";
      auto next = std::make_shared<std::atomic<size_t>>(0);
      s.On(r.value("method", std::string("*")), Text(r, "path"), [replies = std::move(replies), next](const fa::Request&) {
        size_t i = next->fetch_add(1);
        return replies[std::min(i, replies.size() - 1)];
      });
    }
    if (j.contains("scramble")) s.SetScramble(j["scramble"].get<bool>());
  } catch (const nlohmann::json::exception& e) {
    return std::string("setup: ") + e.what();
  }
  return "";
}

// A control reply, never wrapped in the envelope.
fa::Reply Control(int status, const nlohmann::json& body) {
  fa::Reply r = fa::Reply::JSON(status, body);
  r.scramble = false;
  return r;
}

void InstallControl(fa::Server& s) {
  s.On("POST", "/__fake/setup", [&s](const fa::Request& req) {
    std::string err = Apply(s, req.Json());
    return err.empty() ? Control(200, {{"ok", true}}) : Control(400, {{"ok", false}, {"message", err}});
  });
  s.On("POST", "/__fake/clear", [&s](const fa::Request&) {
    s.ClearScripts();
    InstallControl(s);
    return Control(200, {{"ok", true}});
  });
  s.On("GET", "/__fake/journal", [&s](const fa::Request& req) {
    auto only = req.QueryValue("path");
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : s.Requests()) {
      if (r.path.starts_with("/__fake/")) continue;
      if (only && r.path != *only) continue;
      out.push_back({{"method", r.method}, {"target", r.target}, {"body", r.body}, {"signature_ok", r.signature_ok}});
    }
    return Control(200, out);
  });
}

}  // namespace

int main(int argc, char** argv) {
  fa::Options options;
  std::string fixture;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--fixture") fixture = argv[i + 1];
    else if (flag == "--secret") options.secret = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  auto started = fa::Server::Start(options);
  if (!started) {
    std::fprintf(stderr, "fakeaccount: %s\n", started.error().message().c_str());
    return 1;
  }
  fa::Server& s = **started;
  InstallControl(s);
  if (!fixture.empty()) {
    std::ifstream in(fixture);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    std::string err = in ? Apply(s, doc) : "cannot read " + fixture;
    if (!err.empty()) {
      std::fprintf(stderr, "fakeaccount: %s\n", err.c_str());
      return 1;
    }
  }
  std::printf("PORT %d\n", s.port());
  std::fflush(stdout);

  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  // Runs until a signal, or until the parent closes our stdin.
  while (!g_stop) {
    pollfd p{.fd = 0, .events = POLLIN, .revents = 0};
    int n = poll(&p, 1, 200);
    if (n > 0) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
  }
  s.Stop();
  return 0;
}
