// The window front door: GTK windows with a WebKitGTK view each. Pages are served from the
// embedded assets under the app's own scheme (quorvantelix://localhost/), local files under the
// asset scheme within the asset scope, and to the media player (which loads web addresses only) from
// a loopback file server with this run's token under the same scope; the page bridge is a script message
// handler that takes calls only from the app scheme's top frame. The tray is an application indicator.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "shell/colour_scheme.hpp"
#include "shell/drop_paths.hpp"
#include "shell/file_server.hpp"
#include "shell/front_door.hpp"
#include "shell/page_listeners.hpp"
#include "util/private_folder.hpp"

namespace fs = std::filesystem;

namespace qv::shell {
namespace {

constexpr std::string_view TARGET = "qv::shell::window";
constexpr const char* APP_SCHEME = "quorvantelix";
constexpr const char* APP_ORIGIN = "quorvantelix://localhost/";
constexpr const char* ASSET_SCHEME = "asset";
constexpr const char* BRIDGE_NAME = "quorvantelix";
// The switch a WebDriver server starts the program with: only then may it drive the window.
constexpr std::string_view AUTOMATION_SWITCH = "--automation";

// Runs `fn` on the GTK main loop; safe from any thread.
void post_to_gtk(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));  // owned by the idle source below
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            try {
                (*f)();
            } catch (const std::exception& e) {
                qv::log::error(TARGET, "UI work failed: {}", e.what());
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void finish_request(WebKitURISchemeRequest* request, int status, const std::string& mime, std::string body,
                    const std::optional<std::string>& csp,
                    const std::vector<std::pair<std::string, std::string>>& extra_headers = {}) {
    auto* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "quorvantelix://localhost");
    for (const auto& [name, value] : extra_headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

class GtkWindowHandle;

class WindowDoor final : public FrontDoor {
public:
    ~WindowDoor() override { close(); }

    expected<void, std::string> open(App& app) override;
    void run_loop() override {
        if (!quit_requested_.load()) gtk_main();
    }
    void quit() override {
        quit_requested_.store(true);
        post_to_gtk([] {
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }
    void post(std::function<void()> fn) override { post_to_gtk(std::move(fn)); }
    void broadcast(const std::string& event, const Json& payload) override;
    Window* window(const std::string& label) override;
    expected<std::unique_ptr<Tray>, std::string> make_tray(App& app, TrayConfig config) override;
    void close() override;

    App* app() { return app_; }
    const std::string& secret() const { return secret_; }
    // Whether the program was started for an automation session (a WebDriver server's).
    bool automated() const { return automated_; }
    WebKitWebView* main_view() const;
    const LocalFileServer& files() const { return *files_; }
    // The configured policy with the file server admitted where local files are loaded.
    const CspDirectives& csp() const { return csp_; }

private:
    App* app_ = nullptr;
    std::string secret_;
    std::unique_ptr<LocalFileServer> files_;
    CspDirectives csp_;
    bool automated_ = false;
    std::atomic<bool> quit_requested_{false};
    std::map<std::string, std::unique_ptr<GtkWindowHandle>> windows_;
    std::unique_ptr<DesktopColourScheme> colour_scheme_;  // used on the UI thread only
};

class GtkWindowHandle final : public Window {
public:
    GtkWindowHandle(WindowDoor& door, const WindowConfig& config) : door_(door), config_(config) {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // The bridge is injected only into the app scheme's top frame; its secret marks calls that
        // come from there.
        const char* allow[] = {"quorvantelix://localhost/*", nullptr};
        std::string script = window_bridge_script(door.secret(), door.files().origin(), door.files().token());
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_NAME, nullptr);
        g_signal_connect(content, "script-message-with-reply-received::quorvantelix",
                         G_CALLBACK(&GtkWindowHandle::on_message), this);

        // A view that an automation session drives must be made as one.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                             "is-controlled-by-automation", door.automated() ? TRUE : FALSE,
                                             nullptr));
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);

        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        g_object_ref_sink(window_);
        gtk_window_set_title(window_, config.title.c_str());
        gtk_window_set_default_size(window_, config.width, config.height);
        gtk_window_set_resizable(window_, config.resizable);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowHandle::on_delete), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowHandle::on_decide_policy), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowHandle::on_load_changed), this);
        if (config.file_drop) {
            g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkWindowHandle::on_drag_motion), this);
            g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkWindowHandle::on_drag_leave), this);
            g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkWindowHandle::on_drag_drop), this);
            g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkWindowHandle::on_drag_data), this);
        }

        std::string url = std::string(APP_ORIGIN) + (config.url == "index.html" ? "" : config.url);
        webkit_web_view_load_uri(view_, url.c_str());
        if (config.visible) gtk_widget_show_all(GTK_WIDGET(window_));
    }

    ~GtkWindowHandle() override {
        if (window_ != nullptr) {
            gtk_widget_destroy(GTK_WIDGET(window_));
            g_object_unref(window_);
        }
    }

    const std::string& label() const override { return config_.label; }
    WebKitWebView* view() const { return view_; }

    expected<void, std::string> show() override {
        return on_ui([this] { gtk_widget_show_all(GTK_WIDGET(window_)); });
    }
    expected<void, std::string> hide() override {
        return on_ui([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
    }
    expected<void, std::string> unminimize() override {
        return on_ui([this] { gtk_window_deiconify(window_); });
    }
    expected<void, std::string> set_focus() override {
        return on_ui([this] { gtk_window_present(window_); });
    }
    bool is_visible() const override {
        return window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_));
    }
    std::string title() const override {
        const char* t = gtk_window_get_title(window_);
        return t ? t : "";
    }
    expected<void, std::string> set_title(const std::string& title) override {
        return on_ui([this, title] { gtk_window_set_title(window_, title.c_str()); });
    }
    expected<void, std::string> eval(const std::string& script) override {
        return on_ui([this, script] {
            webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }
    void request_close() override {
        door_.post([this] {
            // The same path as the window system's close button.
            GdkEvent* event = gdk_event_new(GDK_DELETE);
            event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window_))));
            event->any.send_event = TRUE;
            gtk_main_do_event(event);
            gdk_event_free(event);
        });
    }

    void dispatch_event(const std::string& event, const Json& payload) {
        // The name and the payload travel as string arguments and the page parses the payload as
        // JSON: event data is never pasted into script text.
        static constexpr const char* BODY =
            "const b = window.__QUORVANTELIX_INTERNALS__; if (b) b.__dispatch(event, JSON.parse(payload));";
        std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
        webkit_web_view_call_async_javascript_function(view_, BODY, -1, g_variant_builder_end(&args), nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    }

private:
    template <class F>
    expected<void, std::string> on_ui(F fn) {
        if (door_.app()->on_ui_thread()) {
            fn();
            return {};
        }
        door_.post(std::move(fn));
        return {};
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
        auto* self = static_cast<GtkWindowHandle*>(self_ptr);
        WindowEvent event{WindowEvent::Kind::CloseRequested};
        FrontDoorAccess::window_event(*self->door_.app(), *self, event);
        if (event.close_prevented) return TRUE;
        // Closing hides the window; the application ends through exit(), never by a window.
        gtk_widget_hide(GTK_WIDGET(self->window_));
        return TRUE;
    }

    // A page that replaces another (a reload, a load of another address) starts with none of the
    // listeners the one before registered: a close request must not wait for a page that is gone.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
        auto* self = static_cast<GtkWindowHandle*>(self_ptr);
        if (event != WEBKIT_LOAD_COMMITTED) return;
        forget_page_listeners(*self->door_.app(), self->config_.label);
        // Nor does it wait for the answers of the calls the one before made.
        for (const auto& weak : std::exchange(self->calls_, {}))
            if (auto resolver = weak.lock(); resolver && !resolver->settled()) resolver->abandon();
    }

    // The view only ever shows the application's own pages; any other navigation is dropped.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && std::string_view(uri).starts_with(APP_ORIGIN) &&
            type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        qv::log::warn(TARGET, "Blocked navigation to {}", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // File drops: the page hears "quorvantelix://drag-enter", "quorvantelix://drag-leave" and
    // "quorvantelix://drag-drop" ({paths, position}); the view itself never opens a dropped file.
    static Json position(gint x, gint y) { return Json{{"x", x}, {"y", y}}; }

    static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                                   gpointer self_ptr) {
        auto* self = static_cast<GtkWindowHandle*>(self_ptr);
        if (!self->dragging_) {
            self->dragging_ = true;
            self->dropping_ = false;
            self->door_.app()->emit("quorvantelix://drag-enter",
                                    Json{{"paths", Json::array()}, {"position", position(x, y)}});
        }
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        return TRUE;
    }

    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self_ptr) {
        auto* self = static_cast<GtkWindowHandle*>(self_ptr);
        // GTK sends a leave just before a drop too; only a leave without a drop reaches the page.
        self->door_.post([self] {
            if (self->dragging_ && !self->dropping_) {
                self->dragging_ = false;
                self->door_.app()->emit("quorvantelix://drag-leave", nullptr);
            }
        });
    }

    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer self_ptr) {
        auto* self = static_cast<GtkWindowHandle*>(self_ptr);
        self->dropping_ = true;
        self->drop_position_ = position(x, y);
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }

    static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                             guint, guint time, gpointer self_ptr) {
        auto* self = static_cast<GtkWindowHandle*>(self_ptr);
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        Json paths = Json::array();
        const guchar* raw = gtk_selection_data_get_data(data);
        const gint length = gtk_selection_data_get_length(data);
        if (raw != nullptr && length > 0)
            for (auto& path : drop_paths_from_uri_list(
                     std::string_view(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length))))
                paths.push_back(std::move(path));
        gtk_drag_finish(context, !paths.empty(), FALSE, time);
        self->dragging_ = false;
        self->dropping_ = false;
        self->door_.app()->emit("quorvantelix://drag-drop",
                                Json{{"paths", paths}, {"position", self->drop_position_}});
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self_ptr) {
        auto* self = static_cast<GtkWindowHandle*>(self_ptr);
        const char* uri = webkit_web_view_get_uri(self->view_);
        std::optional<expected<Json, std::string>> parsed_holder;
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            parsed_holder = json::parse_strict(text ? text : "null");
            g_free(text);
        } else {
            parsed_holder = expected<Json, std::string>(unexpected(std::string("not text")));
        }
        auto& parsed = *parsed_holder;
        bool from_app = uri != nullptr && std::string_view(uri).starts_with(APP_ORIGIN);
        if (from_app && !parsed && jsc_value_is_string(value)) {
            // An unreadable message from the application's own page is rejected like any other
            // unreadable call: with the reader's reason, nothing run.
            std::string answer =
                fmt::format("{{\"ok\":false,\"value\":{}}}", json::dump(Json(parsed.error())));
            JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            return TRUE;
        }
        if (!from_app || !parsed || !parsed->is_object() ||
            parsed->value("secret", std::string()) != self->door_.secret() || !(*parsed)["cmd"].is_string()) {
            qv::log::warn(TARGET, "Refused a bridge call from outside the application's pages");
            webkit_script_message_reply_return_error_message(reply, "refused");
            return TRUE;
        }
        Call call;
        call.command = (*parsed)["cmd"].get<std::string>();
        call.payload = parsed->value("args", Json::object());
        call.window = self->config_.label;
        webkit_script_message_reply_ref(reply);
        JSCContext* ctx = jsc_value_get_context(value);
        g_object_ref(ctx);
        App* app = self->door_.app();
        call.resolver =
            std::make_shared<Resolver>(call.command, [app, reply, ctx](bool ok, std::string json_text) {
                std::string answer =
                    fmt::format("{{\"ok\":{},\"value\":{}}}", ok ? "true" : "false", json_text);
                app->run_on_ui([reply, ctx, answer] {
                    JSCValue* v = jsc_value_new_string(ctx, answer.c_str());
                    webkit_script_message_reply_return_value(reply, v);
                    g_object_unref(v);
                    webkit_script_message_reply_unref(reply);
                    g_object_unref(ctx);
                });
            });
        std::erase_if(self->calls_, [](const std::weak_ptr<Resolver>& weak) {
            auto resolver = weak.lock();
            return !resolver || resolver->settled();
        });
        self->calls_.push_back(call.resolver);
        app->invoke(std::move(call));
        return TRUE;
    }

    WindowDoor& door_;
    WindowConfig config_;
    // Drag state, touched on the UI thread only.
    bool dragging_ = false;
    bool dropping_ = false;
    Json drop_position_;
    // The calls of the page shown, still running or not, touched on the UI thread only.
    std::vector<std::weak_ptr<Resolver>> calls_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

