// Which store names the page may open, and the store collection's own refusals: a name is a plain
// JSON file of the data folder, never one of the program's own files and never a name that a C
// string would end early.
#include "shell/store.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

TEST(PageStoreNames, OnlyPlainJsonFilesTheProgramDoesNotOwn) {
    for (const char* name : {"preferences.json", "analytics.json", "x.json", "my notes.json", "été.json"})
        EXPECT_EQ(qv::shell::page_store_refusal(name), std::nullopt) << name;

    const std::string control = "The store name holds a control character";
    const std::vector<std::pair<std::string, std::string>> refused = {
        // Cut at the NUL, these would name the database and its journals.
        {"morquel_tavrine.sqlite\0.json"s, control},
        {"morquel_tavrine.sqlite-wal\0.json"s, control},
        {"x\n.json", control},
        {"x\xc2\x85.json", control},
        // The database's own files, in any case and with anything after them.
        {"morquel_tavrine.sqlite", "Store file morquel_tavrine.sqlite is not open to the page"},
        {"morquel_tavrine.sqlite-shm.json",
         "Store file morquel_tavrine.sqlite-shm.json is not open to the page"},
        {"MORQUEL_TAVRINE.SQLITE-journal.json",
         "Store file MORQUEL_TAVRINE.SQLITE-journal.json is not open to the page"},
        {"morquel_tavrine.db.json", "Store file morquel_tavrine.db.json is not open to the page"},
        // The core's own store files.
        {"recording_preferences.json", "Store file recording_preferences.json is not open to the page"},
        {"Onboarding-Status.json", "Store file Onboarding-Status.json is not open to the page"},
        {"translation_settings.json", "Store file translation_settings.json is not open to the page"},
        // Nothing outside the folder, in a subfolder or another program's folder.
        {"../other-program/settings.json",
         "Store file ../other-program/settings.json is not open to the page"},
        {"models/receipt.json", "Store file models/receipt.json is not open to the page"},
        {"a\\b.json", "Store file a\\b.json is not open to the page"},
        {"/tmp/x.json", "Store file /tmp/x.json is not open to the page"},
        {".json", "Store file .json is not open to the page"},
        {"", "Store file  is not open to the page"},
    };
    for (const auto& [name, why] : refused) {
        auto refusal = qv::shell::page_store_refusal(name);
        ASSERT_TRUE(refusal) << name;
        EXPECT_TRUE(refusal->starts_with(why)) << *refusal;
    }
}

TEST(StoreCollection, RefusesControlCharactersAndTheDatabaseForEveryCaller) {
    const fs::path data = qv::test::make_temp_dir("stores");
    qv::test::write_file(data / "morquel_tavrine.sqlite", "SQLite format 3");
    qv::shell::StoreCollection stores([&]() -> qv::expected<fs::path, std::string> { return data; });

    for (const auto& name : {"morquel_tavrine.sqlite\0.json"s, "morquel_tavrine.sqlite"s, "x\t.json"s,
                             "../x.json"s, "/tmp/x.json"s})
        EXPECT_FALSE(stores.open(name)) << name;

    auto kept = stores.open("recording_preferences.json");
    ASSERT_TRUE(kept) << kept.error();
    (*kept)->set("preferences", {{"auto_save", true}});
    ASSERT_TRUE((*kept)->save());
    EXPECT_EQ(qv::test::read_file(data / "morquel_tavrine.sqlite"), "SQLite format 3");
    EXPECT_TRUE(fs::is_regular_file(data / "recording_preferences.json"));
}

}  // namespace
