#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "ml/onnx_env.hpp"
#include "translation/output_devices.hpp"
#include "util/allocator.hpp"
#include "util/log.hpp"
#include "util/openmp_spin.hpp"
#include "util/private_folder.hpp"

int main(int argc, char** argv) {
    // The speech library's threads wait for each other with a short spin (started again with it).
    qv::restart_with_short_openmp_spin(argv, qv::SPEECH_OPENMP_SPIN_COUNT);
    // Before any other thread exists.
    qv::allocator::bound_arenas();
    // Whatever the program, its libraries and its children create is the user's alone; what the
    // user saves somewhere of their own choosing gets the mode their own mask gives it.
    qv::fsx::restrict_umask();
    // The uninstall path: takes away what the program added to the user's sound configuration.
    if (argc == 2 && std::strcmp(argv[1], "--remove-virtual-device") == 0) {
        auto removed = qv::translation::remove_virtual_device();
        if (!removed) {
            std::cerr << "Could not remove the virtual device \"BlackHole 2ch\": " << removed.error() << "\n";
            return 1;
        }
        std::cout << "The virtual device \"BlackHole 2ch\" is removed.\n";
        return 0;
    }
    // The speech library's log levels, set while this is the only thread: setenv racing a reader of
    // the environment on another thread can crash.
    ::setenv("GGML_METAL_LOG_LEVEL", "1", 1);
    ::setenv("WHISPER_LOG_LEVEL", "1", 1);
    // The speech library's CPU back end sets its OpenMP threads' spin time the first time it starts,
    // on whichever thread that is, unless it is set already: set here to the same 200 ms, so it never
    // writes the environment while a command reads it.
    ::setenv("KMP_BLOCKTIME", "200", 0);
    // Every connection of the headless door holds a descriptor: take all the system allows us.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    qv::ml::disable_onnx_telemetry();
    qv::log::install();
    qv::log::info("quorvantelix", "Starting application...");
    const int code = app_lib::run(std::vector<std::string>(argv, argv + argc));
    // The exit's clean-up has saved and closed everything; work it gave up waiting for (a
    // transcription worker still inside its engine at a quit) may still run on a detached thread.
    // The process ends here, without the destructors of statics that such work still uses.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}
