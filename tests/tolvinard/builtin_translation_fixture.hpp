#pragma once
// The real program, headless and ready to record, whose live translation runs on the real
// `tolvinard` (found next to the program) with the generated tiny model that says
// TRANSLATION_MODEL_SAYS installed as the built-in translation model, translation on (en -> fr).
// Suites that need real translations in the program derive from it.
#include <chrono>
#include <optional>
#include <string>

#include "app/recording_program_fixture.hpp"
#include "tolvinard/real_tolvinard.hpp"

namespace qv::test {

class BuiltinTranslationFixture : public RecordingProgramFixture {
protected:
    static constexpr const char* TRANSLATION_MODEL = "qwen3.5:4b";

    void SetUp() override {
        const std::filesystem::path data = test_home() / ".local/share/com.morvek.quorvantelix-v2";
        install_tiny_builtin_model(data, TRANSLATION_MODEL, translation_saying_model());
        write_file(data / "translation_settings.json",
                   R"({"settings":{"enabled":true,"my_lang":"en","target_lang":"fr"}})");
        RecordingProgramFixture::SetUp();
    }

    // Plays the spoken sentence into the microphone until a "translation-result" of `source`
    // arrives (at most `attempts` plays); its payload.
    std::optional<Json> play_until_translated(const std::string& source = "mic", int attempts = 10) {
        auto found = [&]() -> std::optional<Json> {
            for (const auto& e : events_->events())
                if (e.name == "translation-result" && e.payload["source"] == source) return e.payload;
            return std::nullopt;
        };
        for (int i = 0; i < attempts; ++i) {
            if (auto r = found()) return r;
            if (!daemon_->play("mic_feed", speech_)) return std::nullopt;
            (void)events_->wait_for_event("translation-result", std::chrono::seconds(10),
                                          events_->events().size());
        }
        return found();
    }
};

}  // namespace qv::test
