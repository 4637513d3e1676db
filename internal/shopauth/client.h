// The signed client of the account service: the one place that builds,
// signs and sends requests to NODE_API_BASE, unwraps scrambled replies and
// turns failed ones into APIError. On it sit the generic signed
// pass-through, the platform data gateway, the hosted model catalogue with
// the user's AI key, and audio transcription; the account calls sit on it
// in account.h.
//
// Thread safety: one Client per process, shared by every task. The login
// token is read and written under mu_ (held for the copy only; a request
// reads it once, when it is built). The cookie jar has locks of its own.
// Nothing else changes after construction.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shopapi/gateway.h"
#include "internal/shopauth/wire.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"
#include "kit/peerbounds.h"

namespace internal::httpclient {
class CookieJar;
}

namespace internal::shopauth {

// The longest whole exchange with the service.
inline constexpr std::chrono::seconds kExchangeLimit{90};
// The largest reply body read: the peers' body bound.
inline constexpr size_t kMaxReplyBytes = kit::kPeerBodyBytes;
// The largest release file downloaded. A file goes to disk as it arrives,
// never into memory, so it is not held to the reply bound.
inline constexpr size_t kMaxReleaseBytes = size_t{256} << 20;

// Waits of a transcription: 2 s between polls, 120 polls.
struct ASRTiming {
  std::chrono::milliseconds interval{2000};
  int polls = 120;
};

class Client {
 public:
  // base: NODE_API_BASE; secret: API_SIGN_SECRET as given (may be empty).
  static kit::Result<std::shared_ptr<Client>> NewClient(std::string_view base, std::string secret);

  void SetToken(std::string token);
  std::string Token() const;

  // Request primitives. path begins with "/" and may carry a query.
  kit::Result<std::string> join(std::string_view path) const;
  shopapi::Reply doCtx(const kit::Context& ctx, std::string_view method, std::string_view path, bool unsigned_call,
                       std::string_view body) const;
  // A record (compact JSON text, or none) sent; the plain body returned.
  shopapi::Reply doJSONCtx(const kit::Context& ctx, std::string_view method, std::string_view path,
                           const std::optional<std::string>& record, bool unsigned_call) const;

  // Pass-throughs: the plain body and the status, whatever the status.
  shopapi::Reply ForwardJSON(const kit::Context& ctx, std::string_view method, std::string_view path,
                             std::string_view body) const;
  shopapi::Reply Platform(const kit::Context& ctx, std::string_view method, std::string_view platform,
                          std::string_view action, const Query& query, std::string_view body) const;
  shopapi::Reply Douyin(const kit::Context& ctx, std::string_view method, std::string_view action, const Query& query,
                        std::string_view body) const {
    return Platform(ctx, method, "douyin", action, query, body);
  }
  shopapi::Reply DouyinHot(const kit::Context& ctx) const;

  // Hosted models and AI keys.
  std::string GatewayOpenAIBaseURL() const;
  kit::Result<std::vector<WebCatalogItem>> ListWebModels(const kit::Context& ctx) const;
  kit::Result<std::string> ResolveUserAPIKey(const kit::Context& ctx) const;
  kit::Result<std::string> ResolveAudioModelKey(const kit::Context& ctx) const;

  // Audio transcription.
  kit::Result<std::string> TranscribeAudio(const kit::Context& ctx, std::string_view audio_url) const;
  // For tests: shorter waits, a smaller reply limit.
  void SetASRTiming(ASRTiming timing) { asr_ = timing; }
  void SetReplyLimitForTesting(size_t bytes) { max_reply_ = bytes; }

 private:
  Client() = default;
  shopapi::Reply doCtxAuth(const kit::Context& ctx, std::string_view method, std::string_view path, bool unsigned_call,
                           std::string_view body, std::string_view bearer) const;
  shopapi::Reply gatewayJSON(const kit::Context& ctx, std::string_view method, std::string_view path,
                             std::string_view key, const std::optional<std::string>& body) const;
  kit::Result<ASROutput> SubmitAudioTranscription(const kit::Context& ctx, std::string_view key, std::string_view model,
                                                  std::string_view audio_url) const;
  kit::Result<ASROutput> PollAudioTranscription(const kit::Context& ctx, std::string_view key, std::string_view model,
                                                std::string_view task_id) const;
  // A reply that is passed on (the pass-throughs) opened, its body masked
  // with the process's secrets.
  shopapi::Reply passedOn(shopapi::Reply a) const;

  std::string scheme_;     // lower case
  std::string authority_;  // host and port
  std::string base_text_;  // the base URL as configured
  std::string secret_;
  std::shared_ptr<httpclient::CookieJar> jar_;
  ASRTiming asr_;
  size_t max_reply_ = kMaxReplyBytes;

  mutable kit::Mutex mu_;  // guards token_
  std::string token_ GUARDED_BY(mu_);
};

// The error of a failed gateway reply: the envelope's error message, else
// the service's error rule.
APIError gatewayAPIError(int status, std::string_view body);

// Waits for d unless ctx ends first (then its error).
kit::Status sleepCtx(const kit::Context& ctx, std::chrono::milliseconds d);

}  // namespace internal::shopauth
