/*
 * Prepares what the machine window's popovers show: sorted display sizes, row texts, folder
 * titles, disk rows, and the window a serial port opens. The functions keep no state between calls
 * apart from one constant list of disk rows.
 */
#include "ui/vm/model/VmPopoverRows.h"

#include <algorithm>

namespace brennix {

std::vector<Resolution> sortedResolutions(const std::unordered_set<Resolution>& sizes) {
    std::vector<Resolution> sorted(sizes.begin(), sizes.end());
    // The set has no order of its own. Numbers are compared, not texts, so 800 x 600 comes before
    // 1024 x 768, which comes before 1024 x 1024.
    std::sort(sorted.begin(), sorted.end(), [](const Resolution& a, const Resolution& b) {
        return a.width != b.width ? a.width < b.width : a.height < b.height;
    });
    return sorted;
}

std::string currentSizeText(int width, int height) {
    return "Current: " + std::to_string(width) + " \u00d7 " + std::to_string(height);
}

std::string resolutionRowText(const Resolution& size) {
    return std::to_string(size.width) + " x " + std::to_string(size.height);
}

std::string sharedFolderTitle(const SharedFolder& folder) {
    if (!folder.sharedFolderName.str().empty()) return folder.sharedFolderName.str();
    std::filesystem::path path(folder.path.str());
    // "/data/share/" names "share" as "/data/share" does.
    if (!path.has_filename()) path = path.parent_path();
    // For "/" no component is left and the title is empty.
    return path.filename().string();
}

const std::vector<AttachDiskRow>& attachDiskRows() {
    static const std::vector<AttachDiskRow> rows = {{"Attach CD/DVD", false},
                                                    {"Attach Disk", true}};
    return rows;
}

std::optional<SerialPortOpening> serialPortOpening(
    const std::string& name, const std::vector<SerialPort>& ports, std::size_t index,
    const std::filesystem::path& bundle,
    const std::function<bool(const std::filesystem::path&)>& exists) {
    // Checked before the port is read, as an index may outlast the list it came from.
    if (index >= ports.size()) return std::nullopt;
    const SerialPort& port = ports[index];
    SerialPortOpening opening;
    if (port.mode == SerialMode::file) {
        const std::filesystem::path log = bundle / port.file.str();
        if (!exists(log)) {
            // Only the error is filled in; the window id stays empty.
            opening.error = "File not found: " + log.string();
            return opening;
        }
        opening.windowId = "text-file-view";
        opening.value = {{"name", name}, {"fileName", port.file.str()}};
        return opening;
    }
    opening.windowId = "terminal-view";
    // A terminal is found by the port's index, a log by its file name.
    opening.value = {{"name", name}, {"index", index}};
    return opening;
}

}  // namespace brennix
