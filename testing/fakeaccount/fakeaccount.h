// A fake of the account service for tests and benchmarks: an HTTP/1.1
// server on 127.0.0.1 (keep-alive) that speaks the service's wire protocol.
// It checks the signature of every signed request (403 on a mismatch, never
// 401), can wrap any reply in the XOR envelope, and serves the built-in
// account calls: the password transport key, login and registration, codes,
// the current user, logout, site options, the captcha, the hosted model
// list, the AI key list and reveal, the audio transcription tasks, streamed
// chat completions under /api/v1, telemetry and release files. A test
// scripts it per path (fixed replies, handlers, forced statuses, delays) and
// reads the journal of every request. All methods are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/error.h"
#include "testing/httptest/listener.h"

namespace testing::fakeaccount {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // path and query, as received
  std::string path;    // target without the query (not decoded)
  std::string query;   // without "?"
  Headers headers;
  std::string body;    // raw bytes
  bool signature_ok = false;  // X-Signature matched the target and body

  std::optional<std::string> Header(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  nlohmann::json Json() const;
  // The first value of a query parameter, percent-decoded.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  // False: the body goes out without Content-Length and the connection
  // closes after it, as release files of some hosts are served.
  bool content_length = true;
  std::chrono::milliseconds delay{0};  // waited before the status line
  // Set: this many body bytes go out, then the reply stalls until
  // ReleaseStalls (or Stop), for tests of a download cut short.
  std::optional<size_t> stall_after;
  // Set: the body goes out in pieces of this many bytes with pace_pause
  // after each, as a slow CDN sends it.
  size_t pace_chunk = 0;
  std::chrono::milliseconds pace_pause{0};
  // Whether the envelope wraps this reply; unset follows the server's switch.
  std::optional<bool> scramble;
  // True: the body goes out again and again, without Content-Length, until
  // the client closes (or Stop).
  bool endless = false;

  static Reply JSON(int status, const nlohmann::json& body);
  static Reply Text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

using Handler = std::function<Reply(const Request&)>;

struct User {
  int64_t id = 0;
  std::string login;
  std::string password;
  std::string nickname;
  std::string email;
  std::string mobile;
};

struct AIKey {
  int64_t id = 0;
  bool enabled = true;
  std::string plain;
};

// What a transcription task answers: the submit's status, then the poll
// statuses in order (the last one repeats).
struct ASRScript {
  std::string submit_status = "PENDING";
  std::vector<std::string> polls = {"RUNNING", "SUCCEEDED"};
  std::string text = "识别文本";
  std::string message;  // of a failed task
};

struct Options {
  // API_SIGN_SECRET: the key of the signatures and of the envelope.
  std::string secret = "0123456789abcdef0123456789abcdef";
};

// The XOR envelope of a plain body under the secret's bytes.
std::string Scramble(std::string_view plain, std::string_view secret);
// Lower-case hex HMAC-SHA-256.
std::string HmacHex(std::string_view key, std::string_view message);
std::string Base64(std::string_view bytes);
std::optional<std::string> Unbase64(std::string_view text);

class Server {
 public:
  static kit::Result<std::unique_ptr<Server>> Start(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT": the NODE_API_BASE of the server under test.
  std::string base_url() const;
  std::string url(std::string_view path) const;
  const std::string& secret() const { return options_.secret; }

  // Scripting. A handler or fixture for a method and path (without query)
  // answers before the built-in service; "*" as method matches any.
  void On(std::string method, std::string path, Handler handler);
  void Fixture(std::string method, std::string path, Reply reply);
  // Forces a status (and body) on a path, whatever the built-in answer.
  void ForceStatus(std::string path, int status, std::string body = "");
  void SetDelay(std::string path, std::chrono::milliseconds delay);
  // Wraps every reply (but the captcha and files) in the envelope.
  void SetScramble(bool on);
  // Forgets every script (the journal and the accounts stay).
  void ClearScripts();

  // The built-in service's state.
  void AddUser(User user);
  std::string IssueToken(std::string_view login);  // a valid token of that user
  void RevokeTokens();                             // every token answers 401 from now on
  std::string CurrentTransportKey() const;         // raw bytes
  void SetModels(nlohmann::json list);
  void SetKeys(std::vector<AIKey> keys);
  void SetASR(ASRScript script);
  // Chat completion answers for /api/v1/chat/completions, in order; when
  // none is queued a short default answer streams.
  void EnqueueChat(std::vector<std::string> text_pieces);
  // A file served at path, with or without Content-Length.
  void ServeFile(std::string path, std::string bytes, bool content_length = true);

  // Presets and releases (presets.cpp). The client-presets reply, whole
  // (default: ok with four empty lists); the data of the release check's
  // reply (default: no update); a file that stalls after some bytes.
  void SetClientPresets(nlohmann::json reply);
  void SetRelease(nlohmann::json data);
  void ServeStallingFile(std::string path, std::string bytes, size_t stall_after, bool content_length = true);
  void ReleaseStalls();
  // A file without end: chunk after chunk, without Content-Length, until the
  // client closes.
  void ServeEndlessFile(std::string path, std::string chunk);

  // Journal.
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(std::string_view path) const;
  size_t RequestCount() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void ClearJournal();

  // Stops accepting, closes every connection and joins the threads.
  void Stop();

 private:
  explicit Server(Options options) : options_(std::move(options)) {}
  void Serve(int fd);
  Reply Answer(Request& req);
  Reply BuiltIn(const Request& req);
  Reply Finish(const Request& req, Reply reply);

  // Built-in calls (REQUIRES: mu_ not held).
  Reply Login(const Request& req);
  Reply Register(const Request& req);
  Reply Me(const Request& req);
  Reply Logout(const Request& req);
  Reply Keys(const Request& req);
  Reply Reveal(const Request& req, std::string_view id);
  Reply ASRSubmit(const Request& req);
  Reply ASRPoll(const Request& req, std::string_view task);
  Reply Chat(const Request& req);
  std::optional<Reply> Presets(const Request& req);
  bool Stalled() const;
  std::optional<User> UserOf(const Request& req) const;
  bool BearerKnown(const Request& req) const;

  const Options options_;
  std::unique_ptr<testing::httptest::Listener> listener_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;  // guarded by mu_
  std::map<std::string, std::pair<int, std::string>> forced_;        // guarded by mu_
  std::map<std::string, std::chrono::milliseconds> delays_;          // guarded by mu_
  bool scramble_ = false;                                    // guarded by mu_
  std::vector<User> users_;                                  // guarded by mu_
  std::map<std::string, std::string> tokens_;                // token → login; guarded by mu_
  int64_t next_token_ = 1;                                   // guarded by mu_
  std::string transport_key_;                                // guarded by mu_
  nlohmann::json models_;                                    // guarded by mu_
  std::vector<AIKey> keys_;                                  // guarded by mu_
  ASRScript asr_;                                            // guarded by mu_
  std::map<std::string, size_t> asr_polls_;                  // task → polls so far; guarded by mu_
  int64_t next_task_ = 1;                                    // guarded by mu_
  std::deque<std::vector<std::string>> chats_;               // guarded by mu_
  std::map<std::string, std::pair<std::string, bool>> files_;  // guarded by mu_
  std::vector<Request> journal_;                             // guarded by mu_
  std::optional<nlohmann::json> client_presets_;             // guarded by mu_
  std::optional<nlohmann::json> release_;                    // guarded by mu_
  std::map<std::string, size_t> stalling_;                   // path → bytes before the stall; guarded by mu_
  std::set<std::string> endless_;                            // paths of endless files; guarded by mu_
  bool stalls_released_ = false;                             // guarded by mu_
};

// Paths the fake requires to be signed.
bool SignedPath(std::string_view path);

}  // namespace testing::fakeaccount
