/*
 * Holds the texts that refuse a machine name and the file steps that changes to a bundle go
 * through. The name checks return the reason as an optional, so an empty result means the name may
 * be used. A write passes its failure upward: writeTextFile shortens the reason, and
 * writeCopyRecord turns it into an exception.
 */
#include "library/BundleFiles.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/AtomicFile.h"
#include "core/Alerts.h"
#include "core/BundleLayout.h"
#include "core/PathNames.h"
#include "platform/fs/CopyManifest.h"
#include "platform/fs/FileSystemError.h"

namespace brennix {

bool hasBookmark(const std::optional<std::vector<std::uint8_t>>& bookmark) {
    return bookmark.has_value() && !bookmark->empty();
}

std::string invalidNameMessage(const std::string& name) {
    const std::string message = "Invalid Virtual Machine name \"" + name + "\"";
    // The longer reason is given only for a name that works as a path component but not as a
    // machine name; any other ends with a plain full stop.
    if (isValidPathComponent(name) && !isValidMachineName(name)) {
        return message + ": a name that begins with \".\" would hide the machine.";
    }
    return message + ".";
}

std::optional<std::string> machineNameRefusal(const std::string& name) {
    if (isValidMachineName(name)) return std::nullopt;
    return invalidNameMessage(name);
}

std::optional<std::string> newNameRefusal(const std::string& name, std::string_view noun) {
    if (name.find(',') == std::string::npos) return std::nullopt;
    return std::string(noun) + " name \"" + name +
           "\" cannot contain a comma: a comma separates names in requests and token scopes.";
}

std::string sharedIdentifierMessage(const common::UUID& id,
                                    const std::vector<std::string>& machines) {
    std::vector<std::string> names = machines;
    std::sort(names.begin(), names.end());
    std::string list;
    for (const std::string& name : names) {
        if (!list.empty()) list += ", ";
        list += "\"" + name + "\"";
    }
    return "The machines " + list + " share the identifier " + id.toString() +
           " (a bundle copied by hand?): what refers to a machine by it cannot tell them apart. "
           "Remove the copy, or give it a new identifier by cloning it.";
}

bool itemExists(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload does not throw: a lookup that fails without any known status counts
    // as nothing there.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

std::string writeFailureDescription(const Outcome& outcome, const std::filesystem::path& path) {
    const std::string prefix = "Could not write " + path.string() + ": ";
    // For "/b/x", "Could not write /b/x: disk full" becomes "disk full"; a message without this
    // exact prefix is returned whole.
    if (outcome.message.starts_with(prefix)) {
        return outcome.message.substr(prefix.size());
    }
    return outcome.message;
}

Outcome writeTextFile(const std::filesystem::path& path, const std::string& text) {
    const Outcome written = common::writeFileAtomically(path, text);
    if (written.success) return written;
    return Outcome::failure(writeFailureDescription(written, path));
}

void writeCopyRecord(const std::filesystem::path& staging, const std::string& text) {
    const Outcome written = writeTextFile(copyRecordPath(staging), text);
    if (!written.success) throw std::runtime_error(written.message);
}

void changeKeepingManifest(const std::filesystem::path& bundle, const std::string& owner,
                           const std::function<void()>& change) {
    // Must run before the change, since keepManifestTrue needs the earlier state. If `change`
    // throws, the exception passes through and the manifest is not touched.
    const auto before = filesBeforeChange(bundle);
    change();
    if (!before) return;
    try {
        keepManifestTrue(bundle, *before);
    } catch (const FileSystemError& error) {
        // The files have already changed by now, so this failure is reported, not thrown.
        reportMessage(error.what(), true, owner);
    }
}

}  // namespace brennix
