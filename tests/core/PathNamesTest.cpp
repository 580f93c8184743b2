/*
 * Checks the two path rules with tables of cases: which names may serve as a single path
 * component, and which paths lie within a folder.
 */
#include "core/PathNames.h"

#include <gtest/gtest.h>

#include <string>

namespace brennix {
namespace {

TEST(PathNamesTest, ValidPathComponents) {
    // The explicit length 3 keeps the embedded NUL in the last name; built from the bare literal,
    // the string would stop at "a", which is valid.
    const std::pair<std::string, bool> cases[] = {
        {"Ubuntu 24.04", true}, {".hidden", true},   {"..x", true},  {"a:b", true},
        {"", false},            {".", false},        {"..", false},  {"a/b", false},
        {"/", false},           {"../x", false},     {std::string("a\0b", 3), false},
    };
    for (const auto& [name, valid] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(isValidPathComponent(name), valid);
    }
}

// Relative paths are taken from the folder: "../vms2" becomes /data/vms2 and is outside, while
// "a/../b" becomes /data/vms/b. Comparing text prefixes would wrongly accept /data/vms2/a.
TEST(PathNamesTest, InsideFolderComparesComponentsAfterNormalising) {
    struct Case {
        const char* folder;
        const char* path;
        bool inside;
    };
    const Case cases[] = {
        {"/data/vms", "/data/vms/a.zelk/config.json", true},
        {"/data/vms", "/data/vms", true},
        {"/data/vms/", "/data/vms/a", true},
        {"/data/vms", "a.zelk/disk.img", true},
        {"/data/vms", "a/../b", true},
        {"/data/vms", "/data/vms2/a", false},
        {"/data/vms", "/data/vms/../etc/passwd", false},
        {"/data/vms", "../vms2", false},
        {"/data/vms", "/etc", false},
        {"/data/vms", "/data", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + c.path);
        EXPECT_EQ(isInsideFolder(c.folder, c.path), c.inside);
    }
}

}  // namespace
}  // namespace brennix
