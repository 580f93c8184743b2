#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brennix {

// Appends what a machine wrote to a serial port in file mode to that port's log file, creating
// the file (mode 0600) when it is missing, even for empty text. The file is opened and closed
// on every call, so it is complete after each one; callers for one file call one after another
// in the order of the output. When the file cannot be opened the output is lost without a
// message. `vmName` names the machine the output came from.
void appendSerialOutputToFile(std::string_view text, const std::string& vmName,
                              const std::filesystem::path& path);

}  // namespace brennix
