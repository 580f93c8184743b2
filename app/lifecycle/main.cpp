#include <cstdio>
#include <cstring>

#include "core/BrennixVersion.h"

namespace {

void printUsage() {
    std::printf(
        "Usage: brennix [--version] [--help]\n"
        "\n"
        "Brennix creates, configures and runs virtual machines.\n"
        "\n"
        "Options:\n"
        "  --version  print the version and exit\n"
        "  --help     print this help and exit\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view version = brennix::kAppVersion;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%.*s\n", int(version.size()), version.data());
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage();
            return 0;
        }
        std::fprintf(stderr, "brennix: unknown option '%s'\n", argv[i]);
        printUsage();
        return 2;
    }
    std::printf("Brennix %.*s\n", int(version.size()), version.data());
    std::printf("The application window is not built yet; see README.md.\n");
    return 0;
}
