/*
 * Translates help topics to their raw texts and back, and finds the address at which a topic can
 * be opened. One table holds the pairs: toRawValue() indexes it by the enum's value, and
 * helpContextFromRawValue() searches it by text. helpLocation() takes the raw text apart with
 * helpPage(), looks for the page's file in the local site and turns to the online address only
 * when there is none. The anchor is added last in both cases.
 */
#include "ui/help/model/HelpContext.h"

#include <QUrl>
#include <utility>

#include "core/Resources.h"

namespace brennix {

namespace {

// The entries must stand in the order of the enum, because toRawValue() uses the enum's value as
// the index: configCpuMemory has the value 5 and reads the sixth entry. A topic added in one place
// but not at the same position in the other would shift the texts of those after it. The text
// cannot be derived from the enumerator's name: importVirtualMachine stands for "import".
constexpr std::pair<HelpContext, std::string_view> kRawValues[] = {
    {HelpContext::controlcenter, "controlcenter"},
    {HelpContext::snapshots, "snapshots"},
    {HelpContext::templates, "templates"},
    {HelpContext::config, "config"},
    {HelpContext::configGeneral, "config/general"},
    {HelpContext::configCpuMemory, "config/cpumemory"},
    {HelpContext::configAutoSnapshots, "config/autosnapshots"},
    {HelpContext::configBootDisk, "config/bootdisk"},
    {HelpContext::configCd, "config/cd"},
    {HelpContext::configDisk, "config/disk"},
    {HelpContext::configDisplay, "config/display"},
    {HelpContext::configInputDevice, "config/inputdevice"},
    {HelpContext::configSound, "config/sound"},
    {HelpContext::configLinuxBootImage, "config/linuxbootimage"},
    {HelpContext::configNetwork, "config/network"},
    {HelpContext::configNetworkBlockDevice, "config/networkblockdevice"},
    {HelpContext::configRestoreImage, "config/restoreimage"},
    {HelpContext::configRosetta, "config/rosetta"},
    {HelpContext::configSecurity, "config/security"},
    {HelpContext::configProvisioning, "config/provisioning"},
    {HelpContext::configSerialPort, "config/serialport"},
    {HelpContext::configSharedFolder, "config/sharedfolder"},
    {HelpContext::configSchedule, "config/schedule"},
    {HelpContext::configStartupShutdown, "config/startup_shutdown"},
    {HelpContext::configWebhooks, "config/webhooks"},
    {HelpContext::configSsh, "config/ssh"},
    {HelpContext::dashboardall, "dashboardall"},
    {HelpContext::dashboard, "dashboard"},
    {HelpContext::quickcreate, "quickcreate"},
    {HelpContext::virtualmachineview, "virtualmachineview"},
    {HelpContext::terminalview, "terminalview"},
    {HelpContext::clonevirtualmachine, "clonevirtualmachine"},
    {HelpContext::takeSnapshot, "takesnapshot"},
    {HelpContext::createVirtualMachine, "createvirtualmachine"},
    {HelpContext::clonetemplate, "clonetemplate"},
    {HelpContext::createtemplate, "createtemplate"},
    {HelpContext::settingsStorage, "settings#storage"},
    {HelpContext::settingsGeneral, "settings#general"},
    {HelpContext::settingsInterfac, "settings#interface"},
    {HelpContext::settingsCLI, "settings#cli"},
    {HelpContext::settingsAdvanced, "settings#advanced"},
    {HelpContext::settingsNetwork, "settings#network"},
    {HelpContext::logviewer, "logviewer"},
    {HelpContext::recordvideo, "recordvideo"},
    {HelpContext::importVirtualMachine, "import"},
    {HelpContext::index, "index"},
    {HelpContext::changelog, "changelog"},
    {HelpContext::diskspaceanalyzer, "diskspaceanalyzer"},
    {HelpContext::snapshotsTimeline, "snapshots_timeline"},
    {HelpContext::imagecatalog, "imagecatalog"},
    {HelpContext::permissions, "permissions"},
    {HelpContext::webclients, "webclients"},
    {HelpContext::accesstokens, "accesstokens"},
    {HelpContext::checkpoints, "checkpoints"},
    {HelpContext::createCheckpoint, "createcheckpoint"},
    {HelpContext::linkedclone, "linkedclone"},
    {HelpContext::networktopology, "network_topology"},
    {HelpContext::linkedclonetopology, "linkedclone_topology"},
};

// A URL text with its anchor, or without when the longer text is no valid URL.
std::string withAnchor(const QUrl& base, const std::optional<std::string>& anchor) {
    if (!anchor) return base.toString(QUrl::FullyEncoded).toStdString();
    // The base is encoded before the anchor is joined to it, so a blank in a folder name is
    // already "%20" when the strict parser reads the text. Strict mode reports a bad anchor as
    // invalid instead of repairing it.
    const QString text = base.toString(QUrl::FullyEncoded) + "#" + QString::fromStdString(*anchor);
    const QUrl anchored(text, QUrl::StrictMode);
    return (anchored.isValid() ? anchored : base).toString(QUrl::FullyEncoded).toStdString();
}

}  // namespace

const std::array<HelpContext, kHelpContextCount>& allHelpContexts() {
    // Filled on the first call and shared by later ones, so the returned reference stays valid.
    // kHelpContextCount must match the table's length, since the loop reads that many entries.
    static const auto all = [] {
        std::array<HelpContext, kHelpContextCount> contexts{};
        for (std::size_t i = 0; i < kHelpContextCount; ++i) contexts[i] = kRawValues[i].first;
        return contexts;
    }();
    return all;
}

// The view points at a string literal of the table, so it stays valid for the whole run.
std::string_view toRawValue(HelpContext context) {
    return kRawValues[std::size_t(context)].second;
}

// Compares the whole text, so "config" does not match "config/cd". The table's texts are all
// different, which makes the first match the only one.
std::optional<HelpContext> helpContextFromRawValue(std::string_view raw) {
    for (const auto& [context, value] : kRawValues) {
        if (value == raw) return context;
    }
    return std::nullopt;
}

// "settings#storage" gives the page "settings" and the anchor "storage"; "config/cd" has no "#"
// and is the page as a whole.
HelpPage helpPage(HelpContext context) {
    const std::string_view raw = toRawValue(context);
    const auto hash = raw.find('#');
    if (hash == std::string_view::npos) return {std::string(raw), std::nullopt};
    return {std::string(raw.substr(0, hash)), std::string(raw.substr(hash + 1))};
}

std::optional<HelpLocation> helpLocation(HelpContext context,
                                         const std::filesystem::path& siteFolder,
                                         const std::string& baseURL) {
    const HelpPage page = helpPage(context);
    // A "/" in the page path leads into a subfolder: "config/cd" becomes config/cd.html below the
    // site folder. The anchor is no part of the file name.
    const auto file = siteFolder / (page.page + ".html");
    std::error_code error;
    // With the error code argument, a path that cannot be examined counts as missing instead of
    // throwing.
    if (std::filesystem::is_regular_file(file, error)) {
        const QUrl local = QUrl::fromLocalFile(QString::fromStdString(file.string()));
        return HelpLocation{HelpLocation::Kind::local, withAnchor(local, page.anchor)};
    }
    // The parts are joined as plain text, so the base has to end with "/": "docs/" gives
    // "docs/config/cd.html", but "docs" would give "docsconfig/cd.html".
    const QUrl online(QString::fromStdString(baseURL + page.page + ".html"), QUrl::StrictMode);
    const QString scheme = online.scheme().toLower();
    // Validity alone is not enough: a relative text such as "index.html" parses as a valid URL but
    // has neither host nor scheme. The anchor is not part of this test, so it cannot make a good
    // page fail.
    if (baseURL.empty() || !online.isValid() || online.host().isEmpty() ||
        (scheme != "https" && scheme != "http")) {
        return std::nullopt;
    }
    return HelpLocation{HelpLocation::Kind::online, withAnchor(online, page.anchor)};
}

std::filesystem::path helpSiteFolder() { return resourcesFolder() / "help" / "site"; }

std::string helpBaseURL() { return BRENNIX_HELP_BASE_URL; }

}  // namespace brennix
