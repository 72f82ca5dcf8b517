#include "app/app.hpp"
#include "util/log.hpp"

int main() {
    qv::log::install();
    qv::log::info("quorvantelix", "Starting application...");
    return app_lib::run();
}
