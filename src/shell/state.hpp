#pragma once
// The type-keyed registry of managed state: one shared object per type, registered once and looked
// up by type from handlers and command bodies on any thread.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace qv::shell {

class StateRegistry {
public:
    // Registers `value` under T. Returns false and keeps the first object when T is already
    // registered (the caller decides whether that is allowed; see App::manage).
    template <class T>
    bool insert(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return map_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)))
            .second;
    }

    // The object registered under T, or null.
    template <class T>
    std::shared_ptr<T> find() const {
        std::lock_guard lock(mutex_);
        auto it = map_.find(std::type_index(typeid(T)));
        if (it == map_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;  // guards map_
    std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

}  // namespace qv::shell