WebKitWebView* WindowDoor::main_view() const {
    auto it = windows_.find("main");
    return it == windows_.end() ? nullptr : it->second->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer door_ptr) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quorvantelix");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // A browsing context the session asks for is the main window: the program has no other page.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer door) -> WebKitWebView* {
                         return static_cast<WindowDoor*>(door)->main_view();
                     }),
                     door_ptr);
}

// The pages' storage (localStorage and IndexedDB, the live lines' recovery copies among them) and
// the web cache are the user's alone. The engine's own processes inherit the program's private
// mask for what they make inside; the folders that hold it all are made, or tightened, here.
void keep_web_data_private(WebKitWebContext* web) {
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(web);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const char* storage = webkit_website_data_manager_get_local_storage_directory(data);
    const char* cache = webkit_website_data_manager_get_disk_cache_directory(data);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // The engine's data folder is the one that holds the local storage folder.
    const std::pair<fs::path, fs::path> folders[] = {
        {storage ? fs::path(storage).parent_path() : fs::path(), g_get_user_data_dir()},
        {cache ? fs::path(cache) : fs::path(), g_get_user_cache_dir()}};
    for (const auto& [folder, desktop] : folders) {
        // Never the desktop's own data or cache folder itself.
        if (folder.empty() || folder.lexically_normal() == fs::path(desktop).lexically_normal()) continue;
        if (auto made = fsx::make_private_folder(folder); !made)
            qv::log::warn(TARGET, "Could not make the web data folder {} private: {}", folder.string(),
                          made.error().message());
    }
}

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer door_ptr) {
    auto* door = static_cast<WindowDoor*>(door_ptr);
    const Context& ctx = door->app()->context();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view u = uri ? uri : "";
    std::string path;
    std::string_view origin = "quorvantelix://localhost";
    if (u.starts_with(origin)) path = std::string(u.substr(origin.size()));
    auto served = ctx.assets ? serve_asset(*ctx.assets, path, door->csp()) : std::nullopt;
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    finish_request(request, 200, served->mime_type, std::move(served->body), served->csp);
}

