// The Debian package as a user gets it: built from this tree by scripts/make-deb, installed with apt
// into a clean Debian 12 root (an overlay over the cached root, so every run starts clean), and run
// there, where neither the source nor the build tree exists. The program answers commands headless,
// finds its resources, runs a summary on the tolvinard it ships with the tests' tiny model, records
// from the private sound daemon's microphone and saves the meeting, and opens its window on a private
// X server; then apt removes the package and none of its files are left, while the user's meeting is.
// The sound daemon, the X server and the test's home are the host's, seen inside through their folders.
#include <elf.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "app/onboarding.hpp"
#include "app/recording_program_fixture.hpp"
#include "app/xvfb.hpp"
#include "support/build_paths.hpp"
#include "support/pdf_file.hpp"
#include "tolvinard/builtin_summary.hpp"
#include "tolvinard/real_tolvinard.hpp"

namespace {

namespace fs = std::filesystem;
using qv::test::HeadlessProgram;
using qv::test::Json;
using namespace std::chrono_literals;

// A program's exit status with its standard output and error in `out`.
int run(const std::vector<std::string>& argv, std::string* out) {
    std::vector<std::string> sh = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};
    sh.insert(sh.end(), argv.begin(), argv.end());
    return qv::test::run_program(sh, {}, out);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// The overlay over the cached root and the host's folders bound into it, in a mount namespace of
// this process's own: whatever way the process ends, the mounts end with it; the destructor takes
// them down in order for the cases where it goes on.
class MountedRoot {
public:
    static std::unique_ptr<MountedRoot> mount(const fs::path& lower, std::string* why) {
        auto r = std::unique_ptr<MountedRoot>(new MountedRoot);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            *why = std::string("no private mount namespace: ") + std::strerror(errno);
            return nullptr;
        }
        const fs::path base = qv::test::make_temp_dir("overlay");
        for (const char* d : {"upper", "work", "root"}) fs::create_directory(base / d);
        r->dir_ = base / "root";
        const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + (base / "upper").string() +
                                    ",workdir=" + (base / "work").string();
        if (!r->add("overlay", r->dir_, "overlay", 0, options.c_str(), why)) return nullptr;
        const fs::path home = qv::test::test_home();
        fs::create_directories(r->dir_ / home.relative_path());
        fs::create_directories(r->dir_ / "tmp/.X11-unix");
        fs::create_directories("/tmp/.X11-unix");
        if (!r->add("proc", r->dir_ / "proc", "proc", 0, nullptr, why) ||
            !r->add("/dev", r->dir_ / "dev", nullptr, MS_BIND | MS_REC, nullptr, why) ||
            !r->add("/sys", r->dir_ / "sys", nullptr, MS_BIND | MS_REC, nullptr, why) ||
            !r->add(home, r->dir_ / home.relative_path(), nullptr, MS_BIND, nullptr, why) ||
            !r->add("/tmp/.X11-unix", r->dir_ / "tmp/.X11-unix", nullptr, MS_BIND, nullptr, why))
            return nullptr;
        return r;
    }
    ~MountedRoot() {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }
    const fs::path& dir() const { return dir_; }
    // A command run inside the root as its root user, with a plain system environment.
    int chroot(const std::vector<std::string>& argv, std::string* out) const {
        std::vector<std::string> full = {"env",
                                         "-i",
                                         "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                         "DEBIAN_FRONTEND=noninteractive",
                                         "LANG=C.UTF-8",
                                         "chroot",
                                         dir_.string()};
        full.insert(full.end(), argv.begin(), argv.end());
        return run(full, out);
    }

private:
    MountedRoot() = default;
    bool add(const fs::path& what, const fs::path& at, const char* type, unsigned long flags,
             const char* data, std::string* why) {
        if (::mount(what.c_str(), at.c_str(), type, flags, data) != 0) {
            *why = "mount " + what.string() + " on " + at.string() + ": " + std::strerror(errno);
            return false;
        }
        mounts_.push_back(at);
        return true;
    }
    fs::path dir_;
    std::vector<fs::path> mounts_;
};

