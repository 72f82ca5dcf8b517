// qv_fake_model_host FOLDER PREFIX: the fake model-hosting service as a program of its own, for
// suites that drive the real program from outside (browser suites). Every regular file below FOLDER
// is served at PREFIX + "/" + its path relative to FOLDER, with byte ranges; anything else is 404.
//
// Standard output: first "Model host listening on http://127.0.0.1:<port>", then one line
// "GET <path>" per request as it arrives (the Range header follows when one was sent). The program
// ends when its standard input closes (or on SIGTERM).
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "fakes/model_hosting_server.hpp"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 3) {
        std::cerr << "usage: qv_fake_model_host FOLDER PREFIX\n";
        return 2;
    }
    const fs::path folder = argv[1];
    std::string prefix = argv[2];
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (prefix.empty() || prefix.front() != '/') prefix.insert(prefix.begin(), '/');
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        std::cerr << "not a folder: " << folder << "\n";
        return 2;
    }

    qv::fakes::ModelHostingServer host;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (!item.is_regular_file()) continue;
        host.serve_file(prefix + "/" + fs::relative(item.path(), folder).generic_string(), item.path());
    }
    std::mutex out;
    host.on_request([&out](const qv::fakes::ModelHostingServer::Request& r) {
        std::lock_guard lock(out);
        std::cout << "GET " << r.path;
        if (r.range) std::cout << " " << *r.range;
        std::cout << std::endl;
    });
    {
        std::lock_guard lock(out);
        std::cout << "Model host listening on " << host.base_url() << std::endl;
    }
    // Serve until the parent closes our standard input.
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    return 0;
}
