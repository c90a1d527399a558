#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/bridge.hpp"
#include "bridge/call_log.hpp"
#include "bridge/command_table.hpp"
#include "bridge/identity.hpp"
#include "shell/first_paint_probe.hpp"
#include "shell/gio_open.hpp"
#include "shell/gtk_window_host.hpp"
#include "support/app_exit.hpp"
#include "support/json.hpp"
#include "support/stop_signals.hpp"

namespace velmar::resources {
std::string_view window_icon_png();
}

namespace velmar::shell {

namespace {

// The product mark as the window's icon, decoded from the copy compiled into the binary.
void set_window_icon(GtkWindow* window) {
  const std::string_view png = resources::window_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

constexpr const char* kScheme = "velmar";
constexpr const char* kStartUrl = "velmar://app/";

// GTK and WebKit may only be touched from the thread that runs the window.
std::thread::id main_thread;
[[maybe_unused]] bool on_main_thread() {
  return std::this_thread::get_id() == main_thread;
}

// Sends links that open a new window, or are clicked with Control or Shift, to the default
// browser; everything else stays inside the installer's own origin. Link elements are <a>
// (HTML or SVG, whose attributes are animated strings) and <area>.
constexpr const char* kLinkHook = R"JS((function () {
  var schemes = ["http:", "https:", "mailto:", "tel:"];
  var text = function (v) { return typeof v === "string" ? v : v && typeof v.baseVal === "string" ? v.baseVal : ""; };
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      var tag = n && n.tagName ? n.tagName.toLowerCase() : "";
      if (tag === "a" || tag === "area") { link = n; break; }
    }
    if (!link) return;
    var href = text(link.href);
    if (!href) return;
    if (text(link.target) !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try { url = new URL(href, document.baseURI); } catch (_) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.webkit.messageHandlers.velmar.postMessage(
      JSON.stringify({ id: -1, cmd: "opener.open_url", args: { url: url.href } }));
  });
})();)JS";

// Host-to-page delivery: queued from any thread, evaluated in the page on the main loop
// in the order posted.
class WebViewTransport final : public bridge::Transport {
 public:
  explicit WebViewTransport(WebKitWebView* view) : view_(view) {}

  void post(std::string message) override {
    std::lock_guard lock(mutex_);
    if (view_ == nullptr) return;
    queue_.push_back(std::move(message));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &WebViewTransport::flush, new std::weak_ptr(self_),
                      [](gpointer p) { delete static_cast<std::weak_ptr<WebViewTransport>*>(p); });
    }
  }

  void detach() {
    std::lock_guard lock(mutex_);
    view_ = nullptr;
    queue_.clear();
  }

  std::weak_ptr<WebViewTransport> self_;

 private:
  static gboolean flush(gpointer data) {
    assert(on_main_thread());
    auto self = static_cast<std::weak_ptr<WebViewTransport>*>(data)->lock();
    if (!self) return G_SOURCE_REMOVE;
    std::string script;
    WebKitWebView* view;
    {
      std::lock_guard lock(self->mutex_);
      self->scheduled_ = false;
      view = self->view_;
      // Each message on its own: one that fails in the page cannot take the ones queued
      // with it down. Passed as a string literal, so the script always parses.
      for (const std::string& m : self->queue_)
        script += "try{window.__velmar.receive(" + json::dump(Json(m)) +
                  ")}catch(e){console.error('velmar: a host message was not delivered',e)}\n";
      self->queue_.clear();
    }
    if (view != nullptr && !script.empty())
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  WebKitWebView* view_;
  std::deque<std::string> queue_;
  bool scheduled_ = false;
};