void serve_asset_scheme(WebKitURISchemeRequest* request, gpointer door_ptr) {
    auto* door = static_cast<WindowDoor*>(door_ptr);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    char* decoded = g_uri_unescape_string(raw ? raw : "", nullptr);
    std::string path = decoded ? decoded : "";
    g_free(decoded);
    if (path.starts_with("//")) path.erase(0, 1);
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec || !door->app()->asset_scope().is_allowed(canonical) || !fs::is_regular_file(canonical, ec)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "forbidden");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The player seeks: a Range is answered with 206 and only its bytes are read.
    std::optional<std::string_view> range;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* value = soup_message_headers_get_one(h, "Range")) range = value;
    auto response = local_file_response(canonical, range);
    if (!response) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, response.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    finish_request(request, response->status, response->type, std::move(response->body), std::nullopt,
                   response->headers);
}

expected<void, std::string> WindowDoor::open(App& app) {
    app_ = &app;
    secret_ = random_hex(32);
    // The window's class (X11) and application id (Wayland) are the identifier, the name of the
    // desktop entry, so the dock groups the window under the entry's icon.
    g_set_prgname(app.context().identifier.c_str());
    // The name the desktop shows for the program where a window has no title of its own (a file
    // dialog's, the window group's).
    g_set_application_name(display_name(app.context()).c_str());
    if (!gtk_init_check(nullptr, nullptr)) return unexpected(std::string("cannot open the display"));
    gdk_set_program_class(app.context().identifier.c_str());
    auto files = LocalFileServer::start(app.asset_scope());
    if (!files) return unexpected("cannot serve local files: " + files.error());
    files_ = std::move(*files);
    csp_ = app.context().csp;
    for (auto& [name, sources] : csp_)
        if (name == "media-src" || name == "img-src") sources.push_back(files_->origin());
    // The pages' "System" appearance follows the desktop's colour scheme.
    colour_scheme_ = DesktopColourScheme::follow([](bool dark) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE,
                     nullptr);
    });

    WebKitWebContext* web = webkit_web_context_get_default();
    keep_web_data_private(web);
    webkit_web_context_register_uri_scheme(web, APP_SCHEME, serve_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(web, ASSET_SCHEME, serve_asset_scheme, this, nullptr);
    automated_ = std::ranges::find(app.args(), AUTOMATION_SWITCH) != app.args().end();
    if (automated_) {
        // Started by a WebDriver server: its session drives the main window's own view.
        qv::log::info(TARGET, "Started for an automation session");
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(&on_automation_started), this);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, APP_SCHEME);
    webkit_security_manager_register_uri_scheme_as_secure(security, ASSET_SCHEME);

    const Image& icon = app.context().icon;
    if (!icon.rgba.empty() && icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                     icon.width * 4, nullptr, nullptr);
        // The sizes a window manager, a dock and the window switcher ask for: a single large icon does
        // not reach the window's icon property (_NET_WM_ICON) on X11.
        GList* sizes = nullptr;
        for (int side : {16, 24, 32, 48, 64, 128, 256})
            if (side <= icon.width)
                sizes =
                    g_list_append(sizes, gdk_pixbuf_scale_simple(pixbuf, side, side, GDK_INTERP_BILINEAR));
        gtk_window_set_default_icon_list(sizes);
        g_list_free_full(sizes, g_object_unref);
        g_object_unref(pixbuf);
    }
    for (const auto& w : app.context().windows)
        windows_.emplace(w.label, std::make_unique<GtkWindowHandle>(*this, w));
    return {};
}

