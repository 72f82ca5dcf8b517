#pragma once
// The shell's plugins, added by the application in this order: single instance, notifications,
// key-value store files, file dialogs, process control.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace qv::shell::plugins {

// Called on the UI thread of the running instance with a second launch's arguments and working
// directory; the second process hands them over and exits with status 0 (1 when it cannot reach the instance
// that runs on its data folder).
using SecondInstanceCallback =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;

// `connect_timeout` bounds how long a second launch tries to reach the running instance.
std::unique_ptr<Plugin> single_instance(SecondInstanceCallback callback,
                                        std::chrono::milliseconds connect_timeout = std::chrono::seconds(5));
std::unique_ptr<Plugin> notifications();
std::unique_ptr<Plugin> store();
std::unique_ptr<Plugin> dialog();
std::unique_ptr<Plugin> process();

// The icon a notification names for the program `identifier` (the desktop entry's name, which is also
// its theme icon's): that name where an icon theme of one of `data_dirs` holds the icon (a package
// installs it in <data dir>/icons/hicolor/<size>/apps, where a server looks it up), else the address
// (file:// URI) of the program's own icon file in `resource_dir` (a build tree has no theme icon),
// else empty.
std::string notification_icon(const std::string& identifier,
                              const std::vector<std::filesystem::path>& data_dirs,
                              const std::optional<std::filesystem::path>& resource_dir);

// System notifications (libnotify). Without a notification server show() fails with its error.
class NotificationPlugin : public Plugin {
public:
    virtual expected<void, std::string> show(const std::string& title, const std::string& body) = 0;
    virtual bool permission_granted() const = 0;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};
struct OpenDialogOptions {
    std::string title;
    std::vector<FileFilter> filters;
    bool directory = false;
    bool multiple = false;
    std::optional<std::filesystem::path> default_path;
};

// File dialogs. Every dialog answers "cancelled" (nothing) in headless mode. Blocking: call from a
// task, never from the UI thread.
class DialogPlugin : public Plugin {
public:
    virtual std::optional<std::vector<std::filesystem::path>> open(const OpenDialogOptions& options) = 0;
    virtual std::optional<std::filesystem::path> save(const OpenDialogOptions& options) = 0;
    // A message with OK (answers true when confirmed; `cancel` adds a Cancel button).
    virtual bool message(const std::string& title, const std::string& text, bool cancel) = 0;

    // Whether an open or save dialog of this run answered with `path` (absolute, compared after
    // lexical normalisation): the user chose that file.
    bool returned(const std::filesystem::path& path) const;

protected:
    void remember(const std::filesystem::path& path);

private:
    mutable std::mutex returned_mutex_;  // guards returned_
    std::vector<std::filesystem::path> returned_;
};

// Asks the user for one existing file admitted by `filter` through the app's dialog plugin; nothing
// when the user cancels, in headless mode, or without the plugin. Blocking, like the dialog.
std::optional<std::filesystem::path> pick_one_file(App& app, const FileFilter& filter);

}  // namespace qv::shell::plugins
