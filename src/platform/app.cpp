/*
 * Hosts the application's page in a GTK window holding a WebKit web view and connects that page to
 * the native command table. App::Impl holds the loop, window, view, label and dialog texts, and
 * every signal handler receives it as user data. Assets come from the built-in configuration under
 * the app scheme. An injected script posts JSON calls through a script message handler,
 * on_bridge_message parses and dispatches them, and each reply is answered on the main thread,
 * through post_main when it arrives elsewhere. AppBuilder gathers storage, bridges and setup, and
 * build initialises GTK and makes the App; create_window builds view and window, and run drives
 * setup, the main loop and an optional restart.
 */
#include "platform/app.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "build_settings.hpp"
#include "platform/diagnostics.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"

// The process environment, passed unchanged to a restarted executable.
extern char** environ;

namespace mx {

struct App::Impl {
    App* owner = nullptr;
    GMainLoop* loop = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* webview = nullptr;
    WebKitWebContext* context = nullptr;
    std::string window_label;
    // Dialog title and button texts, copied in create_window and read by both script dialog
    // handlers.
    WebViewOptions webview_options;
    int exit_status = 0;
    // Set once exit or restart is requested; if already set when run reaches the loop, the loop is
    // never entered.
    bool exiting = false;
    // Executable to spawn after the loop ends, set by request_restart.
    std::optional<std::filesystem::path> restart_with;
    // Thread that built the App; bridge replies produced on it are answered directly, others are
    // posted back to it.
    std::thread::id main_thread;
};

namespace {

// Must match the messageHandlers name the injected script looks up, or the page finds no handler
// and defines nothing.
const char* kHandlerName = "mirtandexIpc";

// Heap box that lets a callable travel through GLib's gpointer.
struct MainJob {
    std::function<void()> fn;
};

// Runs the job once and frees it; G_SOURCE_REMOVE keeps the source from firing again.
gboolean run_main_job(gpointer data) {
    auto* job = static_cast<MainJob*>(data);
    job->fn();
    delete job;
    return G_SOURCE_REMOVE;
}

// GLib runs fn immediately when the calling thread can acquire the default context, otherwise from
// the main loop; usable from any thread.
void post_main(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_main_job, new MainJob{std::move(fn)},
                               nullptr);
}

std::string path_of_uri(const char* uri) {
    // mirtandex://localhost/<path>?query#fragment
    std::string u = uri ? uri : "";
    auto scheme_end = u.find("://");
    if (scheme_end == std::string::npos) return "/";
    auto path_start = u.find('/', scheme_end + 3);
    if (path_start == std::string::npos) return "/";
    std::string path = u.substr(path_start);
    auto cut = path.find_first_of("?#");
    if (cut != std::string::npos) path.resize(cut);
    // Unescaping runs after the query and fragment are cut, so an escaped %3F stays in the path as
    // '?'; a null result leaves the escaped text in place.
    char* unescaped = g_uri_unescape_string(path.c_str(), nullptr);
    if (unescaped) {
        path = unescaped;
        g_free(unescaped);
    }
    if (path.empty() || path == "/") path = "/index.html";
    return path;
}

// The code travels in a GError of an app-specific quark; serve_asset passes 404.
void finish_with_error(WebKitURISchemeRequest* request, int code, const char* text) {
    GError* error = g_error_new_literal(g_quark_from_static_string("mirtandex-scheme"), code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* app_impl = static_cast<App::Impl*>(user_data);
    const BuiltinConfig& cfg = app_impl->owner->config();
    std::string path = path_of_uri(webkit_uri_scheme_request_get_uri(request));
    // Unknown paths fail the request with 404 rather than answering with an empty body.
    auto data = cfg.assets.load(path);
    if (!data) {
        finish_with_error(request, 404, ("asset not found: " + path).c_str());
        return;
    }
    // The memory stream does not own these bytes, since its destroy callback does nothing; the
    // string is deleted when the stream is finalised, through its mx-bytes data.
    auto* bytes = new std::string(std::move(*data));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "mx-bytes", bytes,
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    std::string mime = mime_type_for(path);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // Every asset carries the configured CSP, nosniff and no-store, whatever its type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", cfg.csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only this function's references are dropped here; the request holds its own for as long as
    // it needs the response.
    g_object_unref(response);
    g_object_unref(stream);
}

// Prefix test only: true for any URI starting with the app scheme and "://", whatever the host;
// false for null.
bool uri_is_ours(const char* uri) {
    std::string prefix = std::string(kAppScheme) + "://";
    return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// Keeps a reference to the reply and to the JS context until answer releases both.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
};

// Sends {"ok":true,"value":…} or {"ok":false,"error":…} as a JSON string, which the injected
// script parses; pending is freed, so this must be its last use.
void answer(PendingReply* pending, const Outcome& outcome) {
    Json envelope = Json::object();
    envelope["ok"] = outcome.ok;
    if (outcome.ok)
        envelope["value"] = outcome.value;
    else
        envelope["error"] = outcome.error;
    std::string text;
    // dump throws on invalid UTF-8 by default; the fallback still sends a well-formed failure so
    // the page's promise settles.
    try {
        text = envelope.dump();
    } catch (const std::exception& e) {
        text = Json{{"ok", false}, {"error", e.what()}}.dump();
    }
    JSCValue* value = jsc_value_new_string(pending->js, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    delete pending;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
    auto* impl = static_cast<App::Impl*>(user_data);
    // References are taken before any check so every return path answers through the same release
    // in answer.
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    // Only the page served under our own scheme may call the bridge.
    if (!uri_is_ours(webkit_web_view_get_uri(impl->webview))) {
        answer(pending, Outcome::failure("origin not allowed to call the native bridge"));
        return TRUE;
    }
    char* raw = jsc_value_to_string(message);
    // Arguments nested beyond the limit are refused before they are parsed:
    // every later copy of them would recurse once per level.
    auto parsed = parse_json_text(raw ? std::string_view(raw) : std::string_view());
    // Parsing copies the text, so the raw string can be freed straight away.
    g_free(raw);
    if (parsed.too_deep) {
        answer(pending, Outcome::failure("malformed bridge call: nested deeper than " +
                                         std::to_string(kMaxJsonDepth) + " levels"));
        return TRUE;
    }
    Json& call = parsed.value;
    // !parsed covers text that is not JSON; the call must be an object with a string cmd, while
    // args is optional and defaults to an empty object.
    if (!parsed || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        answer(pending, Outcome::failure("malformed bridge call"));
        return TRUE;
    }
    std::string name = call["cmd"].get<std::string>();
    Json args = call.contains("args") ? std::move(call["args"]) : Json::object();
    // Each call gets its own context with the storage, this window's label and an emitter that
    // forwards events to the page through App::emit.
    auto ctx = std::make_shared<CommandContext>(impl->owner->storage(), impl->window_label, impl->owner);
    App* app = impl->owner;
    ctx->set_emitter([app](const std::string& event, const Json& payload) { app->emit(event, payload); });
    std::thread::id main_thread = impl->main_thread;
    // The callback may run on another thread; answering touches WebKit objects, so off-thread
    // outcomes are copied and posted to the main thread. Returning TRUE tells WebKit the reply
    // comes through answer, possibly later.
    dispatch(impl->owner->commands(), name, std::move(args), std::move(ctx),
             [pending, main_thread](const Outcome& outcome) {
                 if (std::this_thread::get_id() == main_thread) {
                     answer(pending, outcome);
                 } else {
                     Outcome copy = outcome;
                     post_main([pending, copy] { answer(pending, copy); });
                 }
             });
    return TRUE;
}

// The web view's own context menu offers navigation (back, forward, stop,
// reload, opening links and media elsewhere). Any of them would throw away
// what the page holds in memory, typed grades and lock-outs included, so the
// window never offers them; editing entries of text fields stay.
bool is_navigation_entry(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
            return true;
        default:
            return false;
    }
}

// Names used only in the test-build log line; separators report NO_ACTION and print as SEPARATOR,
// unlisted entries as OTHER.
const char* context_entry_name(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
            return "GO_BACK";
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
            return "GO_FORWARD";
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
            return "STOP";
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
            return "RELOAD";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
            return "COPY";
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
            return "CUT";
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
            return "PASTE";
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
            return "DELETE";
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            return "SELECT_ALL";
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            return "INSPECT_ELEMENT";
        case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:
            return "SEPARATOR";
        default:
            return "OTHER";
    }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // The list is copied because removing items changes the list the menu itself returns.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = items; it; it = it->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(it->data);
        if (is_navigation_entry(webkit_context_menu_item_get_stock_action(item)))
            webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // Separators left at either end or side by side go too.
    bool previous_was_separator = true;
    items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = items; it; it = it->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(it->data);
        bool separator = webkit_context_menu_item_is_separator(item);
        if (separator && (previous_was_separator || it->next == nullptr)) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        previous_was_separator = separator;
    }
    g_list_free(items);
    guint left = webkit_context_menu_get_n_items(menu);
    if (build::test_build) {
        std::string line = "menu de contexto:";
        for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
            line += ' ';
            line += context_entry_name(
                webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(it->data)));
        }
        log_debug_line(line);
    }
    // Nothing left to offer: no menu at all.
    return left == 0 ? TRUE : FALSE;
}

