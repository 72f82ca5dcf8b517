#pragma once
#include <string>
#include <vector>

namespace app_lib {

// Assembles the application on the window shell and runs it until it ends; returns the process
// exit status.
int run(std::vector<std::string> args = {});

}  // namespace app_lib