void WindowDoor::broadcast(const std::string& event, const Json& payload) {
    post_to_gtk([this, event, payload] {
        for (auto& [label, w] : windows_) w->dispatch_event(event, payload);
    });
}

Window* WindowDoor::window(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

void WindowDoor::close() {
    // Runs on the UI thread after the loop ended.
    colour_scheme_.reset();
    windows_.clear();
    files_.reset();
}

// ---- tray ---------------------------------------------------------------------------------------

class IndicatorTray final : public TrayModel {
public:
    IndicatorTray(App& app, TrayConfig config, fs::path icon_file)
        : TrayModel(std::move(config)), app_(app), icon_file_(std::move(icon_file)) {
        indicator_ =
            app_indicator_new(id().c_str(), icon_file_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        app_indicator_set_title(indicator_, tooltip().c_str());
        rebuild();
    }
    ~IndicatorTray() override {
        if (indicator_ != nullptr) g_object_unref(indicator_);
        std::error_code ec;
        fs::remove(icon_file_, ec);
    }

private:
    struct ItemRef {
        IndicatorTray* tray;
        std::string id;
    };

    GtkWidget* build(const std::vector<MenuItem>& items) {
        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : items) {
            GtkWidget* w = nullptr;
            switch (item.kind) {
                case MenuItem::Kind::Separator:
                    w = gtk_separator_menu_item_new();
                    break;
                case MenuItem::Kind::Check:
                    w = gtk_check_menu_item_new_with_label(item.text.c_str());
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
                    break;
                case MenuItem::Kind::Submenu:
                    w = gtk_menu_item_new_with_label(item.text.c_str());
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build(item.items));
                    break;
                case MenuItem::Kind::Normal:
                    w = gtk_menu_item_new_with_label(item.text.c_str());
                    break;
            }
            gtk_widget_set_sensitive(w, item.enabled);
            if (item.kind == MenuItem::Kind::Normal || item.kind == MenuItem::Kind::Check) {
                auto* ref = new ItemRef{this, item.id};  // freed with the widget's signal closure
                g_signal_connect_data(
                    w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                        auto* r = static_cast<ItemRef*>(data);
                        r->tray->activate(r->id);
                    }),
                    ref, [](gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); },
                    GConnectFlags(0));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        }
        gtk_widget_show_all(menu);
        return menu;
    }

    void menu_changed() override {
        app_.run_on_ui([this] { rebuild(); });
    }
    void tooltip_changed(const std::string& text) override {
        app_.run_on_ui([this, text] { app_indicator_set_title(indicator_, text.c_str()); });
    }

    void rebuild() { app_indicator_set_menu(indicator_, GTK_MENU(build(menu().items))); }

    App& app_;
    fs::path icon_file_;
    AppIndicator* indicator_ = nullptr;
};

