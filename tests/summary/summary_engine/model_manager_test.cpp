// The model manager's records, receipts, scanning and deletion over a temporary models folder.
// Files carry only the model-file signature: no real model exists here.
#include "summary/summary_engine/model_manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/test_env.hpp"

namespace qv::summary::summary_engine {
namespace {

namespace fs = std::filesystem;
using qv::test::read_file;
using qv::test::write_file;
using Kind = ModelStatus::Kind;

constexpr const char* GEMMA = "gemma3:1b";

// A file of `size` bytes starting with `magic`.
std::string body(std::size_t size, std::string magic = "GGUF") {
    // Starts at the full length and overwrites only the front, so the result is exactly `size`
    // bytes: body(5) gives "GGUFx". The signature is cut to `size` as well, because a longer
    // replacement would make the string grow past the requested size.
    std::string s(size, 'x');
    s.replace(0, std::min(magic.size(), size), magic.substr(0, size));
    return s;
}

// Sets access and modification time to the same value. `nsec` has to stay within 0 to 999,999,999.
// A failed assertion returns from this helper only, and the calling test carries on.
void set_mtime(const fs::path& file, std::int64_t sec, long nsec) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The members initialise in declaration order and each builds on earlier ones: the manager and
// `gemma_file` need `dir`, and `gemma_file` also needs `gemma`. Reordering them would read members
// before they are set.
struct ModelFiles : ::testing::Test {
    fs::path dir = qv::test::make_temp_dir("models") / "models" / "summary";
    std::shared_ptr<ModelManager> manager = *ModelManager::new_with_models_dir(dir);
    ModelDef gemma = *get_model_by_name(GEMMA);
    fs::path gemma_file = dir / gemma.gguf_file;

