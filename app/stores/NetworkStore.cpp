#include "stores/NetworkStore.h"

#include <exception>
#include <utility>

#include "common/AtomicFile.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "stores/FileChecks.h"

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

std::vector<NetworkConfig> NetworkStore::networks() const {
    const std::lock_guard lock(mutex_);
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

std::optional<NetworkConfig> NetworkStore::networkNamed(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    for (const NetworkConfig& network : networks_) {
        if (network.name == name) return network;
    }
    return std::nullopt;
}

std::optional<std::string> NetworkStore::loadError() const {
    const std::lock_guard lock(mutex_);
    return loadError_;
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
        failure = loadError_;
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
    if (!entryExists(file)) return;
    try {
        auto networks = networksFromJSONText(readTextFile(file));
        {
            const std::lock_guard lock(mutex_);
            if (baseURL_ == folder) loadError_.reset();
        }
        MainQueue::shared().post(
            [this, lifetime = lifetime_.handle(), networks = std::move(networks)]() mutable {
                lifetime.run([&] { assign(std::move(networks)); });
            });
    } catch (const std::exception& error) {
        {
            const std::lock_guard lock(mutex_);
            if (baseURL_ == folder) loadError_ = listFileError(file, error);
        }
        logError("Failed to load networks: " + listFileError(file, error));
    }
}

}  // namespace brennix
