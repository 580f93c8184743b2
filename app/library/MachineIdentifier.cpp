/*
 * Reads a bundle's machine identifier and answers it only when the file holds exactly the expected
 * number of bytes. A failed open, stat or read and a wrong length each end in a
 * MachineIdentifierError that names the path, so a caller never receives a partly filled
 * identifier.
 */
#include "library/MachineIdentifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/RegularFile.h"
#include "core/BundleLayout.h"
#include "platform/fs/FileDescriptor.h"

namespace brennix {

namespace {

MachineIdentifierError unreadable(const std::filesystem::path& path, const std::string& reason) {
    return MachineIdentifierError("The file " + path.string() + " cannot be read: " + reason);
}

}  // namespace

MachineIdentifier readMachineIdentifier(const std::filesystem::path& bundle) {
    const auto path = machineIdentifierPath(bundle);
    // One byte more than needed tells a longer file from an exact one.
    std::array<std::uint8_t, kMachineIdentifierSize + 1> buffer{};
    common::OpenedFile opened = common::openRegularFile(
        path, common::FileOpening::readingPart(buffer.size(), common::LinkHandling::refuse));
    if (!opened) throw unreadable(path, opened.failure);
    const FileDescriptor file = std::move(opened.descriptor);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throw unreadable(path, systemErrorText(errno));

    std::size_t count = 0;
    // A read may return fewer bytes than asked for, so the loop gathers until the buffer is full
    // or the file ends, and retries a call that a signal interrupted.
    while (count < buffer.size()) {
        const ssize_t read = ::read(file.get(), buffer.data() + count, buffer.size() - count);
        if (read < 0) {
            if (errno == EINTR) continue;
            throw unreadable(path, systemErrorText(errno));
        }
        if (read == 0) break;
        count += static_cast<std::size_t>(read);
    }
    if (count != kMachineIdentifierSize) {
        // A full buffer shows only that the file is too long, so the message takes the size from
        // fstat; a file of 10 bytes is reported by the count read.
        const auto size = count > kMachineIdentifierSize
                              ? std::to_string(static_cast<long long>(status.st_size))
                              : std::to_string(count);
        throw MachineIdentifierError("The file " + path.string() + " holds " + size +
                                     " bytes; a machine identifier is 16 bytes.");
    }
    MachineIdentifier identifier{};
    std::memcpy(identifier.data(), buffer.data(), identifier.size());
    return identifier;
}

}  // namespace brennix
