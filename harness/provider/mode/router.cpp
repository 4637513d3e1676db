#include "harness/provider/mode/router.h"


#include "kit/mutex.h"
#include "kit/secretregistry.h"

namespace harness::provider::mode {

namespace {

// Hands the provider's events on with the process's secrets masked. The
// deltas of the answer and of the reasoning each pass a SecretStream, so a
// secret cut across deltas is masked too; what a stream keeps back goes on
// before any other event, and at the end of the call.
class MaskingEmitter final : public core::Emitter {
 public:
  explicit MaskingEmitter(core::Emitter* next) : next_(next) {}

  void Emit(core::Event ev) override {
    kit::MutexLock lk(mu_);
    bool text = ev.Type == core::kEventMessageDelta;
    if (text || ev.Type == core::kEventThinkingDelta) {
      flush(text ? thinking_ : text_, text ? core::kEventThinkingDelta : core::kEventMessageDelta);
      ev.Text = (text ? text_ : thinking_).Push(ev.Text);
      if (!ev.Text.empty()) next_->Emit(std::move(ev));
      return;
    }
    flush(text_, core::kEventMessageDelta);
    flush(thinking_, core::kEventThinkingDelta);
    ev.Text = kit::Secrets().Mask(std::move(ev.Text));
    if (ev.ToolCall) ev.ToolCall->Arguments = kit::Secrets().Mask(std::move(ev.ToolCall->Arguments));
    next_->Emit(std::move(ev));
  }

  void Finish() {
    kit::MutexLock lk(mu_);
    flush(text_, core::kEventMessageDelta);
    flush(thinking_, core::kEventThinkingDelta);
  }

 private:
  void flush(kit::SecretStream& stream, const char* type) REQUIRES(mu_) {
    std::string rest = stream.Finish();
    if (rest.empty()) return;
    core::Event ev;
    ev.Type = type;
    ev.Text = std::move(rest);
    next_->Emit(std::move(ev));
  }

  core::Emitter* const next_;
  kit::Mutex mu_;  // guards both streams and the order of what goes on
  kit::SecretStream text_ GUARDED_BY(mu_);
  kit::SecretStream thinking_ GUARDED_BY(mu_);
};

}  // namespace

kit::Result<std::shared_ptr<Router>> Router::New(std::shared_ptr<core::Completer> responses,
                                                 std::shared_ptr<core::Completer> completions) {
  if (!responses) return kit::Fail("responses completer is required");
  if (!completions) return kit::Fail("completions completer is required");
  return std::shared_ptr<Router>(new Router(std::move(responses), std::move(completions)));
}

kit::Result<core::CompleteResult> Router::Complete(const kit::Context& ctx, const core::CompleteRequest& req,
                                                   core::Emitter* emit) {
  if (req.ChatMode.empty()) return kit::Fail("chat_mode is required");
  core::Completer* provider = nullptr;
  if (req.ChatMode == core::kChatModeResponses) provider = responses_.get();
  if (req.ChatMode == core::kChatModeCompletions) provider = completions_.get();
  if (!provider) return kit::Failf("unknown chat_mode: {}", req.ChatMode);
  std::optional<MaskingEmitter> masking;
  if (emit) masking.emplace(emit);
  auto got = provider->Complete(ctx, req, masking ? &*masking : nullptr);
  if (masking) masking->Finish();
  if (!got) return kit::Fail(kit::Secrets().MaskError(got.error()));
  const kit::SecretRegistry& secrets = kit::Secrets();
  got->Text = secrets.Mask(std::move(got->Text));
  got->ReasoningContent = secrets.Mask(std::move(got->ReasoningContent));
  for (auto& call : got->ToolCalls) call.Arguments = secrets.Mask(std::move(call.Arguments));
  return got;
}

}  // namespace harness::provider::mode