// Navigation is allowed only to the app scheme and to about:, blob: and data: URIs; any new-window
// request is refused, even to those. Other decision types return FALSE and keep WebKit's default
// handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        bool ours = uri_is_ours(uri) || (uri && std::strncmp(uri, "about:", 6) == 0) ||
                    (uri && std::strncmp(uri, "blob:", 5) == 0) ||
                    (uri && std::strncmp(uri, "data:", 5) == 0);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !ours) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// Only OK confirms; any other response, closing the dialog included, counts as refusal.
void on_script_dialog_response(GtkDialog* dialog, gint response, gpointer user_data) {
    auto* impl = static_cast<App::Impl*>(user_data);
    auto* request = static_cast<WebKitScriptDialog*>(g_object_get_data(G_OBJECT(dialog), "mx-request"));
    const bool accepted = response == GTK_RESPONSE_OK;
    if (webkit_script_dialog_get_dialog_type(request) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(request, accepted ? TRUE : FALSE);
    if (build::test_build) {
        const WebViewOptions& texts = impl->webview_options;
        log_debug_line("diálogo da página respondido: " +
                       (accepted ? texts.dialog_accept : texts.dialog_refuse));
    }
    // close hands the answer back to the page; the unref balances the reference taken in
    // on_script_dialog.
    webkit_script_dialog_close(request);
    webkit_script_dialog_unref(request);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The page's alert and confirm are asked in a dialog of the application
// (its name as title, its own button labels, the refusal as default) instead
// of the web engine's, which names the page's address and speaks the
// engine's language. The answer goes back when the dialog is closed; the
// event loop keeps turning meanwhile.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer user_data) {
    auto* impl = static_cast<App::Impl*>(user_data);
    const WebViewOptions& texts = impl->webview_options;
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
    // FALSE leaves the engine's own dialog in place when no title is configured, no window exists,
    // or the dialog is a prompt or another type.
    if (texts.dialog_title.empty() || !impl->window ||
        (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM))
        return FALSE;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    const char* message = webkit_script_dialog_get_message(request);
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(impl->window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", message ? message : "");
    gtk_window_set_title(GTK_WINDOW(dialog), texts.dialog_title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    GtkWidget* preferred = nullptr;
    if (confirm) {
        // In a confirm the refusal button comes first and is the default response, so Enter
        // refuses.
        preferred =
            gtk_dialog_add_button(GTK_DIALOG(dialog), texts.dialog_refuse.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), texts.dialog_accept.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    } else {
        preferred = gtk_dialog_add_button(GTK_DIALOG(dialog), texts.dialog_accept.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }
    // The request is referenced because this handler returns before the user answers; the response
    // handler reads it back from the dialog.
    g_object_set_data(G_OBJECT(dialog), "mx-request", webkit_script_dialog_ref(request));
    g_signal_connect(dialog, "response", G_CALLBACK(on_script_dialog_response), impl);
    gtk_widget_show_all(dialog);
    // The button that Enter presses shows its focus from the start.
    gtk_widget_grab_focus(preferred);
    gtk_window_set_focus_visible(GTK_WINDOW(dialog), TRUE);
    if (build::test_build) {
        std::string buttons =
            confirm ? texts.dialog_refuse + ", " + texts.dialog_accept : texts.dialog_accept;
        log_debug_line("diálogo da página: " + texts.dialog_title + " | " + (message ? message : "") + " | " +
                       buttons);
    }
    return TRUE;
}

// Automation sessions drive the existing view instead of getting a new one.
GtkWidget* on_automation_create_web_view(WebKitAutomationSession*, gpointer user_data) {
    auto* impl = static_cast<App::Impl*>(user_data);
    return GTK_WIDGET(impl->webview);
}

// Connected only in test builds, where create_window allows automation.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "mirtandex");
    webkit_application_info_set_version(info, 0, 9, 11);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), user_data);
}

// The web view asks to be closed (a driver's close, or the page itself):
// closing the window ends the application normally.
void on_webview_close(WebKitWebView*, gpointer user_data) {
    auto* impl = static_cast<App::Impl*>(user_data);
    if (impl->window) gtk_widget_destroy(impl->window);
}

void on_window_destroy(GtkWidget*, gpointer user_data) {
    // Clearing the pointer keeps run and on_webview_close from destroying the window a second
    // time; quitting the loop lets run return.
    auto* impl = static_cast<App::Impl*>(user_data);
    impl->window = nullptr;
    if (impl->loop && g_main_loop_is_running(impl->loop)) g_main_loop_quit(impl->loop);
}

}  // namespace

