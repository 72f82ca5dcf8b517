#include "parakeet_engine/support/parakeet_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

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
    for (const auto& e : fs::directory_iterator(from))
        fs::copy_file(e.path(), dst / e.path().filename(), fs::copy_options::overwrite_existing);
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

std::string log_text() {
    const auto& setup = qv::log::install();
    if (!setup.file) return {};
    return read_file(*setup.file);
}

}  // namespace qv::test
