// Installs the logger as the program does and logs what its arguments say, so the tests can watch
// the real behaviour on a terminal and on a pipe.
#include <string>
#include <thread>
#include <vector>

#include "util/log.hpp"

int main(int argc, char** argv) {
    qv::log::install();
    qv::log::info("quorvantelix", "Starting application...");
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "levels") {
        qv::log::info("app_lib::database::manager", "info line");
        qv::log::warn("app_lib::database::manager", "warn line");
        qv::log::error("app_lib::audio", "error line\nsecond line");
        qv::log::info("quorvantelix_latency", "trace=1 stage=x elapsed_us=5");
        qv::log::info("quorvantelix_latency_extra", "prefix rule");
        qv::log::debug("quorvantelix_latency", "never shown");
    } else if (what == "threads") {
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; ++t) {
            ts.emplace_back([t] {
                std::string payload(200, static_cast<char>('a' + t));
                for (int i = 0; i < 500; ++i) qv::log::warn("t", "{}", payload);
            });
        }
        for (auto& t : ts) t.join();
    } else if (what == "long") {
        const std::string value(1u << 20, 'v');
        qv::log::warn("t", "value {} end {}", value, 42);
        qv::log::warn("t", "view {} c-string {}", std::string_view(value), value.c_str());
    } else if (what == "controls") {
        // Values with control characters, one quoted as lines, and a message with its own.
        qv::log::warn("t", "args {} and {:>4}|{:.2f} lines {}", "a\r\nb\x1b[31mred\x7f\xc2\x9b\xc3\xa9",
                      "x\ty", 2.5, qv::log::lines("one\ntwo\r"));
        qv::log::warn("t", "own\ntext\x1b! {}", std::vector<std::string>{"v\n"}.front());
    } else if (what == "flood") {
        const std::string payload(250, 'f');
        for (int i = 0; i < 50'000; ++i) qv::log::warn("t", "{} {}", i, payload);
    }
    return 0;
}
