#include "parakeet_engine/support/parakeet_fixture.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/build_paths.hpp"
#include "support/test_env.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;

namespace qv::test {

fs::path tiny_models() { return qv::test::in_build(QV_PARAKEET_TEST_MODELS) / "tiny"; }
fs::path no_duration_models() { return qv::test::in_build(QV_PARAKEET_TEST_MODELS) / "no_durations"; }

std::vector<float> script_frames(const std::vector<std::pair<float, float>>& frames) {
    std::vector<float> samples;
    for (auto [token, duration] : frames) {
        samples.push_back(token);
        samples.push_back(duration);
    }
    return samples;
}

void copy_model(const fs::path& from, const fs::path& dst) {
    fs::create_directories(dst);
    // Only the generator's files: tests that open a shared folder in place leave the runtime's
    // optimised copies beside them, and one being made is a temporary folder that comes and goes
    // while another test copies the folder.
    for (const auto& e : fs::directory_iterator(from)) {
        if (!e.is_regular_file() || e.path().filename().string().find(".optimized.") != std::string::npos)
            continue;
        fs::copy_file(e.path(), dst / e.path().filename(), fs::copy_options::overwrite_existing);
    }
}

void make_sparse_file(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

qv::parakeet_engine::ParakeetModelSpec spec_for(const std::string& name, const fs::path& folder,
                                                const std::string& base_url) {
    qv::parakeet_engine::ParakeetModelSpec spec{
        name, "Test", "Synthetic model", 0, qv::parakeet_engine::QuantizationType::Int8, base_url, {}};
    for (const char* f :
         {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
        std::error_code ec;
        auto size = fs::file_size(folder / f, ec);
        spec.files.push_back({f, ec ? 0 : size});
    }
    return spec;
}

void generate_models(const fs::path& out, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", qv::test::in_build_text(QV_PARAKEET_GEN), out.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "generator failed";
}

namespace {

// The generator's arguments for a kind, with the catalogue's sizes.
std::vector<std::string> stand_in_args(StandIn kind, const std::string& sentence) {
    const auto spec = qv::parakeet_engine::parakeet_model_specs()[0];
    std::vector<std::string> args = {"--mel",         "2",   "--hop",      "160", "--vocab-size", "8193",
                                     "--state-width", "640", "--quantized"};
    if (kind == StandIn::Sentence) {
        args.insert(args.end(), {"--subsample", "8", "--say", sentence});
    } else {
        args.insert(args.end(), {"--subsample", "1", "--busy-rows", "2048", "--token=0=▁Hello"});
    }
    args.push_back("--pad-to");
    for (const auto& f : spec.files) args.push_back(std::to_string(f.size));
    return args;
}

// What a shared folder was made from: the arguments and the generator's own size and time.
std::string stand_in_key(const std::vector<std::string>& args) {
    std::ostringstream key;
    for (const auto& a : args) key << a << '\n';
    const fs::path gen = qv::test::in_build_text(QV_PARAKEET_GEN);
    std::error_code ec;
    key << fs::file_size(gen, ec) << ' ' << fs::last_write_time(gen, ec).time_since_epoch().count() << '\n';
    return key.str();
}

}  // namespace

void install_program_stand_in(const fs::path& model_dir, StandIn kind, const std::string& sentence) {
    const auto args = stand_in_args(kind, sentence);
    const std::string key = stand_in_key(args);
    const fs::path shared = qv::test::in_build(QV_PARAKEET_TEST_MODELS) /
                            fmt::format("program-{:016x}", std::hash<std::string>{}(key));
    const fs::path ready = shared / ".ready";
    fs::create_directories(shared.parent_path());
    // Test programs run side by side: one makes the folder, the others wait for it.
    const int lock = ::open((shared.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ::flock(lock, LOCK_EX);
    if (read_file(ready) != key) {
        std::error_code ec;
        fs::remove_all(shared, ec);
        generate_models(shared, args);
        // With the runtime's optimised copies beside the graphs, as the engine prepares them after a
        // download.
        EXPECT_EQ(qv::parakeet_engine::prepare_model_copies(shared, true),
                  qv::parakeet_engine::CopyPreparation::Done);
        auto opened = qv::parakeet_engine::ParakeetModel::create(shared, true);
        EXPECT_TRUE(opened) << "the stand-in does not open";
        std::ofstream(ready, std::ios::binary) << key;
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    fs::create_directories(model_dir);
    for (const auto& e : fs::directory_iterator(shared)) {
        if (e.path().filename() == ".ready") continue;
        const fs::path dst = model_dir / e.path().filename();
        std::error_code ec;
        fs::remove(dst, ec);
        // A link shares the file and its time (the optimised copy's key), and a sparse file stays one.
        fs::create_hard_link(e.path(), dst, ec);
        if (ec) fs::copy_file(e.path(), dst, fs::copy_options::overwrite_existing);
    }
}

std::string log_text() {
    const auto& setup = qv::log::install();
    if (!setup.file) return {};
    return read_file(*setup.file);
}

}  // namespace qv::test
