// Writes the window tests' bundles folder, for screenshots and for trying the windows by hand:
//   ui-fixture <folder> [--guest <name>]... [--snapshots <machine>]...
// Each --guest adds a bundle of the test guest (BRENNIX_TEST_GUEST_DIR) under that name; each
// --snapshots gives a machine the fixture's five snapshots.
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/ui/UiLibraryFixture.h"

namespace {
constexpr const char* kUsage =
    "usage: ui-fixture <folder> [--guest <name>]... [--snapshots <machine>]...\n";
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc % 2 != 0) {
        std::cerr << kUsage;
        return 2;
    }
    brennix::test::UiLibraryFixture::write(argv[1]);
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--snapshots") {
            brennix::test::UiLibraryFixture::writeSnapshots(argv[1], argv[i + 1]);
            continue;
        }
        if (std::string(argv[i]) != "--guest") {
            std::cerr << kUsage;
            return 2;
        }
        if (!brennix::test::UiLibraryFixture::addTestGuest(argv[1], argv[i + 1], false)) {
            std::cerr << "ui-fixture: the test guest is not built (BRENNIX_TEST_GUEST_DIR)\n";
            return 1;
        }
    }
    std::cout << argv[1] << "\n";
    return 0;
}
