#include "library/CopyContents.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/RegularFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "core/BundleLayout.h"
#include "library/BundleFiles.h"
#include "library/MachineIdentifier.h"
#include "model/Checkpoint.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"
#include "model/Stats.h"
#include "model/VirtualMachineConfig.h"
#include "platform/fs/FileDescriptor.h"

namespace brennix {

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// The file opened for reading without following a link, with its size; or why it is not.
struct OpenedForJudging {
    FileDescriptor file;
    std::uintmax_t size = 0;
    std::optional<std::string> failure;
};

OpenedForJudging openForJudging(const fs::path& path, std::optional<std::size_t> readsAtMost) {
    // A header is read in part; a whole boot file is read a bounded buffer at a time, never
    // held whole, as a copy's source is.
    const common::FileOpening how =
        readsAtMost ? common::FileOpening::readingPart(*readsAtMost, common::LinkHandling::refuse)
                    : common::FileOpening::copySource(common::LinkHandling::refuse);
    common::OpenedFile opened = common::openRegularFile(path, how);
    OpenedForJudging result;
    if (!opened) {
        result.failure = "cannot be read: " + opened.failure;
        return result;
    }
    result.file = std::move(opened.descriptor);
    struct stat status {};
    if (::fstat(result.file.get(), &status) != 0) {
        result.failure = "cannot be read: " + systemErrorText(errno);
        return result;
    }
    result.size = static_cast<std::uintmax_t>(status.st_size);
    return result;
}

// Reads up to `count` bytes at the file's current place; fewer only at its end. Throws the
// reason when the system refuses.
Bytes readSome(const FileDescriptor& file, std::size_t count) {
    Bytes bytes(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t read = ::read(file.get(), bytes.data() + done, count - done);
        if (read < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot be read: " + systemErrorText(errno));
        }
        if (read == 0) break;
        done += static_cast<std::size_t>(read);
    }
    bytes.resize(done);
    return bytes;
}

std::uint32_t littleEndian(const Bytes& bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t index = width; index > 0; --index) value = value << 8 | bytes[at + index - 1];
    return value;
}

bool startsWith(const Bytes& bytes, std::size_t at, std::string_view text) {
    if (bytes.size() < at + text.size()) return false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (bytes[at + index] != static_cast<std::uint8_t>(text[index])) return false;
    }
    return true;
}

// The reader of a record: why the text does not read (its error's words), none when it does.
using TextReader = std::function<void(const std::string& text)>;

std::optional<std::string> textNotRead(const fs::path& file, const TextReader& reader) {
    const auto read = common::readStoredFile(file, common::kLogFileReadLimit, common::LinkHandling::refuse)
                          .decoded([&](const std::string& text) {
                              reader(text);
                              return true;
                          });
    if (read) return std::nullopt;
    return read.failure().reason == common::ReadFailureReason::undecodable
               ? "does not read: " + read.failure().text
               : "cannot be read: " + read.failure().text;
}

// A firmware volume (the variable store of UEFI firmware): its header's signature "_FVH" at
// byte 40 and the volume's length, stated at byte 32, within the file.
std::optional<std::string> variableStoreNotWhole(const fs::path& file) {
    constexpr std::size_t kHeader = 48;
    OpenedForJudging opened = openForJudging(file, kHeader);
    if (opened.failure) return opened.failure;
    const Bytes header = readSome(opened.file, kHeader);
    if (header.size() < kHeader || !startsWith(header, 40, "_FVH")) {
        return std::string("is not a firmware variable store (no volume header)");
    }
    const std::uint64_t length =
        static_cast<std::uint64_t>(littleEndian(header, 36, 4)) << 32 | littleEndian(header, 32, 4);
    if (length > opened.size) {
        return "holds " + std::to_string(opened.size) + " bytes, not the " +
               std::to_string(length) + " its volume header states";
    }
    return std::nullopt;
}

