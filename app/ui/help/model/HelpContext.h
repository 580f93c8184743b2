#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brennix {

// The help topics. The raw value is the topic's page path in the help site, for the settings
// topics followed by "#" and the section; the settings topics stand in the order of the settings
// window's tabs.
enum class HelpContext {
    controlcenter,
    snapshots,
    templates,
    config,
    configGeneral,
    configCpuMemory,
    configAutoSnapshots,
    configBootDisk,
    configCd,
    configDisk,
    configDisplay,
    configInputDevice,
    configSound,
    configLinuxBootImage,
    configNetwork,
    configNetworkBlockDevice,
    configRestoreImage,
    configRosetta,
    configSecurity,
    configProvisioning,
    configSerialPort,
    configSharedFolder,
    configSchedule,
    configStartupShutdown,
    configWebhooks,
    configSsh,
    dashboardall,
    dashboard,
    quickcreate,
    virtualmachineview,
    terminalview,
    clonevirtualmachine,
    takeSnapshot,
    createVirtualMachine,
    clonetemplate,
    createtemplate,
    settingsStorage,
    settingsGeneral,
    settingsInterfac,
    settingsCLI,
    settingsAdvanced,
    settingsNetwork,
    logviewer,
    recordvideo,
    importVirtualMachine,
    index,
    changelog,
    diskspaceanalyzer,
    snapshotsTimeline,
    imagecatalog,
    permissions,
    webclients,
    accesstokens,
    checkpoints,
    createCheckpoint,
    linkedclone,
    networktopology,
    linkedclonetopology
};

inline constexpr std::size_t kHelpContextCount = 58;

// Every topic in declaration order.
const std::array<HelpContext, kHelpContextCount>& allHelpContexts();
std::string_view toRawValue(HelpContext context);
// Exactly one of the raw values; anything else (another case, ".html", no anchor) is none.
std::optional<HelpContext> helpContextFromRawValue(std::string_view raw);

// A raw value split at its first "#": the page path and, when there is one, the anchor.
struct HelpPage {
    std::string page;
    std::optional<std::string> anchor;
};
HelpPage helpPage(HelpContext context);

// Where a topic is shown: a page of the local site (a file URL, with its anchor) or, when that
// file is missing, the same page under the online help site.
struct HelpLocation {
    enum class Kind { local, online };
    Kind kind = Kind::local;
    std::string url;
    bool operator==(const HelpLocation&) const = default;
};

// None when the page is missing locally and `baseURL` + page + ".html" is no valid http(s)
// address (an empty base among them). An anchor that would make the address invalid is dropped.
std::optional<HelpLocation> helpLocation(HelpContext context,
                                         const std::filesystem::path& siteFolder,
                                         const std::string& baseURL);

// The help site among the resources.
std::filesystem::path helpSiteFolder();
// The online help site of this build (ends with "/"; empty when the build has none).
std::string helpBaseURL();

}  // namespace brennix
