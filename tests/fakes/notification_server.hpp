#pragma once
// A fake org.freedesktop.Notifications on the session bus named by DBUS_SESSION_BUS_ADDRESS: it
// records each Notify (application name, icon, summary, body and hints) and answers GetCapabilities with
// "body" and, when asked for, "body-markup". It owns the name once the constructor returns and serves calls
// on its own thread until it is destroyed.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace qv::test {

struct ReceivedNotification {
    std::string app_name;
    std::string summary;
    std::string body;
    std::string app_icon;
    // The hints whose values are strings (as "desktop-entry", "image-path"), and for any other the
    // value's type ("image-data": "(iiibiiay)").
    std::map<std::string, std::string> hints{};
    bool operator==(const ReceivedNotification&) const = default;
};

class FakeNotificationServer {
public:
    explicit FakeNotificationServer(bool body_markup);
    ~FakeNotificationServer();
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    // Empty when the server owns its name; otherwise what went wrong.
    const std::string& error() const { return error_; }

    std::vector<ReceivedNotification> received() const;
    // Blocks until `count` notifications have arrived (or ten seconds have passed); answers
    // what has arrived.
    std::vector<ReceivedNotification> wait_for(std::size_t count) const;

    // Called on the server thread.
    void record(ReceivedNotification n);
    bool body_markup() const { return body_markup_; }

private:
    bool body_markup_;
    std::string error_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    unsigned registration_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;  // guards received_
    mutable std::condition_variable arrived_;
    std::vector<ReceivedNotification> received_;
};

}  // namespace qv::test
