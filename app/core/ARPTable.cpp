/*
 * Reads the whole table under a size limit, then parses it line by line. A line that fails a check
 * is skipped without ending the parse.
 */
#include "core/ARPTable.h"

#include <arpa/inet.h>

#include <sstream>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "core/AddressUtilities.h"

namespace brennix {

std::map<std::string, std::string> readARPTable(const std::filesystem::path& path) {
    std::map<std::string, std::string> table;
    const auto content = common::readStoredFile(path, common::kSystemFileReadLimit);
    if (!content) return table;

    // Columns: IP address, HW type, Flags, HW address, Mask, Device. The heading line fails
    // the address check below.
    std::istringstream lines(*content);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, hardwareType, flags, hardwareAddress;
        if (!(fields >> address >> hardwareType >> flags >> hardwareAddress)) continue;
        in_addr parsed{};
        // Only the verdict of inet_pton is used; the map keeps the text. The heading gets this far
        // because it has enough words, and fails on "IP".
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
        if (address == "0.0.0.0") continue;
        const auto mac = normalizeMACAddress(hardwareAddress);
        // Compared after normalising, so one spelling of the all-zero address is enough.
        if (!mac || *mac == "00:00:00:00:00:00") continue;
        table[*mac] = address;
    }
    return table;
}

}  // namespace brennix
