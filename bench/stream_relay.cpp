// A plain relay for stream_bench, written with the libraries the server
// uses: it reads a chat-completions event stream with curl and writes
// every text delta as one WebSocket text frame with RESTinio, to every
// client of /live. A client's text message "start N" starts N streams at
// once against the model base URL given on the command line; each frame is
// {"stream": i, "delta": text}, and {"stream": i, "done": true} ends one.
// Usage: stream_relay <port> <model base URL>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <restinio/all.hpp>
#include <restinio/websocket/websocket.hpp>

namespace rws = restinio::websocket::basic;

namespace {

using Traits = restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t,
                                  restinio::router::express_router_t<>>;

std::mutex g_mu;
std::vector<rws::ws_handle_t> g_clients;

void Broadcast(const std::string& text) {
  std::lock_guard lk(g_mu);
  for (auto& c : g_clients) c->send_message(rws::final_frame, rws::opcode_t::text_frame, text);
}

struct Stream {
  int index = 0;
  std::string buf;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Stream*>(user);
  s->buf.append(data, size * n);
  for (size_t end; (end = s->buf.find("\n\n")) != std::string::npos; s->buf.erase(0, end + 2)) {
    std::string_view frame(s->buf.data(), end);
    if (frame.rfind("data: ", 0) != 0) continue;
    std::string_view data = frame.substr(6);
    if (data == "[DONE]") continue;
    auto chunk = nlohmann::json::parse(data, nullptr, false);
    if (!chunk.is_object() || !chunk.contains("choices") || chunk["choices"].empty()) continue;
    const auto& delta = chunk["choices"][0]["delta"];
    if (!delta.contains("content") || !delta["content"].is_string()) continue;
    Broadcast(nlohmann::json{{"stream", s->index}, {"delta", delta["content"]}}.dump());
  }
  return size * n;
}

void RunStream(const std::string& base, int index) {
  Stream s{index, {}};
  CURL* h = curl_easy_init();
  std::string url = base + "/chat/completions";
  std::string body = nlohmann::json{{"model", "fake"},
                                    {"stream", true},
                                    {"messages", {{{"role", "user"}, {"content", "开始"}}}}}
                         .dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer sk-relay");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) std::fprintf(stderr, "stream %d: %s\n", index, curl_easy_strerror(rc));
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  Broadcast(nlohmann::json{{"stream", index}, {"done", true}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <model base URL>\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const std::string base = argv[2];
  auto router = std::make_unique<restinio::router::express_router_t<>>();
  router->http_get("/live", [&](auto req, auto) {
    if (restinio::http_connection_header_t::upgrade != req->header().connection()) return restinio::request_rejected();
    auto wsh = rws::upgrade<Traits>(*req, rws::activation_t::immediate, [&](rws::ws_handle_t wsh, rws::message_handle_t m) {
      if (m->opcode() == rws::opcode_t::text_frame && m->payload().rfind("start ", 0) == 0) {
        int n = std::atoi(m->payload().c_str() + 6);
        for (int i = 0; i < n; ++i) std::thread(RunStream, base, i).detach();
      } else if (m->opcode() == rws::opcode_t::connection_close_frame) {
        {
          std::lock_guard lk(g_mu);
          std::erase(g_clients, wsh);
        }
        wsh->send_message(rws::final_frame, rws::opcode_t::connection_close_frame, m->payload());
        wsh->shutdown();
      }
    });
    std::lock_guard lk(g_mu);
    g_clients.push_back(wsh);
    return restinio::request_accepted();
  });
  restinio::run(restinio::on_thread_pool<Traits>(std::thread::hardware_concurrency())
                    .port(port)
                    .address("127.0.0.1")
                    // Small frames go out at once, as a stream's should.
                    .socket_options_setter([](auto& options) { options.set_option(restinio::asio_ns::ip::tcp::no_delay{true}); })
                    .request_handler(std::move(router)));
  return 0;
}
