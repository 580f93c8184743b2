#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "library/BrennixManager.h"
#include "library/MachineTarget.h"
#include "support/ui/UiLibraryFixture.h"

namespace brennix::test {

// One way another machine comes to bear a name while something opened on its former bearer
// stays open: `replace` leaves another machine named `opened` and answers where the opened
// machine went (empty when it is gone).
struct IdentitySwap {
    const char* what;
    std::string opened;
    std::function<std::string(BrennixManager&)> replace;
};

// The two ways, through the library as a request would: `opened` renamed away and `partner`
// renamed to its name; `replaced` deleted and a clone of `cloned` made under its name.
inline std::vector<IdentitySwap> identitySwaps(const std::string& opened,
                                               const std::string& partner,
                                               const std::string& replaced,
                                               const std::string& cloned) {
    return {
        {"names swapped", opened,
         [opened, partner](BrennixManager& library) {
             const std::string moved = opened + " moved";
             EXPECT_TRUE(library.renameVirtualMachine(opened, moved).success);
             EXPECT_TRUE(library.renameVirtualMachine(partner, opened).success);
             return moved;
         }},
        {"deleted and a clone made under its name", replaced,
         [replaced, cloned](BrennixManager& library) {
             EXPECT_TRUE(
                 library.deleteVirtualMachine(MachineTarget::resolvedNow(replaced)).success);
             UiLibraryFixture::writeDiskImages(library, cloned);
             EXPECT_TRUE(
                 library.cloneVirtualMachine(MachineTarget::resolvedNow(cloned), replaced, true)
                     .success);
             return std::string();
         }},
    };
}

// Every file under `folder` with its bytes, by relative path; none when it is not there.
inline std::map<std::string, std::string> filesUnder(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[std::filesystem::relative(entry.path(), folder).string()] =
            std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

// The files of both machines of a swap, the one bearing the name and the one that went.
struct SwapFiles {
    std::map<std::string, std::string> standing;
    std::map<std::string, std::string> moved;
    bool operator==(const SwapFiles&) const = default;
};

inline SwapFiles swapFiles(BrennixManager& library, const std::string& opened,
                           const std::string& movedTo) {
    SwapFiles files;
    files.standing = filesUnder(*library.bundleURL(opened));
    if (!movedTo.empty()) files.moved = filesUnder(*library.bundleURL(movedTo));
    return files;
}

}  // namespace brennix::test