expected<std::unique_ptr<Tray>, std::string> WindowDoor::make_tray(App& app, TrayConfig config) {
    // The indicator takes an icon file: the configured image is written to the runtime folder.
    auto runtime = app.path().runtime_dir();
    if (!runtime) return unexpected(runtime.error());
    fs::path icon = *runtime / fmt::format("{}-{}.png", app.context().identifier, config.id);
    const Image& img = config.icon.rgba.empty() ? app.context().icon : config.icon;
    if (img.rgba.empty() || img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4)
        return unexpected(std::string("the tray has no icon"));
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(img.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, img.width,
                                                 img.height, img.width * 4, nullptr, nullptr);
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, icon.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = error ? error->message : "cannot write the tray icon";
        if (error) g_error_free(error);
        return unexpected(text);
    }
    return std::unique_ptr<Tray>(std::make_unique<IndicatorTray>(app, std::move(config), icon));
}

}  // namespace

std::unique_ptr<FrontDoor> make_window_door() { return std::make_unique<WindowDoor>(); }

namespace {
// Installs the window door in every program that links qv_shell_window.
const bool window_door_is_installed = (install_window_door(&make_window_door), true);
}  // namespace

// The symbol qv_shell_window's link options ask for, which keeps this unit (and so the install above)
// in every program that links the library, whether or not it calls into the unit itself.
extern "C" void qv_shell_window_door_anchor() {}

}  // namespace qv::shell
