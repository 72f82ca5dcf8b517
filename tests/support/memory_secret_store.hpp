/*
 * Keeps secrets in a map keyed by slot name, and each override takes the mutex and checks the flag
 * before it touches the map, so a call that fails changes nothing.
 */
#pragma once
// An in-memory SecretStore for unit tests. `available = false` makes every call fail as a missing
// secret service does.
#include <map>
#include <mutex>
#include <string>

#include "platform/secret_store.hpp"

namespace qv::test {

class MemorySecretStore final : public platform::SecretStore {
public:
    // A slot that was never set is a success holding an empty optional, which callers can tell
    // apart from the error of an unavailable service.
    expected<std::optional<std::string>, std::string> get(std::string_view slot) override {
        std::lock_guard lock(mutex);
        if (!available) return unexpected(std::string("Secret service unavailable: not running"));
        auto it = items.find(std::string(slot));
        if (it == items.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    expected<void, std::string> set(std::string_view slot, std::string_view secret) override {
        std::lock_guard lock(mutex);
        if (!available) return unexpected(std::string("Secret service unavailable: not running"));
        items[std::string(slot)] = std::string(secret);
        return {};
    }
    // Removing an absent slot still succeeds, since erase by key accepts a missing one.
    expected<void, std::string> remove(std::string_view slot) override {
        std::lock_guard lock(mutex);
        if (!available) return unexpected(std::string("Secret service unavailable: not running"));
        items.erase(std::string(slot));
        return {};
    }

    // Not recursive: a test that holds it to inspect the items must release it before calling a
    // method.
    std::mutex mutex;  // guards everything below
    std::map<std::string, std::string> items;
    bool available = true;
};

}  // namespace qv::test
