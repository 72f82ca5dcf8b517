#pragma once
// A scripted AudioHost for unit tests: the test sets the device list and defaults, delivers buffers
// and errors into the input streams it opened, renders the output streams on demand (as the audio
// layer's thread would) and fires change notifications.
#include <atomic>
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
    // One opened output stream, shared between its handle and the host. render() and the stream's
    // close are serialised, so a test may render while another thread drops the stream.
    struct Output {
        platform::HostDevice device;
        platform::StreamConfig config;
        platform::OutputOptions options;
        std::atomic<bool> playing{false};
        std::atomic<bool> open{true};
        std::atomic<int> pauses{0};

        // Runs the fill callback for `frames` frames of a stream in format T (std::int16_t for I16,
        // float for F32, ...); empty once the stream is closed.
        template <class T>
        std::vector<T> render(std::size_t frames) {
            std::lock_guard g(mu);
            if (!open) return {};
            std::vector<T> buf(frames * config.channels, T{});
            if (fill) fill(platform::OutputBuffer{config.format, buf.data(), buf.size()});
            return buf;
        }
        // Reports a stream error as the layer does (a device that went away).
        void fail(const std::string& error) {
            platform::StreamErrorCallback cb;
            {
                std::lock_guard g(mu);
                if (!open) return;
                cb = on_error;
            }
            if (cb) cb(error);
        }

        std::mutex mu;
        platform::OutputDataCallback fill;
        platform::StreamErrorCallback on_error;
    };

    struct OutputHandle : platform::OutputStream {
        std::shared_ptr<Output> out;
        ~OutputHandle() override {
            std::lock_guard g(out->mu);
            out->open = false;
            out->fill = nullptr;
            out->on_error = nullptr;
        }
        qv::expected<void, std::string> play() override {
            out->playing = true;
            return {};
        }
        qv::expected<void, std::string> pause() override {
            out->playing = false;
            ++out->pauses;
            return {};
        }
    };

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
    void set_default_output(std::optional<std::string> id) {
        std::lock_guard g(mu_);
        default_output_ = std::move(id);
    }
    std::optional<platform::HostDevice> default_output() override {
        std::lock_guard g(mu_);
        for (const auto& d : devices_)
            if (!d.is_input && default_output_ && d.id == *default_output_) return d;
        return std::nullopt;
    }

    qv::expected<std::unique_ptr<platform::OutputStream>, std::string> open_output(
        const platform::HostDevice& device, const platform::StreamConfig& config,
        const platform::OutputOptions& options, platform::OutputDataCallback fill,
        platform::StreamErrorCallback on_error) override {
        if (auto r = run_open_hook(); !r) return qv::unexpected(r.error());
        auto out = std::make_shared<Output>();
        out->device = device;
        out->config = config;
        out->options = options;
        out->fill = std::move(fill);
        out->on_error = std::move(on_error);
        auto handle = std::make_unique<OutputHandle>();
        handle->out = out;
        std::lock_guard g(mu_);
        outputs.push_back(out);
        return std::unique_ptr<platform::OutputStream>(std::move(handle));
    }
    // The output streams opened so far on the device with id `id`, oldest first.
    std::vector<std::shared_ptr<Output>> outputs_on(const std::string& id) {
        std::lock_guard g(mu_);
        std::vector<std::shared_ptr<Output>> r;
        for (auto& o : outputs)
            if (o->device.id == id) r.push_back(o);
        return r;
    }

    qv::expected<std::unique_ptr<platform::InputStream>, std::string> open_input(
        const platform::HostDevice& device, const platform::StreamConfig& config,
        platform::InputDataCallback on_data, platform::StreamErrorCallback on_error) override {
        if (auto r = run_open_hook(); !r) return qv::unexpected(r.error());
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
    std::vector<std::shared_ptr<Output>> outputs;  // guarded by the host's lock (use outputs_on)
    int list_calls = 0;

private:
    qv::expected<void, std::string> run_open_hook() {
        std::function<qv::expected<void, std::string>()> hook;
        {
            std::lock_guard g(mu_);
            hook = open_hook_;
        }
        return hook ? hook() : qv::expected<void, std::string>{};
    }

    std::mutex mu_;
    std::vector<platform::HostDevice> devices_;
    std::optional<std::string> list_error_;
    std::optional<std::string> default_input_;
    std::optional<std::string> default_output_;
    std::function<qv::expected<void, std::string>()> open_hook_;
    std::vector<std::function<void()>> subs_;
};

}  // namespace qv::test
