#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brennix::test {

// What a helper program printed and how it ended.
struct ProgramRun {
    int exitCode = -1;
    std::string output;
    std::string errorOutput;
};

// Runs `program` (found on the PATH) with `arguments`, without a shell; one still running after
// kEventLimit is stopped, and the run is a failure that names it.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments);

// Writes `length` bytes of `byte` at `offset` through qemu-io into the image (following the
// backing files named in its header for qcow2).
void writeDiskPattern(const std::filesystem::path& image, const std::string& format,
                      std::int64_t offset, std::int64_t length, int byte);
// Whether the image reads `length` bytes of `byte` at `offset`.
bool readsDiskPattern(const std::filesystem::path& image, const std::string& format,
                      std::int64_t offset, std::int64_t length, int byte);

// The disk as a guest sees it through the image's chain (its header's backing files), kept as
// a standalone qcow2 image at `copy`.
void keepDiskContents(const std::filesystem::path& image, const std::string& format,
                      const std::filesystem::path& copy);
// Why the disk the image's chain shows differs from the one kept at `copy` ("qemu-img
// compare" says where); empty when they read byte for byte the same.
std::string diskContentsDifference(const std::filesystem::path& copy,
                                   const std::filesystem::path& image, const std::string& format);

}  // namespace brennix::test
