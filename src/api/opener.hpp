#pragma once
// Opener: hands a folder or a web address to the desktop's opener (`xdg-open`, found on PATH, with
// the target as its one argument, output discarded, exit status not looked at).
//
// Contract:
// - `open` waits up to `wait` for the opener to end (zero: not at all). One that still runs then is
//   kept and never ended: a browser may hold on to it. Kept openers that have ended are reaped by
//   the next call; those still running when the Opener goes are let go, not killed.
// - Only a failure to start the program is an error.
// - Safe to use from any thread; no lock is held while waiting for a child.
#include <mutex>
#include <string>
#include <vector>

#include "util/expected.hpp"
#include "util/proc.hpp"

namespace qv::api {

class Opener {
public:
    Opener() = default;
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;
    ~Opener();

    expected<void, std::string> open(const std::string& target, proc::Millis wait);

    // Waits up to `limit` for every kept opener to end; true when none runs any more.
    bool wait_idle(proc::Millis limit);

private:
    void keep(proc::Child child);

    std::mutex mutex_;
    std::vector<proc::Child> running_;  // guarded by mutex_
};

}  // namespace qv::api
