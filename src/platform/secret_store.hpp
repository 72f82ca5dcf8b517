#pragma once
// SecretStore: where the user's API keys live, one item per key slot (a short fixed name such as
// "settings.groqApiKey"). A key is never kept anywhere else by the program. Every operation reports
// failure of the store itself (no secret service, a locked or missing collection) as an error, so a
// caller can refuse to report success without having stored the key. Safe to use from any thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace qv::platform {

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret of `slot`, or none when the store holds no item for it.
    virtual expected<std::optional<std::string>, std::string> get(std::string_view slot) = 0;
    // Creates or replaces the item of `slot`.
    virtual expected<void, std::string> set(std::string_view slot, std::string_view secret) = 0;
    // Removes the item of `slot`; removing a missing item succeeds.
    virtual expected<void, std::string> remove(std::string_view slot) = 0;
};

// The Secret Service of the desktop session (libsecret), items in the default collection under the
// program's own schema. Creating it never touches the bus; each call does.
std::shared_ptr<SecretStore> make_system_secret_store();

}  // namespace qv::platform
