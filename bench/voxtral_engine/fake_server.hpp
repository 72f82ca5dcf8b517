#pragma once
// The fake streaming recognition server (tests/fakes/fake_sepharune.py) for the benchmarks: a
// scenario file with the ready line the program accepts for 480 ms and the given other keys, and
// the environment that makes the program start it.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/build_paths.hpp"
#include "voxtral_engine/pinned.hpp"

namespace qv::bench {

// Writes the scenario into a fresh folder named after `name` and points the environment at it.
inline std::filesystem::path use_fake_sepharune(const std::string& name, nlohmann::json scenario) {
    namespace vx = qv::voxtral_engine;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    scenario["first"] = {{"type", "ready"},
                         {"protocol", 1},
                         {"model_id", std::string(vx::MODEL_ID)},
                         {"model_revision", std::string(vx::MODEL_REVISION)},
                         {"runtime_revision", std::string(vx::RUNTIME_REVISION)},
                         {"sample_rate", 16000},
                         {"delay_ms", 480},
                         {"encoder_batch_ms", 320},
                         {"incremental_pcm", true},
                         {"continuous_rollover", true}};
    std::ofstream(dir / "scenario.json") << scenario.dump();
    ::setenv("QUORVANTELIX_SEPHARUNE", qv::test::in_build_text(FAKE_SEPHARUNE_SCRIPT).c_str(), 1);
    ::setenv("QUORVANTELIX_VOXTRAL_PYTHON", "/usr/bin/python3", 1);
    ::setenv("FAKE_SEPHARUNE_SCENARIO", (dir / "scenario.json").c_str(), 1);
    return dir;
}

}  // namespace qv::bench
