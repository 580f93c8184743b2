#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brennix {

struct VirtualMachineConfig;

// Why the file `relative` (a path relative to the copy) of the copy of a bundle at `copy`,
// whose configuration is `config`, does not hold what its reader needs; none when it does, or
// when it is a file whose bytes have no form to judge (a disk's raw image, a log). Each record
// a bundle keeps is read by its own reader: the checkpoint list, the record of origin, the
// linked-clone ledger, the statistics, the machine identifier and the variable store (a
// firmware volume that holds its stated length). Not these, whose damage leaves the machine
// whole: the copy's own list record, which is the list's (the start-up sweep reads it, says when
// it does not read and records the copy under a name of its own), and the icon and screenshot,
// which a display does without.
// The boot files the configuration names inside the bundle are judged by what the boot loader
// needs of them: a kernel whose setup header is there holds the setup and the protected-mode
// code that header states; a gzip-compressed kernel or initial RAM disk decompresses whole,
// and a cpio archive runs to its trailer. A file of a form none of these knows is not judged
// by its bytes.
std::optional<std::string> carriedFileNotWholeReason(const std::filesystem::path& copy,
                                                     const std::filesystem::path& relative,
                                                     const VirtualMachineConfig& config);

}  // namespace brennix