// The RUNPATH of an ELF file ("" when it has none), read with readelf; nothing when it is not ELF.
std::optional<std::string> runpath(const fs::path& file) {
    char magic[4] = {};
    std::ifstream(file, std::ios::binary).read(magic, 4);
    if (std::memcmp(magic, ELFMAG, SELFMAG) != 0) return std::nullopt;
    std::string out;
    run({"readelf", "-d", file.string()}, &out);
    for (const auto& line : lines(out)) {
        const auto at = line.find("Library runpath: [");
        if (at != std::string::npos) return line.substr(at + 18, line.rfind(']') - at - 18);
        if (line.find("Library rpath: [") != std::string::npos) return "RPATH " + line;
    }
    return std::string();
}

// A one-page PDF that shows `words`, with its cross-reference table.
std::string text_pdf(const std::string& words) { return qv::test::text_pdf(words); }

class InstalledPackage : public qv::test::RecordingProgramFixture {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "installing into a Debian root needs root";
        const auto prepared = lines(qv::test::read_file(qv::test::in_build(QV_DEBIAN_ROOT_FILE)) + "\n");
        ASSERT_FALSE(prepared.empty()) << "the build wrote no " << QV_DEBIAN_ROOT_FILE;
        if (!fs::path(prepared[0]).is_absolute()) GTEST_SKIP() << prepared.back();
        const fs::path lower = prepared[0];
        ASSERT_TRUE(fs::exists(lower / ".complete")) << lower << " is gone: build again to make it";

        // The package, as make package builds it.
        std::string made;
        ASSERT_EQ(run({(qv::test::source_dir() / "scripts/make-deb").string(),
                       qv::test::build_root().string(), QV_PACKAGE_VERSION},
                      &made),
                  0)
            << made;
        const fs::path built = lines(made).back();
        ASSERT_EQ(built.filename().string().rfind("quorvantelix_" + std::string(QV_PACKAGE_VERSION) + "_", 0),
                  0u)
            << built;
        deb_ = qv::test::test_home() / built.filename();
        fs::copy_file(built, deb_);

        std::string why;
        root_ = MountedRoot::mount(lower, &why);
        ASSERT_TRUE(root_) << why;
        // No checkout, no build tree: only what Debian and the package put there.
        ASSERT_FALSE(fs::exists(root_->dir() / qv::test::source_dir().relative_path()));
        ASSERT_FALSE(fs::exists(root_->dir() / qv::test::build_root().relative_path()));
        std::string apt;
        ASSERT_EQ(root_->chroot({"apt-get", "install", "-y", "-q", deb_.string()}, &apt), 0) << apt;
        ASSERT_EQ(root_->chroot({"dpkg-query", "-L", "quorvantelix"}, &listed_), 0) << listed_;

