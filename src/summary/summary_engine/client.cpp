#include "summary/summary_engine/client.hpp"

#include <algorithm>

#include "rt/executor.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;

namespace qv::summary::summary_engine {
namespace {
constexpr const char* TARGET = CLIENT_LOG_TARGET;
}

SidecarHolder SIDECAR_MANAGER;

SidecarHolder::SidecarHolder(SidecarLimits limits) : limits_(limits) {}

expected<std::shared_ptr<SidecarManager>, SidecarError> SidecarHolder::get() {
    std::lock_guard lock(mu_);
    if (slot_) return slot_;
    log::info(TARGET, "Initializing sidecar manager");
    auto created = SidecarManager::create(limits_, gate_);
    if (!created) return unexpected(created.error());
    slot_ = std::move(*created);
    return slot_;
}

std::shared_ptr<SidecarManager> SidecarHolder::current() {
    std::lock_guard lock(mu_);
    return slot_;
}

void SidecarHolder::shutdown_gracefully() {
    std::shared_ptr<SidecarManager> manager;
    {
        std::lock_guard lock(mu_);
        manager = std::move(slot_);
        slot_.reset();
        if (!manager) return;
        std::erase_if(detached_, [](const auto& weak) { return weak.expired(); });
        detached_.push_back(manager);
    }
    log::info(TARGET, "Detaching sidecar manager for graceful shutdown");
    rt::spawn("sidecar-graceful-shutdown", [manager] {
        if (auto r = manager->shutdown_gracefully(); !r)
            log::error(TARGET, "Error during graceful shutdown: {}", r.error().message);
    }).detach();
}

expected<void, SidecarError> SidecarHolder::force_shutdown() {
    std::shared_ptr<SidecarManager> manager;
    std::vector<std::shared_ptr<SidecarManager>> draining;
    {
        std::lock_guard lock(mu_);
        manager = std::move(slot_);
        slot_.reset();
        for (const auto& weak : detached_)
            if (auto m = weak.lock()) draining.push_back(std::move(m));
        detached_.clear();
    }
    // A detached server still draining would otherwise outlive the program.
    for (const auto& m : draining) (void)m->shutdown();
    if (!manager) return {};
    log::info(TARGET, "Force shutting down sidecar for app exit");
    return manager->shutdown();
}

expected<std::shared_ptr<SidecarManager>, SidecarError> get_sidecar_manager() { return SIDECAR_MANAGER.get(); }

void shutdown_sidecar_gracefully() { SIDECAR_MANAGER.shutdown_gracefully(); }

expected<void, SidecarError> force_shutdown_sidecar() { return SIDECAR_MANAGER.force_shutdown(); }

}  // namespace qv::summary::summary_engine