    // A model file with the receipt a finished download writes.
    void complete(const ModelDef& def, const std::string& content) {
        const fs::path file = dir / def.gguf_file;
        write_file(file, content);
        // The model file has to be written first, because the receipt records its modification
        // time. Any later write to the file makes this receipt stale, so tests call complete()
        // again to get a matching pair.
        write_file(companion_path(file, "complete.json"),
                   CompletionReceipt{def.download_url, content.size(), *modified_nanos(file), std::nullopt}
                       .serialize());
    }
    // Reads the manager's record, not the folder, so a change on disk shows only after a scan. The
    // lookup is dereferenced unchecked, so the manager must already list the name; before init()
    // the list is empty.
    Kind kind_of(const std::string& name) { return manager->get_model_info(name)->status.kind; }
};

TEST(Records, JsonFormsKeepTheirKeyOrder) {
    EXPECT_EQ(ModelStatus::downloading(42).to_json().dump(), R"({"type":"downloading","progress":42})");
    EXPECT_EQ(ModelStatus::available().to_json().dump(), R"({"type":"available"})");
    EXPECT_EQ(ModelStatus::error("e").to_json().dump(), R"({"type":"error","message":"e"})");
    // The values are kind, progress, file size, minimum size and message. Only the two sizes reach
    // the JSON, since each kind writes just its own fields.
    ModelStatus corrupted{Kind::Corrupted, 0, 5, 10, {}};
    EXPECT_EQ(corrupted.to_json().dump(), R"({"type":"corrupted","file_size":5,"expected_min_size":10})");

    ModelInfo info{"n", "N", ModelStatus::not_downloaded(), "/m/f.gguf", 7, 32768, "d", "f.gguf"};
    EXPECT_EQ(info.to_json()->dump(),
              R"({"name":"n","display_name":"N","status":{"type":"not_downloaded"},"path":"/m/f.gguf",)"
              R"("size_mb":7,"context_size":32768,"description":"d","gguf_file":"f.gguf"})");
    // The byte 0xff cannot occur in UTF-8, so this path has no JSON string form and the conversion
    // must report failure instead of altering the path.
    info.path = std::string("/m/\xff.gguf");
    EXPECT_FALSE(info.to_json());

    EXPECT_EQ((CompletionReceipt{"u", 5, "17", std::nullopt}.serialize()),
              R"({"url":"u","bytes":5,"modified":"17"})");
    EXPECT_EQ((CompletionReceipt{"u", 5, "17", "ab12"}.serialize()),
              R"({"url":"u","bytes":5,"modified":"17","sha256":"ab12"})");
    // Keys may come in any order and an unknown key is ignored.
    auto read = CompletionReceipt::parse(R"({"modified":"1","extra":true,"bytes":9,"url":"u"})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->bytes, 9u);
    EXPECT_EQ(read->sha256, std::nullopt);
    EXPECT_EQ(CompletionReceipt::parse(R"({"url":"u","bytes":9,"modified":"1","sha256":"ab12"})")->sha256, "ab12");
    // An optional hash may be absent, but one of the wrong type fails the whole receipt instead of
    // being read as missing.
    EXPECT_FALSE(CompletionReceipt::parse(R"({"url":"u","bytes":9,"modified":"1","sha256":12})"));
    EXPECT_FALSE(CompletionReceipt::parse(R"({"url":"u","bytes":9})"));
    // A repeated key is refused; neither address is picked over the other.
    EXPECT_FALSE(CompletionReceipt::parse(R"({"url":"u","url":"v","bytes":9,"modified":"1"})"));
}

TEST(Records, CompanionNamesReplaceTheLastExtension) {
    EXPECT_EQ(companion_path("/m/a.b.gguf", "complete.json"), fs::path("/m/a.b.complete.json"));
    // The extension is replaced, not appended, so the caller repeats "gguf" to keep it in the
    // partial file's name.
    EXPECT_EQ(companion_path("/m/a.gguf", "gguf.part"), fs::path("/m/a.gguf.part"));
    EXPECT_EQ(companion_path("/m/a.gguf", "previous"), fs::path("/m/a.previous"));
}

TEST_F(ModelFiles, ConstructionTouchesNothingAndInitCreatesTheFolder) {
    // The fixture has already built the manager here, so a missing folder shows that construction
    // did not create it.
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(manager->list_models().empty());
    ASSERT_TRUE(manager->init());
    EXPECT_TRUE(fs::is_directory(dir));
    const auto list = manager->list_models();
    // Fatal, because the indexes below would run past a shorter list. The count and the positions
    // are fixed here, so a change to the model catalogue has to be matched in this test.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].name, "qwen3.5:9b");
    EXPECT_EQ(list[4].path, gemma_file);
    EXPECT_EQ(list[4].status.kind, Kind::NotDownloaded);
}

TEST_F(ModelFiles, FallbackFolderIsUnderTheUsersDataFolder) {
    auto fallback = ModelManager::new_with_models_dir(std::nullopt);
    ASSERT_TRUE(fallback);
    // XDG_DATA_HOME must be set in the test environment, since a path cannot be built from a null
    // pointer.
    EXPECT_EQ((*fallback)->models_dir(),
              fs::path(std::getenv("XDG_DATA_HOME")) / "Quorvantelix v2" / "models" / "summary");
}

TEST_F(ModelFiles, SignatureCheck) {
    // A null error marks content that must be accepted. The message shows the first four bytes in
    // decimal, so "PK\x03\x04" reads 80, 75, 3, 4. Case counts: lowercase "gguf" is refused
    // although the lowercase ggml family passes.
    const std::pair<std::string, const char*> cases[] = {
        {"GGUF....", nullptr},
        {"ggml", nullptr},
        {"ggjt", nullptr},
        {"ggla", nullptr},
        {"PK\x03\x04rest", "Invalid model file: magic number [80, 75, 3, 4] doesn't match GGUF/GGML"},
        {"gguf", "Invalid model file: magic number [103, 103, 117, 102] doesn't match GGUF/GGML"},
    };
    for (const auto& [content, error] : cases) {
        write_file(gemma_file, content);
        auto r = ModelManager::validate_gguf_file(gemma_file);
        if (error)
            EXPECT_EQ(r.error(), error);
        else
            EXPECT_TRUE(r) << content;
    }
    // Three bytes cannot hold a four-byte signature.
    write_file(gemma_file, "GGU");
    EXPECT_FALSE(ModelManager::validate_gguf_file(gemma_file));
    EXPECT_FALSE(ModelManager::validate_gguf_file(dir / "absent.gguf"));
}

TEST_F(ModelFiles, ReceiptMustStillMatchTheFile) {
    complete(gemma, body(5));
    EXPECT_EQ(*ModelManager::completed_model_size(gemma_file, gemma.download_url), 5u);

    // Runs the check afresh on each call, so it sees whatever the file and receipt are at that
    // moment.
    const auto mismatch = [&] { return ModelManager::completed_model_size(gemma_file, gemma.download_url); };
    const std::string no_match = "Completion receipt no longer matches the model";
    // Another address (a mirror's, say) does not match.
    EXPECT_EQ(ModelManager::completed_model_size(gemma_file, gemma.download_url + "x").error(), no_match);

    struct stat st {};
    ASSERT_EQ(::stat(gemma_file.c_str(), &st), 0);
    // Moves the time by one nanosecond with size and content unchanged. The modulo turns
    // 999,999,999 into 0, which keeps the field valid and still differs from the recorded time.
    set_mtime(gemma_file, st.st_mtim.tv_sec, (st.st_mtim.tv_nsec + 1) % 1'000'000'000);
    EXPECT_EQ(mismatch().error(), no_match);

    complete(gemma, body(5));
    {
        // The inner scope closes the stream, so the sixth byte is on disk before the check
        // compares it with the receipt's 5.
        std::ofstream grow(gemma_file, std::ios::app);
        grow << 'y';
    }
    EXPECT_EQ(mismatch().error(), no_match);

    // A receipt under four bytes never matches, even when it describes the file exactly.
    complete(gemma, "GGU");
    EXPECT_EQ(mismatch().error(), no_match);
    // A matching receipt over a file without a signature: the signature error.
    complete(gemma, body(8, "PK\x03\x04"));
    // The receipt matches here, so the check gets as far as the signature and reports that error
    // instead.
    EXPECT_EQ(mismatch().error(), "Invalid model file: magic number [80, 75, 3, 4] doesn't match GGUF/GGML");
    fs::remove(companion_path(gemma_file, "complete.json"));
    EXPECT_FALSE(mismatch());
}

TEST_F(ModelFiles, ScanGivesEachModelItsStatus) {
    ASSERT_TRUE(manager->init());
    complete(gemma, body(64));
    const auto qwen = *get_model_by_name("qwen3.5:2b");
    // The signature is good, so the missing receipt alone leads to Error and not Corrupted.
    write_file(dir / qwen.gguf_file, body(64));  // no receipt
    const auto gemma4 = *get_model_by_name("gemma3:4b");
    write_file(dir / (gemma4.gguf_file + ".part"), body(64));  // a partial download only
    ASSERT_TRUE(manager->scan_models());
    EXPECT_EQ(kind_of(GEMMA), Kind::Available);
    EXPECT_EQ(kind_of("gemma3:4b"), Kind::NotDownloaded);
    const auto unconfirmed = manager->get_model_info("qwen3.5:2b")->status;
    EXPECT_EQ(unconfirmed.kind, Kind::Error);
    EXPECT_EQ(
        unconfirmed.message,
        "Download completion cannot be established. Your file is retained. Use Download/Retry to fetch a "
        "complete copy; temporary downloads are never treated as ready.");
    EXPECT_TRUE(manager->is_model_ready(GEMMA, false));
    EXPECT_FALSE(manager->is_model_ready("qwen3.5:2b", false));
    // An unknown name gives false even when a refresh is asked for.
    EXPECT_FALSE(manager->is_model_ready("nope", true));

    // A file whose bytes are no model, with its receipt or without: damaged, offered for download.
    write_file(dir / qwen.gguf_file, std::string(64, '\x5a'));
    complete(gemma, body(64, "PK\x03\x04"));
    ASSERT_TRUE(manager->scan_models());
    for (const auto& [name, def] : {std::pair{"qwen3.5:2b", qwen}, std::pair{GEMMA, *get_model_by_name(GEMMA)}}) {
        const auto damaged = manager->get_model_info(name)->status;
        EXPECT_EQ(damaged.kind, Kind::Corrupted) << name;
        // The reported size is the one found on disk, while the expected minimum comes from the
        // model's definition.
        EXPECT_EQ(damaged.file_size, 64u) << name;
        EXPECT_EQ(damaged.expected_min_size, def.file_bytes) << name;
    }
    EXPECT_FALSE(manager->is_model_ready(GEMMA, false));
    complete(gemma, body(64));
    ASSERT_TRUE(manager->scan_models());

    // Without a refresh the record answers; with one the folder does.
    fs::remove(gemma_file);
    // The file is already gone, but the last scan recorded Available and nothing has updated that
    // yet, so this call has to come before the refreshing one.
    EXPECT_TRUE(manager->is_model_ready(GEMMA, false));
    EXPECT_FALSE(manager->is_model_ready(GEMMA, true));
}

TEST_F(ModelFiles, CancelMarksTheRecordUntilTheNextScan) {
    complete(gemma, body(64));
    ASSERT_TRUE(manager->init());
    // Succeeds with no download running. Only the record changes: the model and its receipt stay
    // on disk, which is why the next scan finds the model available again.
    ASSERT_TRUE(manager->cancel_download(GEMMA));
    EXPECT_EQ(kind_of(GEMMA), Kind::NotDownloaded);
    ASSERT_TRUE(manager->scan_models());
    EXPECT_EQ(kind_of(GEMMA), Kind::Available);
}

TEST_F(ModelFiles, DeleteRemovesAllFiveFiles) {
    ASSERT_TRUE(manager->init());
    complete(gemma, body(64));
    // Together with the model and its receipt these make the five files, so an empty folder
    // afterwards proves that each one was removed.
    for (const char* ext : {"gguf.part", "complete.json.part", "previous"})
        write_file(companion_path(gemma_file, ext), "x");
    // Brings the record to Available first, so that NotDownloaded after the deletion is a real
    // change.
    ASSERT_TRUE(manager->scan_models());
    ASSERT_TRUE(manager->delete_model(GEMMA));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(kind_of(GEMMA), Kind::NotDownloaded);
    // Nothing left to remove is not a failure.
    EXPECT_TRUE(manager->delete_model(GEMMA));
    EXPECT_EQ(manager->delete_model("nope").error(), "Unknown model: nope");
}

TEST_F(ModelFiles, DeleteStopsAtTheFirstFailedRemovalAndKeepsTheStatus) {
    ASSERT_TRUE(manager->init());
    complete(gemma, body(64));
    write_file(companion_path(gemma_file, "previous"), "x");
    // A non-empty folder under the partial file's name cannot be removed.
    write_file(companion_path(gemma_file, "gguf.part") / "inside", "x");
    ASSERT_TRUE(manager->scan_models());
    auto r = manager->delete_model(GEMMA);
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(gemma_file));  // removed before the failure
    // The receipt and the previous copy survive because removal takes the model file first, fails
    // on the partial file and goes no further.
    EXPECT_TRUE(fs::exists(companion_path(gemma_file, "complete.json")));
    EXPECT_TRUE(fs::exists(companion_path(gemma_file, "previous")));
    // The record changes only once the removals succeed, so it still says Available although the
    // model file is gone.
    EXPECT_EQ(kind_of(GEMMA), Kind::Available);
}

}  // namespace
}  // namespace qv::summary::summary_engine
