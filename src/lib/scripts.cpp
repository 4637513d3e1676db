/*
 * Holds the two page scripts as raw string literals. The context menu script is handed out as a
 * view of static text, while the bridge script is copied on each call so that the nonce can be
 * written into it.
 */
#include "src/lib/scripts.h"

namespace src::lib {

std::string_view ContextMenuScript() {
  static constexpr std::string_view kScript = R"js((function () {
  window.addEventListener("contextmenu", function (event) {
    var node = event.target;
    if (node && node.nodeType === 3) node = node.parentElement;
    if (node && typeof node.closest === "function" &&
        node.closest('input, textarea, select, [contenteditable="true"]')) return;
    event.preventDefault();
  }, true);
})();
)js";
  return kScript;
}

std::string BridgeScript(std::string_view nonce) {
  static constexpr std::string_view kScript = R"js((function () {
  var nonce = "@NONCE@";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.halvora;
  if (!port) return;
  function invoke(command, args) {
    var message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args, nonce: nonce });
    return port.postMessage(message).then(function (reply) {
      return typeof reply === "string" && reply !== "" ? JSON.parse(reply) : null;
    });
  }
  Object.defineProperty(window, "__HALVORA__", {
    value: Object.freeze({ invoke: invoke }),
    enumerable: false
  });
  window.addEventListener("mousedown", function (event) {
    var target = event.target;
    if (event.button !== 0 || !target || target.nodeType !== 1 || !target.hasAttribute("data-drag-region")) return;
    invoke("window.start_dragging").catch(function () {});
  });
})();
)js";
  std::string script(kScript);
  // The placeholder is 7 characters long and must be in the text, or replace throws
  // std::out_of_range. The nonce lands unescaped inside a JavaScript string, so it must hold no
  // quote, backslash or line break.
  script.replace(script.find("@NONCE@"), 7, nonce);
  return script;
}

}  // namespace src::lib
