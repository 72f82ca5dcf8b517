#pragma once
// A watch on this process's standard error, where the logger writes in tests.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qv::test {

// Redirects fd 2 into a pipe for its lifetime; everything that arrives is kept (and still copied
// to the original standard error), and waits are woken by each arrival.
class StderrWatch {
public:
    StderrWatch() {
        saved_ = ::dup(2);
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        ::dup2(p[1], 2);
        ::close(p[1]);
        read_end_ = p[0];
        int s[2];
        (void)!::pipe2(s, O_CLOEXEC);
        stop_read_ = s[0];
        stop_write_ = s[1];
        reader_ = std::thread([this] { run(); });
    }
    ~StderrWatch() {
        ::dup2(saved_, 2);  // children still holding the pipe keep it open: stop by our own signal
        (void)!::write(stop_write_, "x", 1);
        reader_.join();
        for (int fd : {saved_, read_end_, stop_read_, stop_write_}) ::close(fd);
    }
    StderrWatch(const StderrWatch&) = delete;
    StderrWatch& operator=(const StderrWatch&) = delete;

    // What has arrived, including everything written to fd 2 before the call (a marker written
    // now is waited for: the pipe keeps order).
    std::string text() {
        sync();
        std::lock_guard lock(mu_);
        return text_;
    }
    // True once `needle` has arrived `times` times in all (counted from the start of the watch).
    bool wait_for(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60),
                  int times = 1) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return count_locked(needle) >= times; });
    }
    int count(const std::string& needle) {
        sync();
        std::lock_guard lock(mu_);
        return count_locked(needle);
    }
    // Position of the first `needle`, or npos.
    std::size_t find(const std::string& needle) {
        sync();
        std::lock_guard lock(mu_);
        return text_.find(needle);
    }

private:
    void sync() {
        const std::string marker = "[stderr watch " + std::to_string(++syncs_) + "]\n";
        (void)!::write(2, marker.data(), marker.size());
        wait_for(marker);
    }
    int count_locked(const std::string& needle) const {
        int n = 0;
        for (auto at = text_.find(needle); at != std::string::npos;
             at = text_.find(needle, at + needle.size()))
            ++n;
        return n;
    }
    void run() {
        char buf[8192];
        while (true) {
            pollfd fds[2] = {{read_end_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[0].revents) {
                ssize_t n = ::read(read_end_, buf, sizeof buf);
                if (n > 0) {
                    (void)!::write(saved_, buf, static_cast<std::size_t>(n));
                    std::lock_guard lock(mu_);
                    text_.append(buf, static_cast<std::size_t>(n));
                    cv_.notify_all();
                    continue;
                }
            }
            if (fds[1].revents) return;
        }
    }

    int saved_ = -1, read_end_ = -1, stop_read_ = -1, stop_write_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;  // signalled on every arrival (with mu_)
    std::string text_;            // guarded by mu_
    std::atomic<int> syncs_{0};
};

}  // namespace qv::test
