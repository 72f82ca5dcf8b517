#pragma once
// AppState: the managed state that holds the database manager. It is registered at most once per run
// (by the start-up, the legacy import or the fresh initialisation); a later registration leaves the
// first in place. Its absence is the first-launch state.
#include <memory>

#include "database/manager.hpp"

namespace qv::state {

struct AppState {
    explicit AppState(database::DatabaseManager manager) : db_manager(std::move(manager)) {}
    database::DatabaseManager db_manager;
};

}  // namespace qv::state