// Injected into the top frame at document start. It defines window.__MIRTANDEX_INTERNALS__ once,
// frozen and not writable. invoke posts {cmd, args} as JSON and resolves with value or rejects
// with error, listen returns an unsubscribe function, and emit (called through App::emit) runs
// each listener separately, so one that throws does not stop the rest.
std::string bridge_init_script() {
    return R"JS((() => {
  if (window.__MIRTANDEX_INTERNALS__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirtandexIpc;
  if (!handler) return;
  const listeners = new Map();
  const internals = {
    invoke(cmd, args) {
      return handler.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }))
        .then((reply) => {
          const answer = JSON.parse(reply);
          if (answer.ok) return answer.value;
          throw answer.error;
        });
    },
    listen(event, callback) {
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      set.add(callback);
      return () => set.delete(callback);
    },
    emit(event, payload) {
      const set = listeners.get(event);
      if (set) for (const cb of Array.from(set)) { try { cb(payload); } catch (e) { console.error(e); } }
    },
  };
  Object.defineProperty(window, "__MIRTANDEX_INTERNALS__", { value: Object.freeze(internals), configurable: false, enumerable: false, writable: false });
})();)JS";
}

// ---- AppBuilder ----

AppBuilder& AppBuilder::manage(std::shared_ptr<const Storage> storage) {
    // Builder setters only store their value and return *this for chaining; nothing takes effect
    // until build.
    storage_ = std::move(storage);
    return *this;
}
AppBuilder& AppBuilder::bridge(std::string name, Bridge registrar) {
    // Bridges keep their order; each registrar runs against the command table in build.
    bridges_.emplace_back(std::move(name), std::move(registrar));
    return *this;
}
AppBuilder& AppBuilder::setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
}
AppBuilder& AppBuilder::commands(CommandTable table) {
    table_ = std::move(table);
    return *this;
}
AppBuilder& AppBuilder::executable(std::filesystem::path path) {
    executable_ = std::move(path);
    return *this;
}
AppBuilder& AppBuilder::on_setup_failure(std::function<void(const std::string&)> notice) {
    setup_failure_ = std::move(notice);
    return *this;
}

