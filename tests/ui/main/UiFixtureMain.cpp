// Writes the window tests' bundles folder, for screenshots and for trying the windows by hand:
//   ui-fixture <folder>
#include <iostream>

#include "support/ui/UiLibraryFixture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: ui-fixture <folder>\n";
        return 2;
    }
    brennix::test::UiLibraryFixture::write(argv[1]);
    std::cout << argv[1] << "\n";
    return 0;
}
