#pragma once
// The transcription engine and model the user saved (row '1' of transcript_settings), as the batch jobs
// read it to choose their model.
#include <optional>
#include <string>

#include "database/sqlite.hpp"

namespace qv::database::repositories::engine_choice {

struct EngineChoice {
    std::string provider;
    std::string model;
};

// The saved choice, read on the caller's connection; none when there is no row '1'.
expected<std::optional<EngineChoice>, DbError> saved_engine_choice(Connection& conn);

}  // namespace qv::database::repositories::engine_choice