// True when no entry name starts with renderD, and also when the directory cannot be read; any
// render node keeps GPU painting.
bool paint_on_cpu(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("renderD", 0) == 0) return false;
    }
    return true;
}

void choose_painting(const std::filesystem::path& dri_dir) {
    if (!paint_on_cpu(dri_dir)) return;
    // The web view paints its frames into memory; the window then puts them on
    // screen from memory too: drawing them through the X server's own surfaces
    // holds the window's main loop (and the keys typed meanwhile) for tens of
    // milliseconds a frame.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    // The FALSE argument leaves values already in the environment untouched, so a setting made
    // before start wins.
    g_setenv("GDK_RENDERING", "image", FALSE);
}

Result<std::unique_ptr<App>> AppBuilder::build(BuiltinConfig config) {
    using R = Result<std::unique_ptr<App>>;
    GError* error = nullptr;
    // Before the toolkit and before any web process: they read the environment once.
    choose_painting();
    if (!gtk_init_check(nullptr, nullptr)) {
        return R::err("failed to initialize gtk backend");
    }
    (void)error;
    std::unique_ptr<App> app(new App());
    app->config_ = std::move(config);
    app->storage_ = storage_;
    app->setup_ = setup_;
    app->setup_failure_ = setup_failure_;
    app->executable_ = executable_;
    // Registrars add their commands to the table before the table moves into the App.
    for (auto& [name, registrar] : bridges_) registrar(table_);
    app->table_ = std::move(table_);
    app->impl_ = std::make_unique<App::Impl>();
    app->impl_->owner = app.get();
    // The bridge compares reply threads against this one, so the loop is expected to run on the
    // thread that called build.
    app->impl_->main_thread = std::this_thread::get_id();
    // Lets runtime code post work to the GTK main context.
    Runtime::global().set_main_poster(post_main);
    return R::ok(std::move(app));
}

