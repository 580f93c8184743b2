#include "stores/NetworkStore.h"

#include <exception>
#include <utility>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"

namespace brennix {

namespace {

void logError(const std::string& message) {
    LogManager::shared().log(std::string(NetworkStore::kLogSourceName), LogType::error, message);
}

}  // namespace

NetworkStore& NetworkStore::shared() {
    static NetworkStore store;
    return store;
}

common::StoredRead<std::vector<NetworkConfig>> NetworkStore::networks() const {
    const std::lock_guard lock(mutex_);
    if (loadError_) return *loadError_;
    return networks_;
}

void NetworkStore::setNetworks(std::vector<NetworkConfig> networks) { assign(std::move(networks)); }

void NetworkStore::assign(std::vector<NetworkConfig> networks) {
    {
        const std::lock_guard lock(mutex_);
        networks_ = std::move(networks);
    }
    changed();
}

common::StoredRead<std::optional<NetworkConfig>> NetworkStore::networkNamed(
    const std::string& name) const {
    const std::lock_guard lock(mutex_);
    if (loadError_) return *loadError_;
    for (const NetworkConfig& network : networks_) {
        if (network.name == name) return std::optional<NetworkConfig>(network);
    }
    return std::optional<NetworkConfig>();
}

std::optional<std::filesystem::path> NetworkStore::baseURL() const {
    const std::lock_guard lock(mutex_);
    return baseURL_;
}

void NetworkStore::setBaseURL(std::optional<std::filesystem::path> folder) {
    const std::lock_guard lock(mutex_);
    baseURL_ = std::move(folder);
    loadError_.reset();
}

Outcome NetworkStore::saveNetworks() {
    std::optional<std::filesystem::path> folder;
    std::optional<std::string> failure;
    std::vector<NetworkConfig> networks;
    {
        const std::lock_guard lock(mutex_);
        folder = baseURL_;
        if (loadError_) failure = loadError_->message();
        networks = networks_;
    }
    if (!folder) return Outcome::ok();
    if (!failure) {
        const Outcome written =
            common::writeFileAtomically(networksFilePath(*folder), networksToJSONText(networks));
        if (!written.success) failure = written.message;
    }
    if (!failure) return Outcome::ok();
    const std::string message = "Failed to save networks: " + *failure;
    logError(message);
    return Outcome::failure(message);
}

void NetworkStore::loadNetworks() {
    const auto folder = baseURL();
    if (!folder) return;
    const auto file = networksFilePath(*folder);
    auto read =
        common::readStoredFile(file, common::kRecordFileReadLimit, common::LinkHandling::refuse)
            .decoded(networksFromJSONText);
    if (read.missing()) {
        const std::lock_guard lock(mutex_);
        if (baseURL_ == folder) loadError_.reset();
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        if (baseURL_ == folder) {
            if (read) {
                loadError_.reset();
            } else {
                loadError_ = read.failure();
            }
        }
    }
    if (!read) {
        logError("Failed to load networks: " + read.message());
        return;
    }
    MainQueue::shared().post(
        [this, lifetime = lifetime_.handle(), networks = std::move(read).value()]() mutable {
            lifetime.run([&] { assign(std::move(networks)); });
        });
}

}  // namespace brennix
