// The diarization helper: raw 32-bit float samples on standard input, JSON lines on standard output.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "Mirelkast.hpp"

int main(int argc, char** argv) {
    // Ends with the program that started it, however that program ends, also while busy with a
    // request and not reading standard input (whose end it otherwise exits on).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A reader that goes away makes writes fail with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // ONNX Runtime keeps no telemetry (device id, queued events under the user's cache folder); it
    // reads this once, when its environment is made, so it is set while this is the only thread.
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    // All it writes is its model cache, the user's alone whatever the mask it was started with.
    ::umask(077);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return mirelkast::runMirelkast(arguments, STDIN_FILENO, STDOUT_FILENO);
}
