// The notification plugin (libnotify) and the file-dialog plugin (GTK; cancelled when headless).
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>

#include "shell/commands.hpp"
#include "shell/plugins.hpp"
#include "util/fs.hpp"

namespace fs = std::filesystem;

namespace qv::shell::plugins {
namespace {

constexpr std::string_view TARGET = "qv::shell::plugins";

class Notifications final : public NotificationPlugin {
public:
    ~Notifications() override {
        if (ready_) notify_uninit();
    }
    std::string name() const override { return "notification"; }
    expected<void, std::string> init(App& app) override {
        // Named and drawn as the desktop entry: the server shows the name and the entry's icon.
        const std::string& name = display_name(app.context());
        ready_ = notify_init(name.empty() ? "Quorvantelix" : name.c_str());
        identifier_ = app.context().identifier;
        if (!identifier_.empty()) {
            std::vector<fs::path> data_dirs{g_get_user_data_dir()};
            for (const gchar* const* d = g_get_system_data_dirs(); *d != nullptr; ++d)
                data_dirs.emplace_back(*d);
            auto resources = app.path().resource_dir();
            icon_ = notification_icon(identifier_, data_dirs,
                                      resources ? std::optional<fs::path>(*resources) : std::nullopt);
        }
        if (!ready_) qv::log::warn(TARGET, "The notification library could not start");
        return {};
    }
    expected<void, std::string> show(const std::string& title, const std::string& body) override {
        if (!ready_) return unexpected(std::string("notifications are unavailable"));
        // A server that reads the body as markup would render a typed "<b>" as bold, or a link.
        const std::string shown_body = server_reads_markup() ? escape_markup(body) : body;
        NotifyNotification* n = notify_notification_new(title.c_str(), shown_body.c_str(),
                                                        icon_.empty() ? nullptr : icon_.c_str());
        if (!identifier_.empty())
            notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(identifier_.c_str()));
        GError* error = nullptr;
        bool ok = notify_notification_show(n, &error);
        g_object_unref(n);
        if (!ok) {
            std::string text = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            return unexpected(text);
        }
        return {};
    }
    bool permission_granted() const override { return ready_; }

    bool handle(App& app, const std::string& command, Call& call) override {
        if (command == "is_permission_granted") {
            call.resolver->resolve(permission_granted());
            return true;
        }
        if (command == "request_permission") {
            call.resolver->resolve(permission_granted() ? "granted" : "denied");
            return true;
        }
        if (command == "notify") {
            std::string title = call.payload.is_object() ? call.payload.value("title", std::string()) : "";
            std::string body = call.payload.is_object() ? call.payload.value("body", std::string()) : "";
            auto resolver = call.resolver;
            // The notification server is reached over D-Bus; never block the UI thread on it.
            app.spawn("notification", [this, title, body, resolver] {
                auto shown = show(title, body);
                if (shown)
                    resolver->resolve(nullptr);
                else
                    resolver->reject_text(shown.error());
            });
            return true;
        }
        return false;
    }

private:
    // Asked of the server once it answers; the library keeps talking to that same server.
    bool server_reads_markup() {
        std::lock_guard lock(caps_mutex_);
        if (!reads_markup_) {
            GList* caps = notify_get_server_caps();
            if (caps == nullptr) return false;  // no server (yet): nothing is shown anyway
            bool markup = false;
            for (GList* c = caps; c != nullptr; c = c->next)
                if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
            g_list_free_full(caps, g_free);
            reads_markup_ = markup;
        }
        return *reads_markup_;
    }
    static std::string escape_markup(const std::string& text) {
        gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
        std::string out(escaped);
        g_free(escaped);
        return out;
    }

    bool ready_ = false;
    std::string identifier_;  // the desktop entry's name, which is also the icon's
    std::string icon_;        // what each notification names as its icon (notification_icon)
    std::mutex caps_mutex_;   // guards reads_markup_
    std::optional<bool> reads_markup_;
};

std::vector<fs::path> run_chooser(const OpenDialogOptions& o, GtkFileChooserAction action, bool* cancelled) {
    // Without a title of the page's own, the dialog says what it is for.
    const char* title = !o.title.empty()                                  ? o.title.c_str()
                        : action == GTK_FILE_CHOOSER_ACTION_SAVE          ? "Save File"
                        : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Choose a Folder"
                                                                          : "Open File";
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title, nullptr, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, o.multiple);
    if (o.default_path) gtk_file_chooser_set_current_folder(fc, o.default_path->c_str());
    for (const auto& f : o.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(fc, filter);
    }
    std::vector<fs::path> out;
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    *cancelled = response != GTK_RESPONSE_ACCEPT;
    if (!*cancelled) {
        GSList* files = gtk_file_chooser_get_filenames(fc);
        for (GSList* l = files; l != nullptr; l = l->next) {
            out.emplace_back(static_cast<char*>(l->data));
            g_free(l->data);
        }
        g_slist_free(files);
    }
    g_object_unref(chooser);
    return out;
}

