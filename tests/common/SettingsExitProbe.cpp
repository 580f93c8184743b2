// A program whose last act, at the process's end, reads a settings file from a destructor: the
// way the application's stores write their last stamps while the exit handlers run. Its holder
// is made before the settings code's own objects, so it is destroyed after them. Prints "ok"
// and exits 0 when the read still answers the empty object of a missing file.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/SettingsFile.h"

namespace {

std::string missingPath;

struct ReaderAtExit {
    ~ReaderAtExit() {
        const brennix::common::SettingsFile file(missingPath);
        const auto object = file.snapshot();
        const bool alive = object && object->is_object() && object->empty();
        std::printf("%s\n", alive ? "ok" : "the empty object was already destroyed");
        std::fflush(stdout);
        if (!alive) ::_exit(3);
    }
};

ReaderAtExit& readerAtExit() {
    static ReaderAtExit reader;
    return reader;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    missingPath = argv[1];
    readerAtExit();
    const brennix::common::SettingsFile file(missingPath);
    (void)file.snapshot();
    return 0;
}
