#pragma once

namespace app_lib {

// Runs the application until it ends; returns the process exit status.
int run();

}  // namespace app_lib
