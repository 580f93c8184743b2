#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brennix::bench {

// What the soak finds on disk and in /proc once every client has ended and every machine is
// stopped. Each finding is one line that names the file or process and what is wrong.

// Every bundle of the bundles folder: its config.json reads and names the bundle; a listed
// machine has a bundle and a bundle is listed; the snapshot stores (every record has its
// bundle with a configuration, every entry of a store folder has a record, every store belongs
// to a machine); the checkpoint stores (every layer a record names exists, every file of a
// "checkpoints" folder is the list, an active overlay of a disk of the machine or a recorded
// layer); and hidden leftovers of unfinished work in the bundles and snapshot folders.
std::vector<std::string> libraryFindings(const std::filesystem::path& bundles,
                                         const std::vector<std::string>& listedMachines);

// The QEMU processes whose command line names a file under `bundles`, as "pid: bundle".
std::vector<std::string> emulatorsUnder(const std::filesystem::path& bundles);

// The resident size (kB) and open descriptors of a process; none once it is gone. Of the
// resident size, `anonymousKiB` is the process's own memory (heap, stacks); the rest is pages
// of mapped files, mostly the code of the program and its libraries, which grows as work runs
// code for the first time and is no memory the process keeps.
struct ProcessUse {
    std::size_t residentKiB = 0;
    std::size_t anonymousKiB = 0;
    std::size_t descriptors = 0;
};
std::optional<ProcessUse> processUse(pid_t pid);

// The open descriptors of a process by what they lead to ("socket", "pipe",
// "anon_inode:[eventfd]", a file's folder), most frequent first, as "count kind" lines.
std::vector<std::string> descriptorKinds(pid_t pid);

}  // namespace brennix::bench
