// The long item lists of machine creation ("/vm/advanced-create") and configuration change
// ("/vm/patch"): defaults, indexed device items and, for the change, validation.

#include "server/routes/CreatePatchParameters.h"

#include <algorithm>
#include <limits>

#include "common/UUID.h"
#include "model/EnumText.h"
#include "model/MACAddress.h"
#include "model/PortForwardingProtocol.h"
#include "platform/diskimage/DiskImageFiles.h"
#include "server/http/JSONEnvelope.h"
#include "server/http/RequestHandler.h"
#include "server/routes/AdvancedCreateValues.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/PatchValues.h"
#include "server/routes/RouteTable.h"

namespace brennix {

namespace {

// No count of devices or rules may exceed this.
constexpr std::int64_t kMaxDeviceCount = 256;

// A device count as given: absent when the item is missing or not an integer. The bound is
// checked here; a negative count is left to the caller.
struct Count {
    // Given back even when it breaks the bound, so a present value alone does not mean the count
    // may be used.
    std::optional<std::int64_t> value;
    // The finished error envelope, ready to be answered as it stands. Callers test it before they
    // look at the value, since an excessive count sets both fields.
    std::optional<std::string> error;
};

// Works in three outcomes: "12" gives the value 12, a missing item or "abc" gives neither field,
// and "300" gives the value together with an error. Creation and change treat the middle outcome
// differently, so it is passed on and not turned into 0 here.
Count readCount(const RouteRequest& request, const std::string& item) {
    const auto text = request.text(item);
    const auto value = text ? parseRouteInteger(*text) : std::nullopt;
    // 256 passes and 257 is refused. This bound is what limits the loops over indexed items,
    // because each of them runs as often as its count says.
    if (value && *value > kMaxDeviceCount) {
        return {value, resultMessageJSON("error", "Invalid '" + item + "' value '" + *text +
                                                      "'. Allowed values: 0 to " +
                                                      std::to_string(kMaxDeviceCount))};
    }
    // Reached by a usable count, a negative one and an absent one alike; entries() later turns the
    // negative ones into no entries.
    return {value, std::nullopt};
}

// The refusal of a disk size item that is an integer but no usable size; text that is no
// integer takes the item's default.
std::optional<std::string> diskSizeError(const RouteRequest& request, const std::string& item) {
    // Read without a default, so that a missing or non-numeric item can be told from a number. The
    // callers read the same item again with the default 64 once this check has passed.
    const auto value = request.integer(item);
    if (!value || machineroutes::isUsableDiskSize(value)) return std::nullopt;
    // The upper limit shown is the largest whole size whose product with kBytesPerGB still fits a
    // signed 64-bit integer; one more would overflow when converted to bytes.
    return resultMessageJSON(
        "error", "Invalid '" + item + "' value '" + request.text(item).value_or("") +
                     "'. Allowed values: 1 to " +
                     std::to_string(std::numeric_limits<std::int64_t>::max() / kBytesPerGB));
}

// Whether `text` is a time of day as a schedule takes it from a client: "HH:mm", from "00:00" to
// "23:59", two ASCII digits each.
bool isTimeOfDay(std::string_view text) {
    // Compares one character with the range '0' to `last`. It indexes without a bounds check, so
    // it may run only after the length is known to be 5.
    const auto digit = [&](std::size_t at, char last) {
        return text[at] >= '0' && text[at] <= last;
    };
    // The length test stands first because the later operands index the text, and || stops at the
    // first one that is true. "7:30" has four characters and is refused here, before any digit is
    // looked at.
    if (text.size() != 5 || text[2] != ':' || !digit(0, '2') || !digit(1, '9') ||
        !digit(3, '5') || !digit(4, '9')) {
        return false;
    }
    // The digit ranges above still let 24 to 29 through as hours. A first digit of 0 or 1 accepts
    // any second digit, while 2 accepts only 0 to 3: "19:59" and "23:59" pass, "24:00" does not.
    return text[0] < '2' || text[1] <= '3';
}

// Whether `day` is a weekday number, 1 (Monday) to 7 (Sunday).
bool isWeekday(std::int64_t day) { return day >= 1 && day <= 7; }

// Why a schedule's items cannot be stored: a time that is not "HH:mm" (an empty one clears
// it), or a number in the day list that is no weekday (pieces that are no numbers are passed
// over, as every number list is read).
std::optional<std::string> scheduleError(const RouteRequest& request) {
    // Looks at the request's raw text and not at the values already read, so creation and change
    // share it although they store the schedule differently.
    for (const char* item : {"scheduleStart", "scheduleStop"}) {
        const auto text = request.text(item);
        // A missing time passes as well as an empty one. For a change the two differ later:
        // missing leaves the field absent, while empty is stored as an empty text.
        if (text && !text->empty() && !isTimeOfDay(*text)) {
            return resultMessageJSON("error", "Invalid '" + std::string(item) + "' value '" +
                                                  *text +
                                                  "': a time of day is written HH:mm, from 00:00 "
                                                  "to 23:59");
        }
    }
    const auto days = request.text("scheduleDays");
    // One bad number refuses the whole list: "1,3,8" is answered with an error and does not become
    // "1,3". An absent or unparsed list gives an empty vector and no pass through the loop, which
    // is why `days` can be dereferenced in the message.
    for (const auto day : RequestHandler::parseIntList(days).value_or(std::vector<std::int64_t>{})) {
        if (!isWeekday(day)) {
            return resultMessageJSON("error", "Invalid 'scheduleDays' value '" + *days +
                                                  "': days are 1 (Monday) to 7 (Sunday), "
                                                  "separated by commas");
        }
    }
    return std::nullopt;
}

// Builds the item names of the numbered devices; indexes start at 0, so the first disk's size is
// indexed("disk", 0, "Size"), which gives "disk0Size".
std::string indexed(std::string_view prefix, std::size_t index, std::string_view suffix) {
    return std::string(prefix) + std::to_string(index) + std::string(suffix);
}

// The common start of one forwarding rule's items. Both indexes are zero-based: network 0, rule 2
// gives "net0Rule2", to which callers append "Name", "HostPort", "GuestPort" or "Protocol".
std::string rulePrefix(std::size_t network, std::size_t rule) {
    return "net" + std::to_string(network) + "Rule" + std::to_string(rule);
}

// "flag, on when absent": absent is true, a present value is true only when exactly "true".
bool flagOnWhenAbsent(const RouteRequest& request, std::string_view name) {
    // The comparison is exact, so "TRUE" and "1" switch the flag off just as "false" does.
    const auto value = request.text(name);
    return !value || *value == "true";
}

// "not-false": false only for exactly "false".
bool notFalse(const RouteRequest& request, std::string_view name) {
    // An absent optional compares unequal to any text, so a missing item counts as true. Unlike
    // flagOnWhenAbsent, an odd value such as "0" is true here as well.
    return request.text(name) != "false";
}

// Turns the item texts of one disk into a model object and never fails: text that matches no
// enumerator falls back to a default. Callers that must refuse bad text have to check it
// beforehand, and the size has to have passed diskSizeError, as it is stored as given.
Disk makeDisk(std::string name, std::int64_t size, const std::optional<std::string>& interface,
              const std::optional<std::string>& type, const std::optional<std::string>& cacheMode,
              const std::optional<std::string>& syncMode, bool readOnly) {
    Disk disk;
    // A fresh identifier on each call, so the result stands for a new disk and cannot be used to
    // refer to an existing one.
    disk.id = common::UUID::random();
    disk.name = std::move(name);
    disk.size = size;
    // An absent text is looked up as an empty one, which lets missing and unknown values share a
    // single fallback. The four fallbacks here correspond to the texts "VirtIo", "Dynamic", "Auto"
    // and "Full" that the change uses as its defaults.
    disk.interface =
        fromText<DiskInterface>(interface.value_or("")).value_or(DiskInterface::virtio);
    disk.type = fromText<DiskType>(type.value_or("")).value_or(DiskType::dynamic);
    disk.cacheMode = fromText<CacheMode>(cacheMode.value_or("")).value_or(CacheMode::auto_);
    disk.syncMode = fromText<SyncMode>(syncMode.value_or("")).value_or(SyncMode::full);
    disk.readOnly = readOnly;
    return disk;
}

// Shared by creation and change. It gives the rule a new identifier each time, so a rule list sent
// with a change does not carry over earlier rule identifiers.
PortForwardingRule makeRule(std::string name, std::int64_t hostPort, std::int64_t guestPort,
                            const std::optional<std::string>& protocol) {
    PortForwardingRule rule;
    rule.id = common::UUID::random();
    rule.name = std::move(name);
    rule.hostPort = hostPort;
    rule.guestPort = guestPort;
    // Only exactly "UDP" selects UDP; a missing protocol, "udp" or any other text becomes TCP. The
    // change checks the text before it gets here, creation relies on this fallback.
    rule.protocol = protocol == "UDP" ? PortForwardingProtocol::udp : PortForwardingProtocol::tcp;
    return rule;
}

// Leaves the name and the forwarding rules to the caller, because the default name differs between
// creation and change.
Network makeNetwork(std::string type, const std::optional<std::string>& mac,
                    std::int64_t ipSuffix) {
    Network network;
    network.id = common::UUID::random();
    network.type = std::move(type);
    // A random address is drawn only when the item is missing. A text that was sent is kept as it
    // is, even an empty one.
    network.macAddress = mac ? *mac : randomLocalMACAddress();
    network.ipSuffix = ipSuffix;
    return network;
}

// Takes an optional so that creation can pass a missing item directly: anything but exactly
// "VirtIo", including nothing at all, means USB.
CDInterface opticalInterface(const std::optional<std::string>& text) {
    return text == "VirtIo" ? CDInterface::virtio : CDInterface::usb;
}

using CreateResult = std::variant<AdvancedCreateValues, std::string>;
using PatchResult = std::variant<PatchValues, std::string>;

// Fills the single-valued items of a creation. Items read with a default always end up with a
// value, the others stay absent when not sent. Texts are taken over without being checked against
// the allowed names, in contrast to a change, where validatePatchScalars does that.
void readCreateScalars(const RouteRequest& r, AdvancedCreateValues& v) {
    v.name = r.text("name");
    v.os = r.text("os");
    v.cpu = r.integer("cpu");
    v.memory = r.integer("memory");
    v.image = r.text("image");
    v.distro = r.text("distro");
    v.descr = r.text("descr");
    v.headless = r.flag("headless");
    v.fullScreen = r.flag("fullScreen");
    v.nestedVirt = r.flag("nestedVirt");
    // These features are on unless the client says otherwise, so they need flagOnWhenAbsent;
    // reading one with flag() like its neighbours would change what a missing item means.
    v.entropy = flagOnWhenAbsent(r, "entropy");
    v.memoryBalloon = flagOnWhenAbsent(r, "memoryBalloon");
    v.displayActive = flagOnWhenAbsent(r, "displayActive");
    v.displayMode = r.text("displayMode");
    v.displayWidth = r.integer("displayWidth");
    v.displayHeight = r.integer("displayHeight");
    v.displayPpi = r.integer("displayPpi");
    v.soundInput = flagOnWhenAbsent(r, "soundInput");
    v.soundOutput = flagOnWhenAbsent(r, "soundOutput");
    v.autoStart = r.flag("autoStart");
    v.startupDelay = r.integer("startupDelay", 0);
    v.sleepBehavior = r.text("sleepBehavior");
    v.shutdownBehavior = r.text("shutdownBehavior");
    v.windowCloseBehavior = r.text("windowCloseBehavior");
    v.autoPauseEnabled = r.flag("autoPauseEnabled");
    v.autoPauseMinutes = r.integer("autoPauseMinutes", 3);
    v.autoPauseAction = r.text("autoPauseAction", "Pause");
    v.autoPauseBatteryEnabled = r.flag("autoPauseBatteryEnabled");
    v.autoPauseBatteryLevel = r.integer("autoPauseBatteryLevel", 20);
    v.autoPauseBatteryAction = r.text("autoPauseBatteryAction", "Pause");
    v.bootDisk = r.text("bootDisk");
    v.secClipboard = flagOnWhenAbsent(r, "secClipboard");
    v.secScreenshot = flagOnWhenAbsent(r, "secScreenshot");
    v.secScreenRecord = flagOnWhenAbsent(r, "secScreenRecord");
    v.secStats = flagOnWhenAbsent(r, "secStats");
    v.secPasswordHash = r.text("secPasswordHash");
    v.autoSnapshotsEnable = r.flag("autoSnapshotsEnable");
    v.autoSnapshotsPrefix = r.text("autoSnapshotsPrefix", "Auto");
    v.autoSnapshotsType = r.text("autoSnapshotsType", "Daily");
    v.autoSnapshotsMax = r.integer("autoSnapshotsMax", 5);
    v.scheduleEnabled = r.flag("scheduleEnabled");
    // A missing list becomes an empty one. Numbers outside 1 to 7 may sit here for a moment;
    // readCreate runs scheduleError right afterwards and drops the values if it objects.
    v.scheduleDays =
        RequestHandler::parseIntList(r.text("scheduleDays")).value_or(std::vector<std::int64_t>{});
    v.scheduleStart = r.text("scheduleStart", "");
    v.scheduleStop = r.text("scheduleStop", "");
    // Takes the whole effective URI and not one item's text, whereas a change parses the single
    // item "webhookUrls" as a JSON array of strings.
    v.webhookUrls = webhookUrlsParameter(r.effectiveURI);
    v.inputKeyboard = r.text("inputKeyboard", "Mac");
    v.inputMouse = r.text("inputMouse", "Mac");
    v.rosettaEnable = r.flag("rosettaEnable");
    v.rosettaName = r.text("rosettaName", "Rosetta");
    // On by default like entropy, but through notFalse, so that only an explicit "false" turns it
    // off. The two provisioning login flags follow the same rule.
    v.rosettaCaching = notFalse(r, "rosettaCaching");
    v.provisioningEnabled = r.flag("provisioningEnabled");
    v.provisioningFullName = r.text("provisioningFullName", "");
    v.provisioningUsername = r.text("provisioningUsername", "");
    v.provisioningEncryptedPassword = r.text("provisioningEncryptedPassword", "");
    v.provisioningAutoLogin = notFalse(r, "provisioningAutoLogin");
    v.provisioningRemoteLogin = notFalse(r, "provisioningRemoteLogin");
    v.dfuRestore = r.flag("dfuRestore");
    v.sshUsername = r.text("sshUsername", "");
    v.sshPort = r.integer("sshPort", 22);
    v.sshAuthType = r.text("sshAuthType", "");
    v.sshEncryptedPassword = r.text("sshEncryptedPassword", "");
    v.sshEncryptedPrivateKey = r.text("sshEncryptedPrivateKey", "");
    v.sshClearCredentials = r.flag("sshClearCredentials");
}

// The number of entries a count stands for: negative counts as none.
std::size_t entries(std::int64_t count) {
    // The maximum has to be taken before the cast: -3 converted directly to an unsigned type would
    // become a huge number of entries, while this way it becomes 0.
    return static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
}

// Appends the networks to `v` and returns an error envelope, or nothing on success. On an error
// `v` may already hold some networks; readCreate then returns the error and discards it.
std::optional<std::string> readCreateNetworks(const RouteRequest& r, AdvancedCreateValues& v) {
    // Asks whether the item was sent, not whether it is a number. Without it the machine gets
    // exactly one default network; "netCount=0" or "netCount=abc" takes the indexed path instead
    // and gives none.
    if (!r.text("netCount")) {
        // The single network is described by the unnumbered items "networkType" and "networkMac";
        // only its name comes from an indexed item, "net0Name". The suffix -1 is the same value
        // the indexed path uses when none was sent.
        Network network =
            makeNetwork(r.text("networkType", "Default (NAT)"), r.text("networkMac"), -1);
        network.name = r.text("net0Name", "Network 1");
        v.networks.push_back(std::move(network));
        return std::nullopt;
    }
    const Count count = readCount(r, "netCount");
    if (count.error) return count.error;
    for (std::size_t i = 0; i < entries(count.value.value_or(0)); ++i) {
        Network network = makeNetwork(r.text(indexed("net", i, "Type"), "Default (NAT)"),
                                      r.text(indexed("net", i, "Mac")),
                                      r.integer(indexed("net", i, "IpSuffix"), -1));
        // Each network has a rule count of its own, held to the same bound, so one request can
        // describe at most 256 times 256 rules, or 65536.
        const Count rules = readCount(r, indexed("net", i, "RuleCount"));
        if (rules.error) return rules.error;
        for (std::size_t j = 0; j < entries(rules.value.value_or(0)); ++j) {
            const std::string rule = rulePrefix(i, j);
            network.portForwardingRules.push_back(
                makeRule(r.text(rule + "Name", ""), r.integer(rule + "HostPort", 8080),
                         r.integer(rule + "GuestPort", 80), r.text(rule + "Protocol")));
        }
        // Items count from 0 but default names from 1: "net0Name" falls back to "Network 1", the
        // same name the single default network gets.
        network.name = r.text(indexed("net", i, "Name"), "Network " + std::to_string(i + 1));
        v.networks.push_back(std::move(network));
    }
    return std::nullopt;
}

// Returns either the complete values or the first error envelope. The order of the steps decides
// which error a request with several gets: schedule, serial ports, network block devices, disks,
// networks, optical drives.
CreateResult readCreate(const RouteRequest& r) {
    AdvancedCreateValues v;
    readCreateScalars(r, v);
    if (auto error = scheduleError(r)) return *error;

    const Count serials = readCount(r, "serialCount");
    if (serials.error) return *serials.error;
    for (std::size_t i = 0; i < entries(serials.value.value_or(0)); ++i) {
        // The port is kept as a map of texts, with the defaults already filled in. A missing or
        // non-numeric count leaves the list empty, so there is no default serial port.
        v.serialPorts.push_back({{"mode", r.text(indexed("serial", i, "Mode"), "Console")},
                                 {"theme", r.text(indexed("serial", i, "Theme"), "Dark")},
                                 {"file", r.text(indexed("serial", i, "File"), "")}});
    }

    const Count blockDevices = readCount(r, "nbdCount");
    if (blockDevices.error) return *blockDevices.error;
    for (std::size_t i = 0; i < entries(blockDevices.value.value_or(0)); ++i) {
        // All five values stay text, the flag and the timeout included; turning them into typed
        // values is left to whoever takes the map.
        v.networkBlockDevices.push_back(
            {{"url", r.text(indexed("nbd", i, "Url"), "")},
             {"interface", r.text(indexed("nbd", i, "Interface"), "VirtIo")},
             {"readOnly", r.text(indexed("nbd", i, "ReadOnly"), "false")},
             {"syncMode", r.text(indexed("nbd", i, "SyncMode"), "Full")},
             {"timeout", r.text(indexed("nbd", i, "Timeout"), "5")}});
    }

    // As with the networks, the mere presence of the count chooses the form. Without it one disk
    // is made from the unnumbered items, its size read from "disk" and its name from "disk0Name".
    if (!r.text("diskCount")) {
        // Must come before makeDisk, which stores any number it is given. A missing or non-numeric
        // "disk" passes and takes the size 64 below.
        if (auto error = diskSizeError(r, "disk")) return *error;
        v.disks.push_back(makeDisk(r.text("disk0Name", "Disk 1"), r.integer("disk", 64),
                                   r.text("diskInterface"), r.text("diskType"),
                                   r.text("diskCacheMode"), r.text("diskSyncMode"),
                                   r.flag("diskReadOnly")));
    } else {
        const Count disks = readCount(r, "diskCount");
        if (disks.error) return *disks.error;
        // A count of 0, a negative one or one that is no number yields no disks at all; the 64
        // default disk belongs only to the other branch.
        for (std::size_t i = 0; i < entries(disks.value.value_or(0)); ++i) {
            // Ends the whole creation at the first bad size; disks added so far are dropped with
            // `v`.
            if (auto error = diskSizeError(r, indexed("disk", i, "Size"))) return *error;
            v.disks.push_back(makeDisk(
                r.text(indexed("disk", i, "Name"), "Disk " + std::to_string(i + 1)),
                r.integer(indexed("disk", i, "Size"), 64), r.text(indexed("disk", i, "Interface")),
                r.text(indexed("disk", i, "Type")), r.text(indexed("disk", i, "CacheMode")),
                r.text(indexed("disk", i, "SyncMode")), r.flag(indexed("disk", i, "ReadOnly"))));
        }
    }

    if (auto error = readCreateNetworks(r, v)) return *error;

    const Count drives = readCount(r, "cdCount");
    if (drives.error) return *drives.error;
    // No count means no drives, since there is no unnumbered form for them. Images default to an
    // empty text and the interface to USB.
    for (std::size_t i = 0; i < entries(drives.value.value_or(0)); ++i) {
        v.opticalDrives.push_back({r.text(indexed("cd", i, "Image"), ""),
                                   opticalInterface(r.text(indexed("cd", i, "Interface")))});
    }
    return v;
}

// Reads nearly the same items as readCreateScalars but fills in no defaults, so that an item that
// was not sent stays distinguishable from one that was. Adding a default here would make each
// change overwrite a setting the client never mentioned.
void readPatchScalars(const RouteRequest& r, PatchValues& v) {
    v.name = r.text("name");
    // The field cannot carry the item's name, because `template` is a reserved word in C++.
    v.templateName = r.text("template");
    v.newName = r.text("newName");
    v.descr = r.text("descr");
    v.distro = r.text("distro");
    v.headless = r.trueFalse("headless");
    v.fullScreen = r.trueFalse("fullScreen");
    v.nestedVirt = r.trueFalse("nestedVirt");
    v.entropy = r.trueFalse("entropy");
    v.cpu = r.integer("cpu");
    v.memory = r.integer("memory");
    v.memoryBalloon = r.trueFalse("memoryBalloon");
    v.displayActive = r.trueFalse("displayActive");
    v.displayMode = r.text("displayMode");
    v.displayWidth = r.integer("displayWidth");
    v.displayHeight = r.integer("displayHeight");
    v.displayPpi = r.integer("displayPpi");
    v.soundInput = r.trueFalse("soundInput");
    v.soundOutput = r.trueFalse("soundOutput");
    v.autoStart = r.trueFalse("autoStart");
    v.startupDelay = r.integer("startupDelay");
    v.sleepBehavior = r.text("sleepBehavior");
    v.shutdownBehavior = r.text("shutdownBehavior");
    v.windowCloseBehavior = r.text("windowCloseBehavior");
    v.autoPauseEnabled = r.trueFalse("autoPauseEnabled");
    v.autoPauseMinutes = r.integer("autoPauseMinutes");
    v.autoPauseAction = r.text("autoPauseAction");
    v.autoPauseBatteryEnabled = r.trueFalse("autoPauseBatteryEnabled");
    v.autoPauseBatteryLevel = r.integer("autoPauseBatteryLevel");
    v.autoPauseBatteryAction = r.text("autoPauseBatteryAction");
    v.bootDisk = r.text("bootDisk");
    v.secClipboard = r.trueFalse("secClipboard");
    v.secScreenshot = r.trueFalse("secScreenshot");
    v.secScreenRecord = r.trueFalse("secScreenRecord");
    v.secStats = r.trueFalse("secStats");
    v.secPasswordHash = r.text("secPasswordHash");
    v.autoSnapshotsEnable = r.trueFalse("autoSnapshotsEnable");
    v.autoSnapshotsPrefix = r.text("autoSnapshotsPrefix");
    v.autoSnapshotsType = r.text("autoSnapshotsType");
    v.autoSnapshotsMax = r.integer("autoSnapshotsMax");
    v.scheduleEnabled = r.trueFalse("scheduleEnabled");
    // Kept optional, unlike in creation: falling back to an empty list here would make a missing
    // item look like a list sent empty.
    v.scheduleDays = RequestHandler::parseIntList(r.text("scheduleDays"));
    v.scheduleStart = r.text("scheduleStart");
    v.scheduleStop = r.text("scheduleStop");
    v.webhookUrls = RequestHandler::parseJSONStringArray(r.text("webhookUrls"));
    v.restoreImage = r.text("restoreImage");
    v.dfuRestore = r.trueFalse("dfuRestore");
    v.inputKeyboard = r.text("inputKeyboard");
    v.inputMouse = r.text("inputMouse");
    v.rosettaEnable = r.trueFalse("rosettaEnable");
    v.rosettaName = r.text("rosettaName");
    v.rosettaCaching = r.trueFalse("rosettaCaching");
    v.provisioningEnabled = r.trueFalse("provisioningEnabled");
    v.provisioningFullName = r.text("provisioningFullName");
    v.provisioningUsername = r.text("provisioningUsername");
    v.provisioningEncryptedPassword = r.text("provisioningEncryptedPassword");
    v.provisioningAutoLogin = r.trueFalse("provisioningAutoLogin");
    v.provisioningRemoteLogin = r.trueFalse("provisioningRemoteLogin");
    v.sshUsername = r.text("sshUsername");
    v.sshPort = r.integer("sshPort");
    v.sshAuthType = r.text("sshAuthType");
    v.sshEncryptedPassword = r.text("sshEncryptedPassword");
    v.sshEncryptedPrivateKey = r.text("sshEncryptedPrivateKey");
    v.sshClearCredentials = r.trueFalse("sshClearCredentials");
}

// The first failing validator of the nine enumeration scalars, in the fixed order.
std::optional<std::string> validatePatchScalars(const PatchValues& v) {
    // The parse functions are used for their result as validators: a value in the array is an
    // error envelope, an empty entry means the text was accepted. All nine run before the loop
    // looks at any, and their place in the array decides which error is reported. The two
    // automatic pause actions share the validator of the sleep behaviour.
    const std::optional<std::string> checks[] = {
        parseDistro(v.distro, "distro"),
        parseSleepBehavior(v.sleepBehavior, "sleepBehavior"),
        parseShutdownBehavior(v.shutdownBehavior, "shutdownBehavior"),
        parseWindowCloseBehavior(v.windowCloseBehavior, "windowCloseBehavior"),
        parseSleepBehavior(v.autoPauseAction, "autoPauseAction"),
        parseSleepBehavior(v.autoPauseBatteryAction, "autoPauseBatteryAction"),
        parseAutoSnapshotType(v.autoSnapshotsType, "autoSnapshotsType"),
        parseInputDeviceType(v.inputKeyboard, "inputKeyboard"),
        parseInputDeviceType(v.inputMouse, "inputMouse"),
    };
    for (const auto& check : checks) {
        if (check) return check;
    }
    return std::nullopt;
}

// Sets `v.networks` in one of three ways: absent when no usable count was sent, an empty list for
// a count of 0 or less, otherwise the full list described by the items. The list is built anew and
// not merged with anything.
std::optional<std::string> readPatchNetworks(const RouteRequest& r, PatchValues& v) {
    const Count count = readCount(r, "netCount");
    if (count.error) return count.error;
    if (!count.value) return std::nullopt;
    // Done before the loop and before the early return, so that "netCount=0" leaves a present but
    // empty list, which is different from no list.
    v.networks.emplace();
    // Removing all networks needs no source names, so this leaves before they are read and works
    // even when that read would fail.
    if (*count.value <= 0) return std::nullopt;
    // A request without a context can only be checked against the built-in default source. The
    // list is wrapped in a StoredRead because both sides of the conditional need a common type.
    const auto read = r.context ? r.context->networkSourceNames()
                                : common::StoredRead(std::vector<std::string>{"Default (NAT)"});
    // A failed read refuses the change; going on would mean accepting source names that nobody
    // could check.
    if (!read) return resultMessageJSON("error", "Cannot check the network sources. " + read.message());
    const auto& sources = *read;
    for (std::size_t i = 0; i < entries(*count.value); ++i) {
        const std::string type = r.text(indexed("net", i, "Type"), "Default (NAT)");
        // The match is exact, and the default "Default (NAT)" is checked like any text that was
        // sent. The message names the network by its zero-based index, the same number as in its
        // item names.
        if (std::find(sources.begin(), sources.end(), type) == sources.end()) {
            return resultMessageJSON(
                "error", "Invalid network source '" + type + "' for network " + std::to_string(i) +
                             ". Run 'zelk network sources' to see valid values.");
        }
        Network network = makeNetwork(type, r.text(indexed("net", i, "Mac")),
                                      r.integer(indexed("net", i, "IpSuffix"), -1));
        const Count rules = readCount(r, indexed("net", i, "RuleCount"));
        if (rules.error) return rules.error;
        for (std::size_t j = 0; j < entries(rules.value.value_or(0)); ++j) {
            const std::string rule = rulePrefix(i, j);
            const std::string protocol = r.text(rule + "Protocol", "TCP");
            // Checked before makeRule, which would quietly turn an unknown protocol into TCP.
            if (auto error = parsePortForwardProtocol(protocol, rule + "Protocol")) {
                return error;
            }
            network.portForwardingRules.push_back(
                makeRule(r.text(rule + "Name", ""), r.integer(rule + "HostPort", 8080),
                         r.integer(rule + "GuestPort", 80), protocol));
        }
        // An unnamed network keeps an empty name here and is not called "Network 1" and so on as
        // in creation.
        network.name = r.text(indexed("net", i, "Name"), "");
        v.networks->push_back(std::move(network));
    }
    return std::nullopt;
}

// Collects a change completely before anything is handed on, so an error in the last list means
// that none of the earlier items take effect. For each device list, an absent count leaves the
// field absent, and a given one makes a list of exactly that many entries.
PatchResult readPatch(const RouteRequest& r) {
    PatchValues v;
    readPatchScalars(r, v);
    // Works on the values and so has to follow readPatchScalars; scheduleError next to it goes
    // back to the request's text.
    if (auto error = validatePatchScalars(v)) return *error;
    if (auto error = scheduleError(r)) return *error;

    const Count serials = readCount(r, "serialCount");
    if (serials.error) return *serials.error;
    // A count that is no number is treated like a missing one: "serialCount=abc" leaves the list
    // absent, although the same text in a creation yields an empty list.
    if (serials.value) {
        v.serialPorts.emplace();
        for (std::size_t i = 0; i < entries(*serials.value); ++i) {
            // The name is kept because it serves twice, for reading the item and for naming it in
            // an error, for example "serial1Mode".
            const std::string modeItem = indexed("serial", i, "Mode");
            const std::string themeItem = indexed("serial", i, "Theme");
            const std::string mode = r.text(modeItem, "Console");
            const std::string theme = r.text(themeItem, "Dark");
            if (auto error = parseSerialMode(mode, modeItem)) return *error;
            if (auto error = parseSerialTheme(theme, themeItem)) return *error;
            // Added only after both texts have passed. The map has a "name" entry that creation
            // does not send along.
            v.serialPorts->push_back({{"mode", mode},
                                      {"theme", theme},
                                      {"file", r.text(indexed("serial", i, "File"), "")},
                                      {"name", r.text(indexed("serial", i, "Name"), "")}});
        }
    }

    const Count blockDevices = readCount(r, "nbdCount");
    if (blockDevices.error) return *blockDevices.error;
    if (blockDevices.value) {
        v.networkBlockDevices.emplace();
        for (std::size_t i = 0; i < entries(*blockDevices.value); ++i) {
            const std::string interfaceItem = indexed("nbd", i, "Interface");
            const std::string syncItem = indexed("nbd", i, "SyncMode");
            const std::string interface = r.text(interfaceItem, "VirtIo");
            const std::string syncMode = r.text(syncItem, "Full");
            if (auto error = parseDiskInterface(interface, interfaceItem)) return *error;
            if (auto error = parseSyncMode(syncMode, syncItem)) return *error;
            // The identifier is the client's own text, empty when none was sent; none is generated
            // here.
            v.networkBlockDevices->push_back(
                {{"uuid", r.text(indexed("nbd", i, "Uuid"), "")},
                 {"url", r.text(indexed("nbd", i, "Url"), "")},
                 {"interface", interface},
                 {"readOnly", r.text(indexed("nbd", i, "ReadOnly"), "false")},
                 {"syncMode", syncMode},
                 {"timeout", r.text(indexed("nbd", i, "Timeout"), "5")},
                 {"name", r.text(indexed("nbd", i, "Name"), "")}});
        }
    }

    if (auto error = readPatchNetworks(r, v)) return *error;

    const Count disks = readCount(r, "diskCount");
    if (disks.error) return *disks.error;
    if (disks.value) {
        v.disks.emplace();
        for (std::size_t i = 0; i < entries(*disks.value); ++i) {
            const std::string interfaceItem = indexed("disk", i, "Interface");
            const std::string typeItem = indexed("disk", i, "Type");
            const std::string cacheItem = indexed("disk", i, "CacheMode");
            const std::string syncItem = indexed("disk", i, "SyncMode");
            const std::string interface = r.text(interfaceItem, "VirtIo");
            const std::string type = r.text(typeItem, "Dynamic");
            const std::string cacheMode = r.text(cacheItem, "Auto");
            const std::string syncMode = r.text(syncItem, "Full");
            // These checks have to come before makeDisk, whose fallbacks would otherwise turn a
            // misspelt type or mode into the default without a word.
            if (auto error = parseDiskInterface(interface, interfaceItem)) return *error;
            if (auto error = parseDiskType(type, typeItem)) return *error;
            if (auto error = parseCacheMode(cacheMode, cacheItem)) return *error;
            if (auto error = parseSyncMode(syncMode, syncItem)) return *error;
            if (auto error = diskSizeError(r, indexed("disk", i, "Size"))) return *error;
            // Built only to map the four checked texts to their enumerators. Its random
            // identifier, empty name, zero size and read-only flag are never used; the real ones
            // are read from the request below.
            const Disk mapped = makeDisk({}, 0, interface, type, cacheMode, syncMode, false);
            // The braces fill the entry by position, so the order here has to follow the order of
            // the fields: identifier, name, size, interface, type, cache mode, sync mode,
            // read-only.
            v.disks->push_back(
                {r.text(indexed("disk", i, "Uuid"), ""), r.text(indexed("disk", i, "Name"), ""),
                 r.integer(indexed("disk", i, "Size"), 64), mapped.interface, mapped.type,
                 mapped.cacheMode, mapped.syncMode, r.flag(indexed("disk", i, "ReadOnly"))});
        }
    }

    const Count drives = readCount(r, "cdCount");
    if (drives.error) return *drives.error;
    if (drives.value) {
        v.opticalDrives.emplace();
        for (std::size_t i = 0; i < entries(*drives.value); ++i) {
            const std::string interfaceItem = indexed("cd", i, "Interface");
            const std::string interface = r.text(interfaceItem, "USB");
            // Needed before opticalInterface, which takes any unknown text for USB.
            if (auto error = parseCDInterface(interface, interfaceItem)) return *error;
            v.opticalDrives->push_back(
                {r.text(indexed("cd", i, "Image"), ""), opticalInterface(interface),
                 r.flag(indexed("cd", i, "Existing")), r.text(indexed("cd", i, "Name"), "")});
        }
    }
    return v;
}

RouteReply unknownEndpoint() {
    return RouteReply::json(resultMessageJSON("error", "Unknown endpoint"), 404);
}

}  // namespace

// Gives the reader external linkage, so that other code can read creation items without going
// through the route. The returned text, if it is the one held, is a complete JSON error answer.
std::variant<AdvancedCreateValues, std::string> readAdvancedCreateValues(
    const RouteRequest& request) {
    return readCreate(request);
}

std::variant<PatchValues, std::string> readPatchValues(const RouteRequest& request) {
    return readPatch(request);
}

void registerCreatePatchRoutes(RouteTable& table) {
    // The table owns these handlers, so it outlives them.
    RouteTable* owner = &table;
    // The handler keeps a bare pointer to the table, so the table must stay at the same address
    // for as long as its routes are in use; a copied or moved table would leave the handler
    // pointing at the old one.
    table.setRoute("/vm/advanced-create", [owner](const RouteRequest& request) {
        // The slot is looked up on each request, not when the route is registered, so an operation
        // may be installed after this call.
        const auto& operation = owner->operationSlots.handleVMAdvancedCreate;
        // Tested before the items are read: while no operation is installed, even a faulty request
        // gets the 404 and not a message about its items.
        if (!operation) return unknownEndpoint();
        auto values = readAdvancedCreateValues(request);
        // A refusal travels in the body as an error envelope, with no status given, in contrast to
        // the explicit 404 of an unknown endpoint.
        if (auto* error = std::get_if<std::string>(&values)) return RouteReply::json(*error);
        return RouteReply::json(operation(request, std::get<AdvancedCreateValues>(values)));
    });
    table.setRoute("/vm/patch", [owner](const RouteRequest& request) {
        const auto& operation = owner->operationSlots.handleVMPatch;
        if (!operation) return unknownEndpoint();
        auto values = readPatchValues(request);
        if (auto* error = std::get_if<std::string>(&values)) return RouteReply::json(*error);
        return RouteReply::json(operation(request, std::get<PatchValues>(values)));
    });
}

}  // namespace brennix