// The reader of each record a bundle keeps, by its path in the bundle.
const std::map<fs::path, std::function<std::optional<std::string>(const fs::path& copy)>>&
recordReaders() {
    static const auto* readers = [] {
        auto* table =
            new std::map<fs::path, std::function<std::optional<std::string>(const fs::path&)>>;
        const auto text = [&](const fs::path& relative, TextReader reader) {
            (*table)[relative] = [relative, reader = std::move(reader)](const fs::path& copy) {
                return textNotRead(copy / relative, reader);
            };
        };
        text(fs::path(kCheckpointsFolderName) / kCheckpointListFileName,
             [](const std::string& t) { checkpointsFromJSONText(t); });
        text(fs::path(kOriginFileName),
             [](const std::string& t) { LinkedCloneOrigin::fromJSONText(t); });
        text(fs::path(kLinkedClonesFileName),
             [](const std::string& t) { LinkedCloneLedger::fromJSONText(t); });
        text(fs::path(kStatsFileName), [](const std::string& t) { Stats::fromJSONText(t); });
        (*table)[fs::path(kMachineIdentifierFileName)] =
            [](const fs::path& copy) -> std::optional<std::string> {
            try {
                readMachineIdentifier(copy);
            } catch (const MachineIdentifierError& error) {
                return "does not read: " + std::string(error.what());
            }
            return std::nullopt;
        };
        (*table)[fs::path(kNVRAMFileName)] = [](const fs::path& copy) {
            return variableStoreNotWhole(nvramPath(copy));
        };
        return table;
    }();
    return *readers;
}

constexpr std::size_t kChunk = 1 << 16;

// Why the gzip members from `start` of the file on (the bytes of `pending`, then the rest of
// the file) do not decompress whole. Zeros after the last member are padding; anything else
// after it is not judged.
std::optional<std::string> gzipNotWhole(const FileDescriptor& file, Bytes pending) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        return std::string("cannot be decompressed: ") + (stream.msg ? stream.msg : "zlib");
    }
    std::array<std::uint8_t, kChunk> out{};
    std::optional<std::string> why;
    std::size_t used = 0;
    for (;;) {
        if (used == pending.size()) {
            pending = readSome(file, kChunk);
            used = 0;
            if (pending.empty()) {
                why = "ends inside its compressed data (cut short)";
                break;
            }
        }
        stream.next_in = pending.data() + used;
        stream.avail_in = static_cast<uInt>(pending.size() - used);
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&stream, Z_NO_FLUSH);
        used = pending.size() - stream.avail_in;
        if (result == Z_STREAM_END) {
            Bytes rest(pending.begin() + static_cast<std::ptrdiff_t>(used), pending.end());
            if (rest.size() < 2) {
                const Bytes more = readSome(file, kChunk);
                rest.insert(rest.end(), more.begin(), more.end());
            }
            if (startsWith(rest, 0, "\x1f\x8b")) {
                inflateReset(&stream);
                pending = std::move(rest);
                used = 0;
                continue;
            }
            break;
        }
        if (result != Z_OK && result != Z_BUF_ERROR) {
            why = std::string("does not decompress: ") + (stream.msg ? stream.msg : "bad data");
            break;
        }
    }
    inflateEnd(&stream);
    return why;
}

std::uint32_t hexField(const Bytes& header, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t index = at; index < at + 8; ++index) {
        const char c = static_cast<char>(header[index]);
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) throw std::runtime_error("holds a damaged cpio header");
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

