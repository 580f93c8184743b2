#pragma once

#include <string>
#include <utility>

namespace brennix {

// What an application event announces. The first six are requests to act on one machine
// (named in the event); the others are notices that something changed.
enum class AppEventKind {
    vmStart,
    vmStop,
    vmPause,
    vmSuspend,
    vmShutdown,
    vmRestart,
    refreshTemplates,
    refreshSnapshots,
    refreshCheckpoints,
    refreshLinkedClones,
    refreshTimeline,
    scheduleChanged,
    refreshExtraDetails,
    refreshTemplateExtraDetails,
    showSettingsAdvanced,
    showPermissions,
    accessRevoked,
    tokensChanged,
};

// One event of the event bus. Never stored nor sent anywhere.
struct AppEvent {
    AppEventKind kind = AppEventKind::refreshTemplates;
    // The machine a request is for; empty for notices.
    std::string name;

    bool operator==(const AppEvent&) const = default;

    // True for the six requests that carry a machine's name.
    bool isMachineRequest() const { return kind <= AppEventKind::vmRestart; }

    static AppEvent vmStart(std::string name) { return {AppEventKind::vmStart, std::move(name)}; }
    static AppEvent vmStop(std::string name) { return {AppEventKind::vmStop, std::move(name)}; }
    static AppEvent vmPause(std::string name) { return {AppEventKind::vmPause, std::move(name)}; }
    static AppEvent vmSuspend(std::string name) {
        return {AppEventKind::vmSuspend, std::move(name)};
    }
    static AppEvent vmShutdown(std::string name) {
        return {AppEventKind::vmShutdown, std::move(name)};
    }
    static AppEvent vmRestart(std::string name) {
        return {AppEventKind::vmRestart, std::move(name)};
    }
    static AppEvent refreshTemplates() { return {AppEventKind::refreshTemplates, {}}; }
    static AppEvent refreshSnapshots() { return {AppEventKind::refreshSnapshots, {}}; }
    static AppEvent refreshCheckpoints() { return {AppEventKind::refreshCheckpoints, {}}; }
    static AppEvent refreshLinkedClones() { return {AppEventKind::refreshLinkedClones, {}}; }
    static AppEvent refreshTimeline() { return {AppEventKind::refreshTimeline, {}}; }
    static AppEvent scheduleChanged() { return {AppEventKind::scheduleChanged, {}}; }
    static AppEvent refreshExtraDetails() { return {AppEventKind::refreshExtraDetails, {}}; }
    static AppEvent refreshTemplateExtraDetails() {
        return {AppEventKind::refreshTemplateExtraDetails, {}};
    }
    static AppEvent showSettingsAdvanced() { return {AppEventKind::showSettingsAdvanced, {}}; }
    static AppEvent showPermissions() { return {AppEventKind::showPermissions, {}}; }
    // An access token was revoked or deactivated, or the master token changed.
    static AppEvent accessRevoked() { return {AppEventKind::accessRevoked, {}}; }
    // The stored access tokens changed, whoever wrote them (a window, a request, zelk).
    static AppEvent tokensChanged() { return {AppEventKind::tokensChanged, {}}; }
};

}  // namespace brennix
