/*
 * Sends a link that asks for a new window to the system's opener, after downloading it when it is
 * a file of the server's API. A download runs through three WebKit signals that share one
 * heap-allocated Fetch: one handler picks the path, one marks a failure, and the last opens the
 * file. The Fetch lives as long as the "finished" handler is connected.
 */
#include "src/opener.h"

#include <string>

#include <fmt/format.h>

#include "internal/openbrowser/openbrowser.h"
#include "internal/platform/process.h"
#include "kit/log.h"
#include "src/lib/config.h"
#include "src/lib/rules.h"
#include "src/lib/url.h"
#include "src/server/backend.h"

namespace src {
namespace {

// One fetch of a server file: where it lands, and whether it failed.
struct Fetch {
  std::string url;
  std::string path;
  bool failed = false;
};

gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* fetch = static_cast<Fetch*>(data);
  // A folder of its own for each file: nothing already there is replaced,
  // and the name the server suggests cannot leave it.
  std::string base = fmt::format("{}/{}/opened", g_get_user_cache_dir(), lib::AppIdentity().identifier);
  // g_mkdtemp_full replaces the six X in place, so folder holds the real name afterwards.
  std::string folder = base + "/XXXXXX";
  if (g_mkdir_with_parents(base.c_str(), 0700) != 0 || !g_mkdtemp_full(folder.data(), 0700)) {
    kit::Log("open {}: cannot make a folder in {}", fetch->url, base);
    fetch->failed = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  fetch->path = folder + "/" + lib::SafeFileName(suggested ? suggested : "");
  gchar* uri = g_filename_to_uri(fetch->path.c_str(), nullptr, nullptr);
  if (!uri) {
    // The path is already set here, so only this flag keeps OnFinished from opening a file that
    // was never written.
    fetch->failed = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void OnFailed(WebKitDownload*, GError* error, gpointer data) {
  auto* fetch = static_cast<Fetch*>(data);
  fetch->failed = true;
  kit::Log("open {}: {}", fetch->url, error ? error->message : "the fetch failed");
}

// WebKit emits "finished" after "failed" as well, so each fetch ends here and the flag decides
// whether a file is opened.
void OnFinished(WebKitDownload* download, gpointer data) {
  auto* fetch = static_cast<Fetch*>(data);
  if (!fetch->failed && !fetch->path.empty()) {
    // The local copy goes to the opener as one argv element, never
    // through a command interpreter.
    if (kit::Status st = internal::platform::SpawnDetached({"xdg-open", fetch->path}); !st) {
      kit::Log("open {}: {}", fetch->path, st.error());
    }
  }
  // Drops the reference that webkit_web_view_download_uri gave to OpenServerFile.
  g_object_unref(download);
}

void OpenServerFile(WebKitWebView* view, std::string_view url) {
  auto* fetch = new Fetch{std::string(url), "", false};
  WebKitDownload* download = webkit_web_view_download_uri(view, fetch->url.c_str());
  g_signal_connect(download, "decide-destination", G_CALLBACK(&OnDecideDestination), fetch);
  g_signal_connect(download, "failed", G_CALLBACK(&OnFailed), fetch);
  // Only this connection carries the destroy notify, so the shared Fetch is deleted once; on the
  // other two it would be freed again.
  g_signal_connect_data(download, "finished", G_CALLBACK(&OnFinished), fetch,
                        +[](gpointer data, GClosure*) { delete static_cast<Fetch*>(data); },
                        static_cast<GConnectFlags>(0));
}

}  // namespace

void OpenNewWindowLink(WebKitWebView* view, std::string_view url, const server::BackendHandle* backend) {
  std::string server_url = backend ? backend->url() : std::string();
  switch (lib::ClassifyNewWindowLink(url, server_url)) {
    case lib::LinkKind::kRefused:
      kit::Log("a link to {} does not open: only http and https addresses leave the window", url);
      return;
    case lib::LinkKind::kServerFile:
      OpenServerFile(view, url);
      return;
    case lib::LinkKind::kBrowser: {
      std::string target(url);
      if (backend) {
        kit::Result<lib::Url> server = lib::ParseUrl(server_url);
        // Without a parsed port the link opens as it was given, with no token added.
        if (server && server->port) target = internal::openbrowser::OwnPageLink(url, *server->port, backend->token());
      }
      // Never logged: target may carry the token.
      if (kit::Status st = internal::openbrowser::Open(target); !st) kit::Log("open {}: {}", url, st.error());
      return;
    }
  }
}

}  // namespace src