// Why the "newc" cpio archive at the start of the file does not run to its trailer; after the
// trailer, zeros are padding, a gzip-compressed archive is judged as one and anything else is
// not judged.
std::optional<std::string> cpioNotWhole(const FileDescriptor& file, std::uintmax_t size) {
    constexpr std::size_t kHeader = 110;
    constexpr std::string_view kTrailer = "TRAILER!!!";
    const auto padded = [](std::uintmax_t length) { return (length + 3) / 4 * 4; };
    std::uintmax_t at = 0;
    for (;;) {
        if (::lseek(file.get(), static_cast<off_t>(at), SEEK_SET) < 0) {
            return "cannot be read: " + systemErrorText(errno);
        }
        const Bytes header = readSome(file, kHeader);
        if (header.size() < kHeader || !startsWith(header, 0, "070701")) {
            return "ends inside its cpio archive (cut short) at byte " + std::to_string(at);
        }
        const std::uint32_t fileSize = hexField(header, 54);
        const std::uint32_t nameSize = hexField(header, 94);
        const Bytes name = readSome(file, nameSize);
        const std::uintmax_t next = padded(padded(at + kHeader + nameSize) + fileSize);
        if (name.size() < nameSize || next > padded(size)) {
            return "ends inside its cpio archive (cut short) at byte " + std::to_string(at);
        }
        if (nameSize == kTrailer.size() + 1 && startsWith(name, 0, kTrailer)) {
            at = next;
            break;
        }
        at = next;
    }
    if (::lseek(file.get(), static_cast<off_t>(std::min(at, size)), SEEK_SET) < 0) {
        return "cannot be read: " + systemErrorText(errno);
    }
    // Past the zeros that pad it: another archive, maybe compressed.
    for (;;) {
        Bytes rest = readSome(file, kChunk);
        if (rest.empty()) return std::nullopt;
        std::size_t first = 0;
        while (first < rest.size() && rest[first] == 0) ++first;
        if (first == rest.size()) continue;
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(first));
        if (rest.size() < 2) {
            const Bytes more = readSome(file, kChunk);
            rest.insert(rest.end(), more.begin(), more.end());
        }
        if (startsWith(rest, 0, "\x1f\x8b")) return gzipNotWhole(file, std::move(rest));
        return std::nullopt;
    }
}

// Why the boot file does not hold what the boot loader needs of it (CopyContents.h).
std::optional<std::string> bootFileNotWhole(const fs::path& file) {
    // The setup header of an x86 kernel ends before byte 0x270.
    constexpr std::size_t kSetupHeaderEnd = 0x270;
    OpenedForJudging opened = openForJudging(file, std::nullopt);
    if (opened.failure) return opened.failure;
    try {
        Bytes start = readSome(opened.file, kSetupHeaderEnd);
        if (startsWith(start, 0, "\x1f\x8b")) return gzipNotWhole(opened.file, std::move(start));
        if (startsWith(start, 0, "070701")) return cpioNotWhole(opened.file, opened.size);
        if (startsWith(start, 0x202, "HdrS") && start.size() >= 0x208) {
            // The setup code's sectors (0 stands for 4) after the boot sector, then the
            // protected-mode code, whose length in 16-byte units the header states from boot
            // protocol 2.04 on.
            const std::uint32_t sectors = start[0x1f1] == 0 ? 4 : start[0x1f1];
            const std::uint32_t protocol = littleEndian(start, 0x206, 2);
            std::uintmax_t needed = (std::uintmax_t{sectors} + 1) * 512;
            if (protocol >= 0x204) needed += std::uintmax_t{littleEndian(start, 0x1f4, 4)} * 16;
            if (opened.size < needed) {
                return "holds " + std::to_string(opened.size) + " bytes, not the " +
                       std::to_string(needed) + " its kernel header states";
            }
        }
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

// The boot files the configuration names inside the bundle, by their path in it, with what a
// message calls them.
std::map<fs::path, std::string> bundleBootFiles(const VirtualMachineConfig& config) {
    std::map<fs::path, std::string> files;
    const auto add = [&](const Path& file, const std::string& what) {
        if (file.path.empty() || hasBookmark(file.bookmark)) return;
        const fs::path relative = fs::path(file.path.str()).lexically_normal();
        if (relative.is_absolute() || relative.empty() || *relative.begin() == "..") return;
        files.emplace(relative, what);
    };
    add(config.linuxBootImage.kernel, "kernel file");
    add(config.linuxBootImage.ramdisk, "initial RAM disk file");
    return files;
}

}  // namespace

std::optional<std::string> carriedFileNotWholeReason(const std::filesystem::path& copy,
                                                     const std::filesystem::path& relative,
                                                     const VirtualMachineConfig& config) {
    const fs::path name = relative.lexically_normal();
    const auto& readers = recordReaders();
    if (const auto reader = readers.find(name); reader != readers.end()) {
        if (auto why = reader->second(copy)) return "its \"" + name.string() + "\" " + *why;
        return std::nullopt;
    }
    const auto bootFiles = bundleBootFiles(config);
    if (const auto boot = bootFiles.find(name); boot != bootFiles.end()) {
        if (auto why = bootFileNotWhole(copy / name)) {
            return "its " + boot->second + " \"" + name.string() + "\" " + *why;
        }
    }
    return std::nullopt;
}

}  // namespace brennix
