#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/Outcome.h"
#include "model/Disk.h"
#include "platform/diskimage/DiskImageError.h"

namespace brennix {

// Disk sizes are whole gigabytes of 1,000,000,000 bytes.
inline constexpr std::int64_t kBytesPerGB = 1'000'000'000;

// The image files of a machine's disks: raw files named "<DISK ID>.img" in the bundle, fully
// allocated for fixed disks and sparse for dynamic ones. Every function runs on the caller's
// thread, `vmName` naming the machine:
//   - success: an information record under `vmName`;
//   - creation failure: an error record under `vmName`, and the outcome carries the text for the
//     caller to show (the caller shows it once, with its own words around it if it likes);
//   - resize failure: through reportMessage as an error with `vmName` as log source (an "Error"
//     alert and an error record, or only a record under "Server" in server mode or while a
//     remote request is handled);
//   - notice: through reportMessage as information without a log source.
// PATH in the texts below is the file's path, N the size in GB.

// A fixed image. An existing file succeeds unchanged. Otherwise the file is created
// exclusively (never through a symbolic link) and allocated to its full size; success
// "Created disk image PATH with size NGB". A failure ("Failed to create or truncate disk
// image PATH: " + the error's text) removes the file the call created.
Outcome createRawDiskImage(const std::filesystem::path& url, std::int64_t sizeGB,
                           const std::string& vmName);

// A dynamic (sparse) image: as createRawDiskImage, with its length set and nothing
// allocated; the failure text is "Failed to create disk image PATH: " + the error's text.
Outcome createDynamicDiskImage(const std::filesystem::path& url, std::int64_t sizeGB,
                               const std::string& vmName);

// Grows a fixed image and flushes it to disk. A missing file gives the notice "Disk image
// does does not exist: PATH"; success "Resized disk image PATH with size NGB"; failure
// "Failed to resize disk image PATH: " + the error's text ("cannot shrink a disk image" for a
// smaller size, "invalid size" for a negative or too large one, "not a regular file" for a
// named pipe or a device in the image's place, which is never waited on). The outcome carries
// the text reported.
Outcome resizeRawDiskImage(const std::filesystem::path& url, std::int64_t sizeGB,
                           const std::string& vmName);

// Grows a dynamic image. Notice "Disk image does not exist: PATH"; success "Resized dynamic
// disk image PATH to NGB"; failure "Failed to resize dynamic disk image PATH: " + the error's
// text. The outcome carries the text reported.
Outcome resizeDynamicDiskImage(const std::filesystem::path& url, std::int64_t sizeGB,
                               const std::string& vmName);

// Removes the disk's image from the bundle: "Delete disk image PATH", or the failure "Error
// deleting disk image PATH " + the error's text. Nothing happens when there is no such file.
void deleteDiskImage(const Disk& disk, const std::filesystem::path& bundleURL,
                     const std::string& vmName);

// Sets the length of the raw image at `path` to `bytes`, which must not be smaller than its
// current length. Throws DiskImageError with "invalid size", "cannot shrink a disk image" or
// the system error's text.
void growRaw(const std::filesystem::path& path, std::int64_t bytes);

}  // namespace brennix
