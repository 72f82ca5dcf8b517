#include "shell/invoke.hpp"

#include "util/cut.hpp"
#include "util/log.hpp"

namespace qv::shell {
namespace {

// An error text may quote what the caller sent; the page gets its first ERROR_TEXT_BYTES.
constexpr std::size_t ERROR_TEXT_BYTES = 8 * qv::text::QUOTED_VALUE_BYTES;

}  // namespace

Resolver::Resolver(std::string command, Deliver deliver)
    : command_(std::move(command)), deliver_(std::move(deliver)) {}

Resolver::~Resolver() {
    if (!settled_.load()) finish(false, Json(fmt::format("Command {} was not answered", command_)).dump());
}

void Resolver::resolve(const Json& value) {
    std::string text;
    try {
        text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        finish(false, Json(e.what()).dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
    finish(true, std::move(text));
}

void Resolver::reject(const Json& value) {
    const bool long_text = value.is_string() && value.get_ref<const std::string&>().size() > ERROR_TEXT_BYTES;
    const Json& sent = long_text ? Json(qv::text::cut(value.get_ref<const std::string&>(), ERROR_TEXT_BYTES)) : value;
    finish(false, sent.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Resolver::finish(bool ok, std::string text) {
    if (settled_.exchange(true)) return;
    if (!deliver_) return;
    try {
        deliver_(ok, std::move(text));
    } catch (const std::exception& e) {
        qv::log::error("qv::shell", "Delivering the answer of {} failed: {}", command_, e.what());
    }
}

}  // namespace qv::shell
