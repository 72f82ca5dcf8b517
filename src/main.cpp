#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "ml/onnx_env.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
    // The speech library's log levels, set while this is the only thread: setenv racing a reader of
    // the environment on another thread can crash.
    ::setenv("GGML_METAL_LOG_LEVEL", "1", 1);
    ::setenv("WHISPER_LOG_LEVEL", "1", 1);
    // Every connection of the headless door holds a descriptor: take all the system allows us.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    qv::ml::disable_onnx_telemetry();
    qv::log::install();
    qv::log::info("quorvantelix", "Starting application...");
    return app_lib::run(std::vector<std::string>(argv, argv + argc));
}