struct Shell {
  std::span<const assets::PackedAsset> page;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<WebViewTransport> transport;
  std::unique_ptr<bridge::Dispatcher> dispatcher;
};

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const assets::PackedAsset* asset = assets::lookup(path ? path : "", shell->page);
  auto body = asset ? assets::inflate(*asset) : Result<std::string>(fail("no page assets"));
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, body.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    if (u.starts_with("velmar://app/") || u == "about:blank") {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  // Only the installer's own origin is ever shown; new windows are never opened.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  shell->dispatcher->receive(text);
  g_free(text);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kTitle);
  webkit_application_info_set_version(info, identity::kVersionMajor, identity::kVersionMinor,
                                      identity::kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

int run_window(const WindowOptions& options, std::span<const assets::PackedAsset> page) {
  main_thread = std::this_thread::get_id();
  Shell shell;
  shell.page = page;

  // Nothing of the web engine is kept: no cache, cookies or storage under the user's folders.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::velmar", G_CALLBACK(on_script_message),
                   &shell);
  webkit_user_content_manager_register_script_message_handler(content, "velmar");
  std::string config = "window.__velmarConfig = Object.freeze(" +
                       json::dump(options.manifest_url_override.empty()
                                      ? Json::object()
                                      : Json{{"manifestUrl", options.manifest_url_override}}) +
                       ");";
  for (const std::string& source : {config, std::string(kLinkHook)}) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  shell.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", options.automation, nullptr));
  g_object_ref_sink(shell.view);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(shell.window), kTitle);
  gtk_window_set_resizable(GTK_WINDOW(shell.window), FALSE);
  gtk_widget_set_size_request(GTK_WIDGET(shell.view), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The view asking to close (WebDriver's Close Window) closes the window as the user would.
  g_signal_connect_swapped(shell.view, "close", G_CALLBACK(gtk_widget_destroy), shell.window);

  // Starting the web process is the long pole of start-up: ask for the page first and do
  // the rest of the set-up while that process starts. No message from the page can arrive
  // before the event loop runs, so the dispatcher is in place in time.
  if (first_paint_probe_requested()) attach_first_paint_probe(shell.view);
  webkit_web_view_load_uri(shell.view, kStartUrl);
  gtk_widget_show_all(shell.window);

  shell.transport = std::make_shared<WebViewTransport>(shell.view);
  shell.transport->self_ = shell.transport;
  auto commands = command_table(options.commands);
  for (auto& facility :
       facilities::facility_table(gio_launcher(), gtk_window_host(GTK_WINDOW(shell.window))))
    commands.push_back(std::move(facility));
  // Each call the page makes goes into the installer's log, which "View logs" opens.
  shell.dispatcher = std::make_unique<bridge::Dispatcher>(shell.transport, std::move(commands),
                                                          /*deliver_all_events=*/false,
                                                          bridge::installer_call_log());
  set_window_icon(GTK_WINDOW(shell.window));
  gtk_window_present(GTK_WINDOW(shell.window));
  // exit_installer ends the event loop; the same orderly shutdown as closing the window.
  int exit_code = 0;
  app_exit::set_handler([&exit_code](int code) {
    exit_code = code;
    gtk_main_quit();
  });
  // SIGTERM and SIGHUP (a logout) and Ctrl-C close the window as the user would: running
  // calls are asked to stop at once (an inline one too), then the event loop ends.
  std::atomic<int> signalled{0};
  {
    stop_signals::Watcher watcher([&](int sig) {
      int none = 0;
      if (!signalled.compare_exchange_strong(none, sig)) return;
      shell.dispatcher->request_stop();
      g_idle_add(
          [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    });
    gtk_main();
  }
  app_exit::set_handler({});
  if (int sig = signalled.load(); sig != 0) exit_code = stop_signals::exit_status(sig);

  // Background calls are asked to stop (an extraction puts the previous installation
  // back) and their threads are joined before anything they use goes away.
  shell.transport->detach();
  shell.dispatcher.reset();
  g_object_unref(shell.view);
  g_object_unref(content);
  g_object_unref(context);
  return exit_code;
}

}  // namespace velmar::shell
