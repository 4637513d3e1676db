// Main's adapters: the MCP gateway, the main-session search, the text AI,
// the library-root function and the pickers.
#include "cmd/server/adapters.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "app/archive/service.h"
#include "harness/history/service.h"
#include "harness/persist/errors.h"
#include "harness/provider/textchat/textchat.h"
#include "harness/settings/service.h"
#include "harness/tool/mcp/manager.h"
#include "harness/workspace/picker.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"

namespace cmd::server {

// ---- The MCP gateway ----

namespace {

namespace ds = app::datasource;
namespace mcp = harness::tool::mcp;

// Shared by all gateway calls that return a server. The tools keep the manager's order and
// disabled ones stay in the list with their flag. The transport goes in through SpecOf but is not
// handed back in the link.
ds::Link LinkOf(const mcp::Item& item) {
  ds::Link l{.ID = item.Server.id,
             .Name = item.Server.name,
             .URL = item.Server.url,
             .Headers = item.Server.headers,
             .Connected = item.Connected};
  for (const auto& t : item.Tools) l.Tools.push_back(ds::ToolInfo{t.Name, t.Description, t.Enabled});
  return l;
}

mcp::ServerSpec SpecOf(const ds::Spec& s) {
  return mcp::ServerSpec{.Name = s.Name, .URL = s.URL, .Headers = s.Headers, .Transport = s.Transport};
}

// For calls that name an existing server: Get, GetByName and Update. Their not-found error has to
// become the datasource's own; List and Add look up no given server and pass errors on unchanged.
kit::Result<ds::Link> Mapped(kit::Result<mcp::Item> item) {
  if (!item) return kit::Fail(mapMCPErr(item.error()));
  return LinkOf(*item);
}

class mcpGateway : public ds::Gateway {
 public:
  explicit mcpGateway(std::shared_ptr<mcp::Manager> m) : m_(std::move(m)) {}

  // All or nothing: an error from the manager fails the call, and no servers at all give an empty
  // vector, not an error.
  kit::Result<std::vector<ds::Link>> List(const kit::Context& ctx) override {
    auto items = m_->List(ctx);
    if (!items) return kit::Fail(items.error());
    std::vector<ds::Link> out;
    for (const auto& item : *items) out.push_back(LinkOf(item));
    return out;
  }
  kit::Result<ds::Link> Get(const kit::Context& ctx, std::string_view id) override { return Mapped(m_->Get(ctx, id)); }
  kit::Result<ds::Link> GetByName(const kit::Context& ctx, std::string_view name) override {
    return Mapped(m_->GetByName(ctx, name));
  }
  kit::Result<ds::Link> Add(const kit::Context& ctx, const ds::Spec& spec) override {
    auto item = m_->addWithScope(ctx, mcp::kScopeGlobal, SpecOf(spec));
    if (!item) return kit::Fail(item.error());
    return LinkOf(*item);
  }
  kit::Result<ds::Link> Update(const kit::Context& ctx, std::string_view id, const ds::Spec& spec) override {
    return Mapped(m_->Update(ctx, id, SpecOf(spec)));
  }
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override {
    // Delete yields no item, so it cannot go through Mapped and translates the error itself.
    if (auto st = m_->Delete(ctx, id); !st) return kit::Fail(mapMCPErr(st.error()));
    return {};
  }

