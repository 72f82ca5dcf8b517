#pragma once
// A scripted AudioHost for unit tests: the test sets the device list and defaults, delivers buffers
// and errors into the streams it opened, and fires change notifications.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.hpp"

namespace qv::test {

inline platform::HostDevice endpoint(std::string name, bool is_input, std::string bus = "",
                                     platform::StreamConfig config = {}) {
    platform::HostDevice d;
    d.id = (is_input ? "source." : "sink.") + name;
    d.name = std::move(name);
    d.is_input = is_input;
    d.bus = std::move(bus);
    d.config = std::move(config);
    return d;
}

class ScriptedAudioHost : public platform::AudioHost {
public:
    struct Stream : platform::InputStream {
        platform::InputDataCallback on_data;
        platform::StreamErrorCallback on_error;
        platform::HostDevice device;
        platform::StreamConfig config;
        bool playing = false;
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
        std::function<void(Stream&)> on_play;  // runs inside play(), e.g. to deliver a first buffer
        ~Stream() override { *alive = false; }
        qv::expected<void, std::string> play() override {
            playing = true;
            if (on_play) on_play(*this);
            return {};
        }
        qv::expected<void, std::string> pause() override {
            playing = false;
            return {};
        }
    };

    void set_devices(std::vector<platform::HostDevice> list) {
        {
            std::lock_guard g(mu_);
            devices_ = std::move(list);
        }
        notify_change();
    }
    void fail_listing(std::optional<std::string> error) {
        std::lock_guard g(mu_);
        list_error_ = std::move(error);
    }
    void set_default_input(std::optional<std::string> id) {
        std::lock_guard g(mu_);
        default_input_ = std::move(id);
    }
    // Runs before each open; may block (a hung open) or fail.
    void set_open_hook(std::function<qv::expected<void, std::string>()> hook) {
        std::lock_guard g(mu_);
        open_hook_ = std::move(hook);
    }

    qv::expected<std::vector<platform::HostDevice>, std::string> devices() override {
        std::lock_guard g(mu_);
        ++list_calls;
        if (list_error_) return qv::unexpected(*list_error_);
        return devices_;
    }
    std::optional<platform::HostDevice> default_input() override {
        std::lock_guard g(mu_);
        for (const auto& d : devices_)
            if (d.is_input && !d.is_monitor && default_input_ && d.id == *default_input_) return d;
        return std::nullopt;
    }
    std::optional<platform::HostDevice> default_output() override { return std::nullopt; }

    qv::expected<std::unique_ptr<platform::InputStream>, std::string> open_input(
        const platform::HostDevice& device, const platform::StreamConfig& config,
        platform::InputDataCallback on_data, platform::StreamErrorCallback on_error) override {
        std::function<qv::expected<void, std::string>()> hook;
        {
            std::lock_guard g(mu_);
            hook = open_hook_;
        }
        if (hook) {
            if (auto r = hook(); !r) return qv::unexpected(r.error());
        }
        auto s = std::make_unique<Stream>();
        s->on_data = std::move(on_data);
        s->on_error = std::move(on_error);
        s->device = device;
        s->config = config;
        std::lock_guard g(mu_);
        s->on_play = play_hook;
        streams.push_back(s.get());
        alive_flags.push_back(s->alive);
        return std::unique_ptr<platform::InputStream>(std::move(s));
    }

    std::unique_ptr<platform::Subscription> subscribe(std::function<void()> on_change) override {
        struct Sub : platform::Subscription {
            ScriptedAudioHost* host;
            std::size_t slot;
            ~Sub() override {
                std::lock_guard g(host->mu_);
                host->subs_[slot] = nullptr;
            }
        };
        auto sub = std::make_unique<Sub>();
        sub->host = this;
        std::lock_guard g(mu_);
        subs_.push_back(std::move(on_change));
        sub->slot = subs_.size() - 1;
        return sub;
    }

    void notify_change() {
        std::lock_guard g(mu_);
        for (auto& s : subs_)
            if (s) s();
    }

    // Copied into each stream opened afterwards.
    std::function<void(Stream&)> play_hook;

    // Streams opened so far (raw pointers; check alive_flags before use).
    std::vector<Stream*> streams;
    std::vector<std::shared_ptr<bool>> alive_flags;
    int list_calls = 0;

private:
    std::mutex mu_;
    std::vector<platform::HostDevice> devices_;
    std::optional<std::string> list_error_;
    std::optional<std::string> default_input_;
    std::function<qv::expected<void, std::string>()> open_hook_;
    std::vector<std::function<void()>> subs_;
};

}  // namespace qv::test
