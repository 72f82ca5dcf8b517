#include <string>
#include <vector>

#include "app/app.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
    qv::log::install();
    qv::log::info("quorvantelix", "Starting application...");
    return app_lib::run(std::vector<std::string>(argv, argv + argc));
}
