/*
 * Finds out what a disk image file contains and whether it is sound, either from its own first
 * bytes or by running qemu-img. readImageHeader opens the file itself and starts no program; info,
 * holdsOwnData and qcow2CheckFailure each run one qemu-img command and interpret its exit code and
 * output. The first three throw DiskImageError when they get no usable answer, whereas
 * qcow2CheckFailure returns the reason as text, so that there an empty result means the image
 * passed. The functions share no state and need no order of calls.
 */
#include "platform/diskimage/DiskImageInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/RegularFile.h"
#include "platform/diskimage/QemuImg.h"

namespace brennix {

namespace {

// An absolute path is never taken for a protocol prefix ("nbd:...") by qemu-img.
std::string absoluteText(const std::filesystem::path& path) {
    // The path is tidied as text only, without resolving links: from the directory /vm,
    // "a/../b.img" becomes "/vm/b.img".
    return std::filesystem::absolute(path).lexically_normal().string();
}

// Reads `length` bytes at `offset`: all of them, or an error number (EIO for a file that ends
// before them).
int readExactly(int fd, char* buffer, std::size_t length, off_t offset) {
    std::size_t done = 0;
    while (done < length) {
        // pread may deliver fewer bytes than asked for, so the loop continues after those already
        // read. It takes an explicit offset and leaves the descriptor's position alone.
        const ssize_t got =
            ::pread(fd, buffer + done, length - done, offset + static_cast<off_t>(done));
        // A signal interrupted the call before it read anything; that is no error, and the same
        // read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return EIO;
        done += static_cast<std::size_t>(got);
    }
    return 0;
}

// Puts the most significant byte first: the bytes 00 00 01 02 give 1 × 256 + 2 = 258. A `count`
// above 8 would push the leading bytes out of the result.
std::uint64_t bigEndian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int index = 0; index < count; ++index) value = (value << 8) | bytes[index];
    return value;
}

}  // namespace

ImageHeader readImageHeader(const std::filesystem::path& path) {
    const auto failed = [](const std::string& why) { return DiskImageError(why); };
    // The version 2 and 3 header: magic "QFI\xfb", version, backing file offset (8 bytes) and
    // length (4 bytes), all big-endian; then at most the backing file's name is read.
    constexpr std::size_t kHeaderBytes = 20;
    constexpr std::uint64_t kMaximumNameBytes = 1023;
    const common::OpenedFile opened = common::openRegularFile(
        path, common::FileOpening::readingPart(kHeaderBytes + kMaximumNameBytes,
                                               common::LinkHandling::refuse));
    if (!opened) throw failed(opened.failure);
    const int fd = opened.descriptor.get();
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw failed(std::strerror(errno));

    // A file too short for the header is answered as not qcow2, with no error; an empty raw image
    // ends here.
    if (static_cast<std::uint64_t>(status.st_size) < kHeaderBytes) return {};
    std::array<unsigned char, kHeaderBytes> header{};
    if (const int error =
            readExactly(fd, reinterpret_cast<char*>(header.data()), kHeaderBytes, 0)) {
        throw failed(std::strerror(error));
    }
    if (std::memcmp(header.data(), "QFI\xfb", 4) != 0) return {};
    // The offset takes bytes 8 to 15 and the length bytes 16 to 19. The version in bytes 4 to 7 is
    // not looked at.
    const std::uint64_t offset = bigEndian(header.data() + 8, 8);
    const std::uint64_t length = bigEndian(header.data() + 16, 4);
    // Either field being zero means that the image rests on no other file.
    if (offset == 0 || length == 0) return {true, std::nullopt};
    // The length comes from the file, so it is limited before a string of that size is made. A
    // name of 30 bytes at offset 512 in a file of 530 bytes would end at 542 and is refused.
    if (length > kMaximumNameBytes ||
        offset + length > static_cast<std::uint64_t>(status.st_size)) {
        throw failed("its qcow2 header names a backing file beyond its end");
    }
    std::string name(length, '\0');
    if (const int error = readExactly(fd, name.data(), length, static_cast<off_t>(offset))) {
        throw failed(std::strerror(error));
    }
    return {true, std::move(name)};
}