 private:
  std::shared_ptr<mcp::Manager> m_;
};

}  // namespace

kit::Error mapMCPErr(const kit::Error& err) {
  if (!kit::Is(err, harness::persist::ErrMCPServerNotFound)) return err;
  kit::Log("mcp gateway: {}", err);
  // Both errors are given as causes, the datasource's sentinel and the original, so the new error
  // carries its meaning on this side without losing where it came from.
  return kit::Error(ds::ErrGatewayServerNotFound.message() + ": " + err.message(), {ds::ErrGatewayServerNotFound, err});
}

std::shared_ptr<ds::Gateway> NewMCPGateway(std::shared_ptr<mcp::Manager> m) {
  return std::make_shared<mcpGateway>(std::move(m));
}

// ---- The main-session search ----

namespace {

// The history search answers at most this many sessions per call.
constexpr int kSessionSearchPage = 100;

}  // namespace

// Collects all matches page by page. With limit 250 and 230 matches the page size is 100, the
// offset runs 0, 100, 200, and the loop ends when it reaches 230.
kit::Result<std::vector<app::tool::GlobalSession>> mainSessionSearch::Search(const kit::Context& ctx,
                                                                             std::string_view query, int limit) {
  harness::persist::HistoryListQuery q;
  q.query = std::string(query);
  q.role = "main";
  // A limit below the page size shrinks the page: limit 20 asks for 20. Nothing is lost by that,
  // since a total above 20 is refused anyway.
  q.limit = std::min(limit, kSessionSearchPage);
  std::vector<app::tool::GlobalSession> out;
  std::set<std::string> seen;
  for (;;) {
    auto page = hist_->List(ctx, q);
    if (!page) return kit::Fail(page.error());
    // Tested on every page, because the total can grow while the pages are being read. Exactly
    // limit matches are still accepted; one more fails the search instead of silently cutting the
    // list.
    if (page->total > limit) {
      return kit::Failf("search global session: matches {} exceed limit {}", page->total, limit);
    }
    for (const auto& s : page->items) {
      // A session updated between two pages may come back on the next one.
      if (!seen.insert(s.instance_id).second) continue;
      out.push_back(app::tool::GlobalSession{s.instance_id, s.title, s.snippet});
    }
    // Advances by the number of items received, including repeats skipped above, because the
    // offset counts positions in the history's list and not entries in out.
    q.offset += static_cast<int>(page->items.size());
    // The test for an empty page guarantees an end: if the total promised more but nothing came,
    // the offset would stand still and the loop would ask for the same page forever.
    if (page->items.empty() || q.offset >= page->total) break;
  }
  return out;
}

// ---- The text AI ----

namespace {

// Used when a call's title is blank after trimming.
constexpr const char* kAppTitle = "应用会话";
// A fixed label rather than a path, passed to BeginApp where the workspace goes.
constexpr const char* kAppWorkspace = "app:ai";

}  // namespace

// Stream dereferences both services without a check, so this is where a null one is caught. If
// both are null, the settings message is the one returned.
kit::Result<std::shared_ptr<mainTextAI>> newMainTextAI(std::shared_ptr<harness::settings::Service> models,
                                                       std::shared_ptr<harness::history::Service> hist) {
  if (!models) return kit::Fail("settings service is required");
  if (!hist) return kit::Fail("history service is required");
  return std::make_shared<mainTextAI>(std::move(models), std::move(hist));
}

kit::Result<std::string> marshalAppRequest(std::string_view task, std::string_view /*title*/,
                                           std::string_view instructions, std::string_view user_text,
                                           std::string_view model_id, std::string_view model,
                                           std::string_view chat_mode) {
  // An exception thrown while the object is built or dumped leaves as an error result, so the
  // caller has one way of failing to handle.
  try {
    kit::JSON j = kit::JSON::object();
    j["chat_mode"] = std::string(chat_mode);
    j["instructions"] = std::string(instructions);
    j["model"] = std::string(model);
    j["model_id"] = std::string(model_id);
    j["task"] = std::string(task);
    j["user_text"] = std::string(user_text);
    return kit::Dump(j);
  } catch (const std::exception& e) {
    return kit::Fail(kit::Wrap(kit::Error(e.what()), "marshal app request json"));
  }
}

namespace {

// An error of the model settings or the history as the workspace routes
// answer it: a model that the agent store does not hold is a bad choice of
// the caller there, never a missing workspace record.
kit::Error asWorkspaceError(const kit::Error& err) {
  // Only the not-found kind changes, to invalid. The text stays the same and the original error is
  // kept as the cause.
  if (err.kind() != kit::ErrorKind::kNotFound) return err;
  return kit::Error(kit::ErrorKind::kInvalid, err.message(), {err});
}

}  // namespace

// The inputs are checked and the model resolved before BeginApp, so a call refused at those steps
// leaves no record in the history. The model's answer is then stored through EndApp before it is
// returned.
kit::Result<std::string> mainTextAI::Stream(const kit::Context& ctx, const app::note::Call& call,
                                            const app::note::DeltaFunc& on_delta) {
  std::string_view task = kit::TrimSpace(call.Task);
  if (task.empty()) return kit::Fail("app AI task is required");
  // Trimmed only for this test: instructions and user text go to the model and into the record as
  // they came, while the task is recorded trimmed.
  if (kit::TrimSpace(call.Instructions).empty()) return kit::Fail("instructions are required");
  if (kit::TrimSpace(call.UserText).empty()) return kit::Fail("user text is required");

  auto settings = models_->Require(ctx);
  if (!settings) {
    kit::Log("text ai default model: {}", settings.error());
    return kit::Fail(asWorkspaceError(settings.error()));
  }
  auto model = models_->Resolve(ctx, settings->default_model_id);
  if (!model) {
    kit::Log("text ai resolve model {}: {}", settings->default_model_id, model.error());
    return kit::Fail(asWorkspaceError(model.error()));
  }
  std::string title(kit::TrimSpace(call.Title));
  if (title.empty()) title = kAppTitle;
  auto instance = hist_->BeginApp(ctx, title, task, model->ID, model->Model, kAppWorkspace, call.UserText);
  if (!instance) {
    kit::Log("text ai begin history: {}", instance.error());
    return kit::Fail(asWorkspaceError(instance.error()));
  }
  auto request = marshalAppRequest(task, title, call.Instructions, call.UserText, model->ID, model->Model,
                                   model->ChatMode);
  if (!request) {
    kit::Log("text ai request json: {}", request.error());
    return kit::Fail(request.error());
  }

  // A steady clock, so a change of the system time cannot distort the duration. Only the model
  // call is measured, not the settings lookup or the history writes.
  auto started = std::chrono::steady_clock::now();
  harness::provider::textchat::FragmentFunc fragments;
  // Without a callback the function stays empty; the caller then gets just the final text.
  if (on_delta) fragments = on_delta;
  auto answer = harness::provider::textchat::Stream(ctx, call.Instructions, call.UserText, fragments, *model);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  // The returned and recorded text is trimmed, so it can differ at its ends from the fragments
  // already passed to on_delta.
  std::string output(kit::TrimSpace(answer.text));
  harness::history::AppCallEnd end;
  // Filled in before the outcome is judged, so a call that broke off keeps its partial text, usage
  // and duration in the record.
  end.Output = output;
  end.RequestJSON = *request;
  end.Usage = answer.usage;
  end.DurationMs = elapsed.count();
  std::optional<kit::Error> failure = answer.err;
  // An answer of nothing but white space, such as a single line break, trims to empty and counts
  // as a failure. An error from the provider takes precedence over this message.
  if (!failure && output.empty()) failure = kit::Error("model returned empty text");
  if (failure) {
    end.Failed = true;
    end.ErrText = failure->message();
    end.StopReason = "error";
  } else {
    end.StopReason = "end_turn";
  }

  // The record is closed even when the caller's context has ended (a client
  // that went away, the caller's deadline): otherwise the call would stay
  // "running" in the history for good.
  if (auto st = hist_->EndApp(kit::Context::Background(), *instance, end); !st) {
    kit::Log("text ai end history {}: {}", *instance, st.error());
    // A good answer that could not be recorded is still reported as a failure. If the model failed
    // as well, its error leads and stays the cause, and the history error is only added to the
    // text.
    if (!failure) return kit::Fail(asWorkspaceError(st.error()));
    return kit::Fail(kit::Error(failure->message() + " (also persist history: " + st.error().message() + ")",
                                {*failure}));
  }
  if (failure) {
    kit::Log("text ai stream: {}", *failure);
    return kit::Fail(*failure);
  }
  return output;
}

// ---- The library root ----

ArchiveRootFunc archiveRoot(std::shared_ptr<app::archive::Service> archive) {
  // The function owns a share of the service, so the service lives as long as any copy of the
  // function does. The pointer must not be null, since the call dereferences it unchecked.
  return [archive = std::move(archive)](const kit::Context& ctx) { return archive->RootPath(ctx); };
}

// ---- The pickers ----

std::shared_ptr<app::archive::DirectoryPicker> directoryPicker() {
  return std::make_shared<app::archive::FuncPicker>([]() -> kit::Result<app::archive::PickResult> {
    auto path = harness::workspace::PickDirectory();
    if (!path) {
      // Cancelling is a normal outcome: the flag marks it, and the path is left empty. Other
      // errors of the dialog are passed on as they are.
      if (path.error() == harness::workspace::ErrPickCancelled) return app::archive::PickResult{"", true};
      return kit::Fail(path.error());
    }
    return app::archive::PickResult{*path, false};
  });
}

std::shared_ptr<app::archive::FilePicker> filePicker() {
  return std::make_shared<app::archive::FuncFilePicker>([]() -> kit::Result<app::archive::FilePickResult> {
    auto paths = harness::workspace::PickFiles();
    if (!paths) {
      // As for folders, a cancelled dialog gives an empty list with the flag set rather than an
      // error.
      if (paths.error() == harness::workspace::ErrPickCancelled) return app::archive::FilePickResult{{}, true};
      return kit::Fail(paths.error());
    }
    return app::archive::FilePickResult{*paths, false};
  });
}

}  // namespace cmd::server