        qv::test::install_tiny_builtin_model(
            qv::test::test_home() / ".local/share/com.morvek.quorvantelix-v2", "qwen3.5:2b",
            qv::test::summary_saying_model());
        options_.root = root_->dir();
        RecordingProgramFixture::SetUp();
    }
    void TearDown() override {
        RecordingProgramFixture::TearDown();
        root_.reset();
    }

    // The package's files (not its folders), as dpkg lists them, seen from the host.
    std::vector<fs::path> package_files() const {
        std::vector<fs::path> out;
        for (const auto& line : lines(listed_)) {
            const fs::path inside = root_->dir() / fs::path(line).relative_path();
            if (!fs::is_directory(fs::symlink_status(inside))) out.push_back(inside);
        }
        return out;
    }

    void files_follow_the_layout() {
        const fs::path r = root_->dir();
        for (const char* f :
             {"usr/bin/quorvantelix", "usr/lib/quorvantelix/mirelkast", "usr/lib/quorvantelix/tolvinard",
              "usr/lib/quorvantelix/quorvantelix-pdf-text", "usr/lib/quorvantelix/libonnxruntime.so.1",
              "usr/lib/quorvantelix/glimvoran/server.py", "usr/share/quorvantelix/icons/icon.png",
              "usr/share/doc/quorvantelix/copyright",
              "usr/share/icons/hicolor/48x48/apps/com.morvek.quorvantelix-v2.png",
              "usr/share/icons/hicolor/512x512/apps/com.morvek.quorvantelix-v2.png"})
            EXPECT_TRUE(fs::is_regular_file(r / f)) << f << " is not installed";
        EXPECT_EQ(fs::read_symlink(r / "usr/lib/quorvantelix/glimvoran/venv/bin/python"),
                  "../../../../../bin/python3");
        EXPECT_TRUE(fs::exists(r / "usr/lib/quorvantelix/glimvoran/venv/bin/python"))
            << "the link leads nowhere";

        // The desktop's own judges accept what the desktop reads.
        std::string out;
        EXPECT_EQ(run({"desktop-file-validate",
                       (r / "usr/share/applications/com.morvek.quorvantelix-v2.desktop").string()},
                      &out),
                  0)
            << out;
        EXPECT_EQ(run({"appstreamcli", "validate", "--no-net",
                       (r / "usr/share/metainfo/com.morvek.quorvantelix-v2.metainfo.xml").string()},
                      &out),
                  0)
            << out;

        // Every ELF file finds its libraries relative to itself, and no file names a folder of the
        // machine that built it.
        const std::vector<std::string> build_paths = {fs::canonical(qv::test::source_dir()).string(),
                                                      fs::canonical(qv::test::build_root()).string(),
                                                      "/.cache/quorvantelix-bootstrap"};
        std::size_t elves = 0;
        for (const auto& file : package_files()) {
            if (fs::is_symlink(file)) continue;
            if (auto rp = runpath(file)) {
                ++elves;
                EXPECT_TRUE(rp->empty() || rp->rfind("$ORIGIN", 0) == 0) << file << ": " << *rp;
            }
            const std::string bytes = qv::test::read_file(file);
            for (const auto& p : build_paths)
                EXPECT_EQ(bytes.find(p), std::string::npos) << file << " names " << p;
        }
        EXPECT_EQ(elves, 5u) << "quorvantelix, mirelkast, tolvinard, quorvantelix-pdf-text and ONNX Runtime";
    }

    // A PDF context document is read by the reader the package installs beside the other helpers.
    void reads_a_pdf_with_the_shipped_reader() {
        httplib::Headers headers = program_->auth();
        headers.emplace("X-File-Name", "agenda.pdf");
        auto sent = program_->client()->Post("/upload/document", headers, text_pdf("Quarterly budget review"),
                                             "application/octet-stream");
        ASSERT_TRUE(sent);
        ASSERT_EQ(sent->status, 200) << sent->body;
        EXPECT_EQ(
            program_->result("api_pick_context_document", {{"uploadId", Json::parse(sent->body)["id"]}}),
            (Json{{"name", "agenda.pdf"}, {"text", "Quarterly budget review"}}));
        EXPECT_TRUE(program_->program().wait_log("quorvantelix-pdf-text reads a document"));
    }

    void summarises_with_the_shipped_tolvinard() {
        ASSERT_EQ(program_->call("initialize_fresh_database"), "200 null") << program_->log();
        // The resources are the package's; the templates the built-in ones.
        EXPECT_TRUE(
            program_->program().wait_log("Setting bundled templates directory to: "
                                         "\"/usr/share/quorvantelix/templates\""));
        const Json templates = program_->result("api_list_templates");
        std::set<std::string> ids;
        for (const auto& t : templates) ids.insert(t.value("id", ""));
        EXPECT_TRUE(ids.contains("standard_meeting") && ids.contains("daily_standup")) << templates.dump();

        ASSERT_EQ(
            program_->result("builtin_ai_is_model_ready", {{"modelName", "qwen3.5:2b"}, {"refresh", true}}),
            true);
        std::string id;
        const Json answer = qv::test::run_builtin_summary(*program_, "qwen3.5:2b", &id);
        ASSERT_EQ(answer["status"], "completed") << answer.dump() << "\n" << program_->log();
        EXPECT_NE(answer["data"].value("markdown", "").find(qv::test::SUMMARY_MODEL_SAYS), std::string::npos)
            << answer.dump();
        EXPECT_NE(program_->log().find("/usr/lib/quorvantelix/tolvinard"), std::string::npos)
            << program_->log();
    }

    // Returns the meeting's folder.
    fs::path records_and_saves_a_meeting() {
        EXPECT_EQ(
            program_->call("start_recording_with_devices_and_meeting",
                           Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Installed"}}, 300),
            "200 null")
            << program_->log();
        if (!events_->wait_for_event("recording-started", 60s)) return {};
        const auto folder = program_->result("get_meeting_folder_path");
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(daemon_->play("mic_feed", speech_));
        EXPECT_TRUE(events_->wait_for_event("transcription-progress", 60s)) << program_->log();
        auto stopped = stop_and_wait(120s);
        EXPECT_TRUE(stopped) << program_->log();
        if (!stopped || !folder.is_string()) return {};
        EXPECT_EQ((*stopped)["persistence"].dump(), R"({"status":"saved"})") << stopped->dump();
        const fs::path meeting = folder.get<std::string>();
        EXPECT_GT(fs::file_size(meeting / "audio.mp4"), 0u);
        EXPECT_EQ(program_->log().find("diarization helper not found"), std::string::npos) << program_->log();
        return meeting;
    }

    void window_opens_on_the_home_page() {
        // A user past the first-launch setup, so the window stays on the home page.
        qv::test::write_file(
            qv::test::test_home() / ".local/share/com.morvek.quorvantelix-v2" /
                app_lib::onboarding::STORE_FILE,
            R"({"status":{"version":"1.0","completed":true,"current_step":4,"model_status":)"
            R"({"parakeet":"downloaded","summary":"downloaded"},"last_updated":"2025-01-01T00:00:00Z"}})");
        qv::test::Xvfb x;
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        qv::test::ProgramOptions options;
        options.root = root_->dir();
        options.display = x.display();
        qv::test::Program window(options);
        EXPECT_TRUE(window.wait_log(HOME_PAGE_LOG, 120s)) << window.log_tail(30);
        std::string out;
        run({"env", "DISPLAY=" + x.display(), "xdotool", "search", "--onlyvisible", "--classname",
             "com.morvek.quorvantelix-v2", "getwindowname"},
            &out);
        EXPECT_NE(out.find("Quorvantelix"), std::string::npos) << out;
        EXPECT_EQ(window.terminate(), 0) << window.log_tail(30);
    }

    // The home page's sidebar asks for the meetings once the page runs in the window.
    static constexpr const char* HOME_PAGE_LOG = "api_get_meetings called";
    std::unique_ptr<MountedRoot> root_;
    fs::path deb_;
    std::string listed_;
};