// ---- App ----

App::~App() {
    // Only the loop is released here; run destroys the window.
    if (impl_ && impl_->loop) g_main_loop_unref(impl_->loop);
}

Status App::create_window(const WindowConfig& wc, const WebViewOptions& options) {
    Impl& impl = *impl_;
    WebKitWebsiteDataManager* manager = nullptr;
    // With a data directory, data and cache share it and incognito makes the data ephemeral.
    // Otherwise per-identifier folders under the user data and cache directories are used, or a
    // fully ephemeral manager for incognito.
    if (options.data_directory) {
        std::string dir = options.data_directory->string();
        manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
            WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", dir.c_str(), "base-cache-directory",
            dir.c_str(), "is-ephemeral", options.incognito ? TRUE : FALSE, nullptr));
    } else {
        std::string data = std::string(g_get_user_data_dir()) + "/" + config_.identifier;
        std::string cache = std::string(g_get_user_cache_dir()) + "/" + config_.identifier;
        if (options.incognito) {
            manager = webkit_website_data_manager_new_ephemeral();
        } else {
            manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                      "base-cache-directory", cache.c_str(), nullptr);
        }
    }
    impl.context = webkit_web_context_new_with_website_data_manager(manager);
    // The context keeps its own reference to the manager.
    g_object_unref(manager);

    // Assets are served with &impl as user data, so impl has to outlive the context.
    webkit_web_context_register_uri_scheme(impl.context, kAppScheme, serve_asset, &impl, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
    // Secure and CORS-enabled, so the page under the app scheme counts as a secure origin and may
    // request its own assets.
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

    // The view is marked as automation-controlled only when a test build also has the inspector
    // server variable set.
    bool automation = build::test_build && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    if (build::test_build) {
        webkit_web_context_set_automation_allowed(impl.context, TRUE);
        g_signal_connect(impl.context, "automation-started", G_CALLBACK(on_automation_started), &impl);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string script = bridge_init_script();
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, user_script);
    webkit_user_script_unref(user_script);
    // Registering with reply makes postMessage return a promise that on_bridge_message settles;
    // the detailed signal name binds the handler to this one name.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr)) {
        return fail("failed to register the command bridge");
    }
    g_signal_connect(ucm, std::string("script-message-with-reply-received::").append(kHandlerName).c_str(),
                     G_CALLBACK(on_bridge_message), &impl);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, build::test_build);
    // Pages cannot open windows by themselves, and on_decide_policy refuses new-window requests as
    // well.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, build::test_build);

    impl.webview = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager", ucm, "settings", settings,
        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    g_signal_connect(impl.webview, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
    g_signal_connect(impl.webview, "close", G_CALLBACK(on_webview_close), &impl);
    g_signal_connect(impl.webview, "context-menu", G_CALLBACK(on_context_menu), &impl);
    // Stored before the script-dialog handler is connected, because that handler reads it.
    impl.webview_options = options;
    g_signal_connect(impl.webview, "script-dialog", G_CALLBACK(on_script_dialog), &impl);

    impl.window_label = wc.label;
    impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(impl.window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(impl.window), wc.width, wc.height);
    gtk_window_set_resizable(GTK_WINDOW(impl.window), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(impl.window), wc.decorations);
    if (wc.min_width > 0 || wc.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = wc.min_width;
        geometry.min_height = wc.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(impl.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (wc.center) gtk_window_set_position(GTK_WINDOW(impl.window), GTK_WIN_POS_CENTER);
    // Content protection: X11 offers no way to keep a window out of screen
    // captures, so the request has no effect there.
    gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.webview));
    g_signal_connect(impl.window, "destroy", G_CALLBACK(on_window_destroy), &impl);

    // The scheme, then "://localhost/", then wc.url; an empty url asks for the root, which
    // serve_asset answers with /index.html.
    std::string url = std::string(kAppScheme) + "://localhost/" + wc.url;
    webkit_web_view_load_uri(impl.webview, url.c_str());
    if (wc.visible) gtk_widget_show_all(impl.window);
    gtk_widget_grab_focus(GTK_WIDGET(impl.webview));
    return ok();
}