DiskImageInfo info(const std::filesystem::path& path, DiskFormat format) {
    // The format is stated with -f, so qemu-img does not guess it from the content. A guest can
    // write anything into a raw disk, including bytes that look like another format's header.
    const auto result = runQemuImg(
        {"info", "--output=json", "-f", std::string(toText(format)), "-U", absoluteText(path)});
    if (result.exitCode != 0) {
        throw DiskImageError("qemu-img info failed: " + trimmedText(result.errorOutput));
    }
    try {
        const auto json = nlohmann::json::parse(result.output);
        DiskImageInfo answer;
        answer.virtualSize = json.at("virtual-size").get<std::uint64_t>();
        // The keys tested with contains may be absent and then leave their field empty, while a
        // missing "virtual-size" throws and becomes a DiskImageError below.
        if (json.contains("actual-size")) {
            answer.allocatedSize = json.at("actual-size").get<std::uint64_t>();
        }
        // This repeats the format the caller asked for; it is not something qemu-img detected.
        answer.format = format;
        if (json.contains("backing-filename")) {
            answer.backingFile = json.at("backing-filename").get<std::string>();
        }
        if (json.contains("backing-filename-format")) {
            answer.backingFormat = json.at("backing-filename-format").get<std::string>();
        }
        return answer;
    } catch (const nlohmann::json::exception& error) {
        throw DiskImageError(std::string("qemu-img info failed: ") + error.what());
    }
}

// Depth 0 marks an extent held by the image itself, and higher depths one found further down its
// backing chain. Depths 1, 0, 2 therefore answer true, while 1, 1 or an empty list answer false.
bool holdsOwnData(const std::filesystem::path& path) {
    const auto result =
        runQemuImg({"map", "--output=json", "-f", "qcow2", "-U", absoluteText(path)});
    if (result.exitCode != 0) {
        throw DiskImageError("qemu-img map failed: " + trimmedText(result.errorOutput));
    }
    try {
        const auto extents = nlohmann::json::parse(result.output);
        // The handler below catches only the JSON library's exceptions, so this error leaves the
        // function with its text unchanged.
        if (!extents.is_array()) throw DiskImageError("qemu-img map failed: not a list of extents");
        return std::any_of(extents.begin(), extents.end(), [](const nlohmann::json& extent) {
            return extent.at("depth").get<int>() == 0;
        });
    } catch (const nlohmann::json::exception& error) {
        throw DiskImageError(std::string("qemu-img map failed: ") + error.what());
    }
}

std::optional<std::string> qcow2CheckFailure(const std::filesystem::path& path,
                                             std::chrono::seconds bound) {
    // Named as a JSON object, so that no character of the path is read as an option, and
    // with no backing image: a layer is checked on its own.
    const nlohmann::json image = {{"driver", "qcow2"},
                                  {"backing", nullptr},
                                  {"file", {{"driver", "file"}, {"filename", absoluteText(path)}}}};
    QemuImgResult result;
    try {
        // Not being able to run the check is also a reason not to pass the image, so the
        // exception's text becomes the answer.
        result = runQemuImg({"check", "-q", "json:" + image.dump()}, bound);
    } catch (const DiskImageError& error) {
        return error.what();
    }
    // 0: no errors; 3: leaked clusters only.
    if (result.exitCode == 0 || result.exitCode == 3) return std::nullopt;
    // Error output is put first, so its first line is the one kept. When there is none, trimming
    // removes the leading line break and the first line of the normal output is used.
    std::string said = trimmedText(result.errorOutput + "\n" + result.output);
    if (const auto end = said.find('\n'); end != std::string::npos) said.resize(end);
    // Exit code 2 means the check ran and found corruption. Any other code left at this point
    // means it gave no verdict, and the text keeps the two cases apart.
    if (result.exitCode == 2) return "qemu-img check finds it corrupt (" + said + ")";
    return "qemu-img check cannot check it (" + said + ")";
}

}  // namespace brennix
