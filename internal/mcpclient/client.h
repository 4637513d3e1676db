// A Model Context Protocol client: JSON-RPC 2.0 over one transport (a child
// process over stdio, streamable HTTP, or the older HTTP with server-sent
// events), with the initialize exchange, the paged tool listing and tool
// calls. Requests are multiplexed by id, so many threads may call one
// Client at once; no lock is held while a message travels. The client
// answers the server's pings, refuses its other requests with -32601 and
// ignores its notifications. A call whose context ends is abandoned with
// notifications/cancelled and fails with the context's own error, on every
// transport alike. An answer the JSON reader refuses (nested too deep, say)
// fails the call whose id it carries at its top level.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/mutex.h"
#include "kit/peerbounds.h"

namespace internal::mcpclient {

// The protocol revision this client speaks.
inline constexpr char kProtocolVersion[] = "2025-11-25";

// A streamable-HTTP server answered the initialize request with a status
// from 400 to 499 (often a server that speaks only the older SSE transport).
extern const kit::Error ErrInitializeRejected;  // "initialize rejected by http status"
// The transport has ended: closed by us, or the peer went away.
extern const kit::Error ErrClosed;  // "mcp transport closed"
// A single message over the size bound of the transports.
extern const kit::Error ErrMessageTooLarge;  // "mcp message too large"

// The largest message a transport accepts: the peers' line and event bound.
inline constexpr size_t kMaxMessage = kit::kPeerEventBytes;

// What a transport hands the client for each message it receives: the JSON
// text of one message or batch. The client answers with the id of the
// response it found in it, if any (used by the HTTP transport to see whether
// a stream brought the answer it waits for).
using Receiver = std::function<std::optional<int64_t>(std::string_view message)>;
// Called once when the transport ends by itself (the peer went away, a
// message broke the bounds); the client then fails every pending call.
using Closed = std::function<void(const kit::Error& why)>;

// One way of carrying messages. Start before Send; Close once.
class Transport {
 public:
  virtual ~Transport() = default;
  // Opens the transport. What it starts outlives ctx, until Close.
  virtual kit::Status Start(const kit::Context& ctx, Receiver receiver, Closed closed) = 0;
  // Sends one message. request_id names the request that awaits an answer
  // (none for notifications and responses). Transports whose answers come
  // back on the send itself (streamable HTTP) deliver them to the receiver
  // before returning.
  virtual kit::Status Send(const kit::Context& ctx, const std::string& message, std::optional<int64_t> request_id) = 0;
  // Called once the initialize exchange agreed on a protocol version.
  virtual void Initialized(const std::string& protocol_version) {}
  // Called once notifications/initialized has been sent.
  virtual void Ready() {}
  // Lines of the peer that the transport skipped as not JSON (stdio), so
  // that a wait for the first answer can say why none came.
  virtual uint64_t SkippedLines() const { return 0; }
  virtual kit::Status Close() = 0;
};

struct Tool {
  std::string name;
  std::string description;
  kit::JSON input_schema;  // the listed inputSchema; null when absent
};

struct CallResult {
  kit::JSON content = kit::JSON::array();  // the content items as received
  bool is_error = false;
};

class Client {
 public:
  explicit Client(std::unique_ptr<Transport> transport);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  kit::Status Start(const kit::Context& ctx);
  // initialize with the given client name and version and no capabilities,
  // then notifications/initialized.
  kit::Status Initialize(const kit::Context& ctx, std::string_view client_name, std::string_view client_version);
  // Every page of tools/list, joined.
  kit::Result<std::vector<Tool>> ListTools(const kit::Context& ctx);
  // tools/call; arguments nullptr leaves "arguments" out of the request.
  kit::Result<CallResult> CallTool(const kit::Context& ctx, std::string_view name, const kit::JSON* arguments);
  // Any request; the result member of the answer.
  kit::Result<kit::JSON> Request(const kit::Context& ctx, std::string_view method, kit::OrderedJSON params);
  // Ends the transport and fails the calls still waiting. Idempotent.
  kit::Status Close();

  // The server's protocol version and info after Initialize.
  std::string protocol_version() const;
  // True once the transport has ended, by itself or by Close; every call
  // then fails.
  bool Ended() const;

 private:
  // done and result are guarded by the client's mu_, which the analysis
  // cannot name from here.
  struct Pending {
    bool done = false;
    std::atomic<bool> abandoned = false;  // the caller's context ended
    kit::Result<kit::JSON> result = kit::JSON();
  };

  std::optional<int64_t> receive(std::string_view text);
  std::optional<int64_t> dispatch(const kit::JSON& msg);
  void answerServer(const kit::JSON& id, bool ping);
  void failAll(const kit::Error& why) EXCLUDES(mu_);

  std::unique_ptr<Transport> transport_;

  mutable kit::Mutex mu_;  // guards everything below
  kit::CondVar cv_;
  int64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
  std::optional<kit::Error> closed_ GUARDED_BY(mu_);  // set once the transport ended
  bool close_called_ GUARDED_BY(mu_) = false;
  std::string protocol_version_ GUARDED_BY(mu_);
  // Whether a JSON-RPC message has come, and how many texts came that were
  // none (not JSON, or JSON that is no message).
  bool spoke_ GUARDED_BY(mu_) = false;
  uint64_t unread_ GUARDED_BY(mu_) = 0;
};

// A URL as errors and logs may show it: without userinfo, query and fragment.
std::string RedactURL(std::string_view url);

}  // namespace internal::mcpclient