int App::run(std::function<void(App&, AppEvent)> on_event) {
    Impl& impl = *impl_;
    impl.loop = g_main_loop_new(nullptr, FALSE);
    if (setup_) {
        Status st = setup_(*this);
        if (!st) {
            write_stderr_line("error while running application setup: " + st.error());
            if (setup_failure_) setup_failure_(st.error());
            // _Exit ends the process with status 101 at once, without destructors or atexit
            // handlers.
            std::_Exit(101);
        }
    }
    if (on_event) on_event(*this, AppEvent::Ready);
    // An exit or restart requested during setup or the Ready event skips the loop entirely.
    if (!impl.exiting) g_main_loop_run(impl.loop);
    impl.exiting = true;
    if (impl.window) {
        gtk_widget_destroy(impl.window);
        impl.window = nullptr;
    }
    if (on_event) on_event(*this, AppEvent::Exit);
    // The restart spawns the executable with no arguments and the current environment and does not
    // wait for it; the exit status is returned whether or not the spawn worked.
    if (impl.restart_with) {
        std::string exe = impl.restart_with->string();
        char* argv[] = {exe.data(), nullptr};
        pid_t pid;
        int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ);
        if (rc != 0) write_stderr_line("failed to restart the application: " + os_error_text(rc));
    }
    return impl.exit_status;
}

void App::request_exit(int status) {
    auto* impl = impl_.get();
    // Posted so the fields change on the main thread; before the loop runs only the flags change,
    // and run then skips the loop.
    post_main([impl, status] {
        impl->exit_status = status;
        impl->exiting = true;
        if (impl->loop && g_main_loop_is_running(impl->loop)) g_main_loop_quit(impl->loop);
    });
}

Status App::request_restart(std::optional<std::filesystem::path> restart_executable) {
    auto* impl = impl_.get();
    std::filesystem::path exe = restart_executable ? *restart_executable : executable_;
    // Checked up front so the caller hears about a missing or non-executable file before the loop
    // stops; a directory, for example, passes stat but fails S_ISREG.
    struct stat st;
    if (::stat(exe.c_str(), &st) != 0)
        return fail("failed to restart the application: " + os_error_text(errno));
    if (!S_ISREG(st.st_mode) || ::access(exe.c_str(), X_OK) != 0)
        return fail("failed to restart the application: " + exe.string() + " is not an executable file");
    post_main([impl, exe] {
        impl->restart_with = exe;
        impl->exiting = true;
        if (impl->loop && g_main_loop_is_running(impl->loop)) g_main_loop_quit(impl->loop);
    });
    return ok();
}

void App::emit(const std::string& event, const Json& payload) {
    auto* impl = impl_.get();
    // The event name is JSON-quoted and invalid UTF-8 in the payload is replaced. Event "progress"
    // with {"n":3} gives ...emit("progress", {"n":3}); on the page.
    std::string script = "window.__MIRTANDEX_INTERNALS__ && window.__MIRTANDEX_INTERNALS__.emit(" +
                         Json(event).dump() + ", " +
                         payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
    // The text is built on the calling thread, but evaluation runs on the main thread and is
    // skipped while no view exists.
    post_main([impl, script] {
        if (!impl->webview) return;
        webkit_web_view_evaluate_javascript(impl->webview, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
}

}  // namespace mx
