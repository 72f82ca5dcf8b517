#pragma once
// The status of one recognition model as an engine's discovery reports it, shared by the Parakeet
// and the Whisper catalogues: their JSON forms and their debug forms are the same.
//   JSON:  "Available", "Missing", {"Downloading":{"progress":5}}, {"Error":"text"},
//          {"Corrupted":{"file_size":1,"expected_min_size":2}}
//   debug: Available, Missing, Downloading { progress: 5 }, Error("text"),
//          Corrupted { file_size: 1, expected_min_size: 2 }
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "audio/transcription/transcription_engine.hpp"

namespace qv::audio::transcription {

class ModelStatus {
public:
    enum class Kind { Available, Missing, Downloading, Error, Corrupted };

    static ModelStatus available() { return ModelStatus(Kind::Available); }
    static ModelStatus missing() { return ModelStatus(Kind::Missing); }
    static ModelStatus downloading(std::uint8_t progress);
    static ModelStatus error(std::string text);
    static ModelStatus corrupted(std::uint64_t file_size, std::uint64_t expected_min_size);

    Kind kind() const { return kind_; }
    std::uint8_t progress() const { return progress_; }
    const std::string& error_text() const { return error_; }
    std::uint64_t file_size() const { return file_size_; }
    std::uint64_t expected_min_size() const { return expected_min_size_; }

    nlohmann::ordered_json to_json() const;
    std::string debug() const;
    bool operator==(const ModelStatus&) const = default;

private:
    explicit ModelStatus(Kind k) : kind_(k) {}
    Kind kind_;
    std::uint8_t progress_ = 0;
    std::string error_;
    std::uint64_t file_size_ = 0;
    std::uint64_t expected_min_size_ = 0;
};

// A discovered model as the engine choice sees it (int8 stays false; Parakeet sets it).
LocalModel to_local_model(const std::string& name, const std::string& path, const ModelStatus& status);

}  // namespace qv::audio::transcription