class Dialogs final : public DialogPlugin {
public:
    std::string name() const override { return "dialog"; }
    expected<void, std::string> init(App& app) override {
        app_ = &app;
        return {};
    }

    std::optional<std::vector<fs::path>> open(const OpenDialogOptions& options) override {
        if (app_->mode() == Mode::Headless) return std::nullopt;
        auto action =
            options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        bool cancelled = true;
        auto paths = on_ui([&] { return run_chooser(options, action, &cancelled); });
        if (cancelled) return std::nullopt;
        for (const auto& path : paths) remember(path);
        return paths;
    }

    std::optional<fs::path> save(const OpenDialogOptions& options) override {
        if (app_->mode() == Mode::Headless) return std::nullopt;
        bool cancelled = true;
        auto paths = on_ui([&] { return run_chooser(options, GTK_FILE_CHOOSER_ACTION_SAVE, &cancelled); });
        if (cancelled || paths.empty()) return std::nullopt;
        remember(paths.front());
        return paths.front();
    }

    bool message(const std::string& title, const std::string& text, bool cancel) override {
        if (app_->mode() == Mode::Headless) return false;
        return on_ui([&] {
            GtkWidget* d =
                gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                       cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
            gtk_window_set_title(GTK_WINDOW(d), title.c_str());
            gint r = gtk_dialog_run(GTK_DIALOG(d));
            gtk_widget_destroy(d);
            return r == GTK_RESPONSE_OK;
        });
    }

    bool handle(App& app, const std::string& command, Call& call) override {
        if (command != "open" && command != "save" && command != "message" && command != "ask" &&
            command != "confirm")
            return false;
        Json p = call.payload.is_object() ? call.payload : Json::object();
        auto resolver = call.resolver;
        app.spawn("dialog", [this, command, p, resolver] {
            if (command == "open" || command == "save") {
                OpenDialogOptions o;
                o.title = p.value("title", std::string());
                o.directory = p.value("directory", false);
                o.multiple = p.value("multiple", false);
                if (p.contains("defaultPath") && p["defaultPath"].is_string()) {
                    const std::string given = p["defaultPath"].get<std::string>();
                    if (auto bad = fsx::check_path_text("defaultPath", given); !bad) {
                        resolver->reject_text(bad.error());
                        return;
                    }
                    o.default_path = given;
                }
                if (p.contains("filters") && p["filters"].is_array())
                    for (const auto& f : p["filters"]) {
                        FileFilter ff;
                        ff.name = f.value("name", std::string());
                        if (f.contains("extensions") && f["extensions"].is_array())
                            for (const auto& e : f["extensions"])
                                if (e.is_string()) ff.extensions.push_back(e.get<std::string>());
                        o.filters.push_back(std::move(ff));
                    }
                if (command == "save") {
                    auto path = save(o);
                    resolver->resolve(path ? Json(path->string()) : Json(nullptr));
                    return;
                }
                auto paths = open(o);
                if (!paths) {
                    resolver->resolve(nullptr);
                } else if (o.multiple) {
                    Json arr = Json::array();
                    for (const auto& x : *paths) arr.push_back(x.string());
                    resolver->resolve(arr);
                } else {
                    resolver->resolve(paths->empty() ? Json(nullptr) : Json(paths->front().string()));
                }
                return;
            }
            bool answer = message(p.value("title", std::string()), p.value("message", std::string()),
                                  command != "message");
            resolver->resolve(answer);
        });
        return true;
    }

private:
    template <class F>
    auto on_ui(F&& f) -> decltype(f()) {
        using R = decltype(f());
        if (app_->on_ui_thread()) return f();
        std::promise<R> promise;
        auto future = promise.get_future();
        app_->run_on_ui([&] {
            try {
                promise.set_value(f());
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        return future.get();
    }

    App* app_ = nullptr;
};

}  // namespace

std::string notification_icon(const std::string& identifier, const std::vector<fs::path>& data_dirs,
                              const std::optional<fs::path>& resource_dir) {
    std::error_code ec;
    for (const auto& dir : data_dirs) {
        const fs::path theme = dir / "icons" / "hicolor";
        if (dir.empty() || !fs::is_directory(theme, ec)) continue;
        // Each size's folder; a folder that cannot be read ends the look there, without an error.
        for (fs::directory_iterator size(theme, ec), end; !ec && size != end; size.increment(ec)) {
            std::error_code file_ec;
            for (const char* ext : {".png", ".svg"})
                if (fs::is_regular_file(size->path() / "apps" / (identifier + ext), file_ec))
                    return identifier;
        }
    }
    if (resource_dir) {
        const fs::path file = fs::absolute(*resource_dir / "icons" / "icon.png", ec);
        if (!ec && fs::is_regular_file(file, ec)) {
            gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
            if (uri != nullptr) {
                std::string out(uri);
                g_free(uri);
                return out;
            }
        }
    }
    return {};
}

std::unique_ptr<Plugin> notifications() { return std::make_unique<Notifications>(); }
std::unique_ptr<Plugin> dialog() { return std::make_unique<Dialogs>(); }

}  // namespace qv::shell::plugins
