#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/DisplayModes.h"
#include "model/SerialPort.h"
#include "model/SharedFolder.h"

namespace brennix {

// The display sizes offered by the resolution popover: each once, by width then height.
std::vector<Resolution> sortedResolutions(const std::unordered_set<Resolution>& sizes);
// "Current: 1024 × 768".
std::string currentSizeText(int width, int height);
// "1920 x 1080".
std::string resolutionRowText(const Resolution& size);

// The row of a folder the configuration shares: its name in the guest, else the last component
// of its path.
std::string sharedFolderTitle(const SharedFolder& folder);

// The rows of the Attach Disks popover: an optical image attaches writable, a disk image
// read-only (guest tools are offered to no guest this system runs).
struct AttachDiskRow {
    std::string text;
    bool readOnly = false;
};
const std::vector<AttachDiskRow>& attachDiskRows();

// What choosing a serial port opens: a window by id with its value, or an error to report.
struct SerialPortOpening {
    std::string windowId;
    nlohmann::json value;
    std::optional<std::string> error;
};

// The viewer of port `index` of machine `name` running with `ports`: a console port opens its
// terminal, a file port its log inside `bundle` when `exists` finds it ("File not found: <path>"
// otherwise). None for an index out of range.
std::optional<SerialPortOpening> serialPortOpening(
    const std::string& name, const std::vector<SerialPort>& ports, std::size_t index,
    const std::filesystem::path& bundle,
    const std::function<bool(const std::filesystem::path&)>& exists);

}  // namespace brennix
