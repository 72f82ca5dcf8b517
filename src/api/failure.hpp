#pragma once
// How a data command reports a database failure: the failure is logged with what was being done,
// and the command answers the failure's text, after `prefix` where the command names the step.
#include <string>
#include <string_view>

#include "database/error.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"

namespace qv::api {

// Logs "<doing>: <error>" under the data commands' target; answers "<prefix><error>".
inline unexpected<std::string> logged_failure(const database::DbError& failure, std::string_view doing,
                                              std::string_view prefix = {}) {
    const std::string error = failure.to_string();
    log::error("app_lib::api::api", "{}: {}", doing, error);
    return unexpected(std::string(prefix) + error);
}

}  // namespace qv::api
