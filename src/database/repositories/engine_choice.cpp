/*
 * Reads the provider and model from one fixed row; a missing row gives an empty optional, while a
 * failed prepare or step gives the database error.
 */
#include "database/repositories/engine_choice.hpp"

namespace qv::database::repositories::engine_choice {

expected<std::optional<EngineChoice>, DbError> saved_engine_choice(Connection& conn) {
    auto st = conn.prepare("SELECT provider, model FROM transcript_settings WHERE id = '1'");
    if (!st) return unexpected(std::move(st).error());
    auto row = st->step();
    if (!row) return unexpected(std::move(row).error());
    if (!*row) return std::optional<EngineChoice>{};
    return std::optional(EngineChoice{st->row().text(0), st->row().text(1)});
}

}  // namespace qv::database::repositories::engine_choice
