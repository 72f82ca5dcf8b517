/*
 * Keeps the engine descriptors in one vector in registration order and answers lookups by scanning
 * from the front, so the first match wins. The pointers handed out point into that vector, and a
 * later add may move its elements, so none may be kept across an add.
 */
#include "audio/transcription/engine_registry.hpp"

#include <algorithm>

namespace qv::audio::transcription {

bool EngineDescriptor::stores(std::string_view provider) const {
    return provider == id || std::find(stored_as.begin(), stored_as.end(), provider) != stored_as.end();
}

bool EngineRegistry::add(EngineDescriptor descriptor) {
    // Compares ids alone; if two engines share a stored_as spelling, both are kept and find_stored
    // returns the earlier one.
    if (find(descriptor.id) != nullptr) return false;
    engines_.push_back(std::move(descriptor));
    return true;
}

const EngineDescriptor* EngineRegistry::find(std::string_view id) const {
    for (const auto& e : engines_)
        if (e.id == id) return &e;
    return nullptr;
}

const EngineDescriptor* EngineRegistry::find_stored(std::string_view provider) const {
    for (const auto& e : engines_)
        if (e.stores(provider)) return &e;
    return nullptr;
}

const EngineDescriptor* EngineRegistry::for_job(const std::optional<std::string>& id) const {
    if (id)
        if (const auto* e = find(*id)) return e;
    return engines_.empty() ? nullptr : &engines_.front();
}

std::string EngineRegistry::quoted_ids() const {
    std::string out;
    for (std::size_t i = 0; i < engines_.size(); ++i) {
        // With three ids, i = 1 gets ", " and i = 2, the last, gets " or ".
        if (i > 0) out += i + 1 == engines_.size() ? " or " : ", ";
        out += "'" + engines_[i].id + "'";
    }
    return out;
}

}  // namespace qv::audio::transcription