TEST_F(InstalledPackage, RunsWithNoSourceOrBuildTreeAndLeavesNothingWhenRemoved) {
    ASSERT_NO_FATAL_FAILURE(files_follow_the_layout());
    ASSERT_NO_FATAL_FAILURE(reads_a_pdf_with_the_shipped_reader());
    ASSERT_NO_FATAL_FAILURE(summarises_with_the_shipped_tolvinard());
    const fs::path meeting = records_and_saves_a_meeting();
    ASSERT_FALSE(meeting.empty());
    events_.reset();
    EXPECT_EQ(program_->terminate(), 0) << program_->program().log_tail(30);
    ASSERT_NO_FATAL_FAILURE(window_opens_on_the_home_page());

    // As the README says: the program takes its virtual device out, then apt takes the package.
    const auto files = package_files();
    std::string out;
    const fs::path home = qv::test::test_home();
    EXPECT_EQ(root_->chroot({"env", "PULSE_SERVER=" + daemon_->server(), "HOME=" + home.string(),
                             "XDG_CONFIG_HOME=" + (home / ".config").string(), "/usr/bin/quorvantelix",
                             "--remove-virtual-device"},
                            &out),
              0)
        << out;
    ASSERT_EQ(root_->chroot({"apt-get", "remove", "-y", "-q", "quorvantelix"}, &out), 0) << out;
    for (const auto& f : files) EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f << " is left";
    for (const char* d : {"usr/lib/quorvantelix", "usr/share/quorvantelix", "usr/share/doc/quorvantelix"})
        EXPECT_FALSE(fs::exists(root_->dir() / d)) << d << " is left";
    // The user's meeting is the user's.
    EXPECT_TRUE(fs::exists(meeting / "audio.mp4"));
    EXPECT_TRUE(fs::exists(qv::test::test_home() / ".local/share/com.morvek.quorvantelix-v2"));
}

}  // namespace
