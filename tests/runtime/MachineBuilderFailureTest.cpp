/*
 * Drives the machine build into a table of failures and checks that each one yields no machine and
 * exactly one message, sent to the right place. A table entry spoils the bundle, the context or
 * the configuration and returns the message it expects; the parameterized test then builds and
 * compares alerts and log lines. Every entry runs with all three routes, so a new entry is tested
 * three times without further code. A separate small fixture covers a bad machine name, which does
 * not fit the table.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include "BuilderTestFixture.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/RemoteRequest.h"
#include "core/UserDefaultManager.h"

namespace brennix {
namespace {

using test::LogLine;
using Alert = test::RecordingAlertPresenter::Alert;

// Where a failure's message goes, by the build's source.
enum class Route { ui, remote, uiDuringRemoteRequest };

// Declared ahead because the signature in FailureCase mentions the fixture, whose definition
// follows.
class MachineBuilderFailureTest;

struct FailureCase {
    // Also becomes part of the test's name, so two entries must still differ after their
    // punctuation and spaces turn into underscores.
    const char* name;
    // Prepares the bundle, the context and the configuration; answers the expected message.
    std::function<std::string(MachineBuilderFailureTest&, VirtualMachineConfig&)> arrange;
};

// The parameter is an index into failureCases() and a route, not the entry itself. The using
// declarations make inherited members public, because the table's lambdas are not members of the
// fixture and could not reach protected ones.
class MachineBuilderFailureTest
    : public test::BuilderTestFixture,
      public ::testing::WithParamInterface<std::tuple<std::size_t, Route>> {
public:
    using BuilderTestFixture::bundle;
    using BuilderTestFixture::bundleDisk;
    using BuilderTestFixture::bundles;
    using BuilderTestFixture::context;
    using BuilderTestFixture::writeBundleFile;
    std::string identifier() const { return (bundle() / "MachineIdentifier").string(); }
};

// The table is a local static, built on first call, so the instantiation below can ask for its
// size without depending on the order in which globals are initialized. It stands after the
// fixture because the lambdas use the complete class.
const std::vector<FailureCase>& failureCases() {
    using T = MachineBuilderFailureTest;
    static const std::vector<FailureCase> cases{
        {"identifier missing",
         [](T& t, VirtualMachineConfig&) {
             std::filesystem::remove(t.identifier());
             return "Failed to retrieve the machine identifier data. Error: The file " +
                    t.identifier() + " cannot be read: No such file or directory";
         }},
        {"identifier of 15 bytes",
         [](T& t, VirtualMachineConfig&) {
             // Truncates the existing identifier and writes 15 bytes, one short of the required
             // 16, so the file is readable and its length alone is at fault.
             std::ofstream(t.identifier(), std::ios::binary | std::ios::trunc)
                 << std::string(15, 'x');
             return "Failed to retrieve the machine identifier data. Error: The file " +
                    t.identifier() + " holds 15 bytes; a machine identifier is 16 bytes.";
         }},
        {"root file system that cannot be attached",
         [](T& t, VirtualMachineConfig& config) {
             // The kernel is written as a proper file so that the build gets past it; the folder
             // in the place of the root file system is then what fails.
             t.writeBundleFile("vmlinuz");
             std::filesystem::create_directories(t.bundle() / "rootfs");
             config.linuxBootImage.kernel.path = "vmlinuz";
             config.linuxBootImage.rootfs.path = "rootfs";
             return std::string("Error initializing the boot images. Error: The root file "
                                "system rootfs is not a regular file.");
         }},
        // A boot file is named as configured: no path of this computer's reaches a remote user.
        {"kernel missing",
         [](T&, VirtualMachineConfig& config) {
             // The path is configured but no such file is written, which is the whole setup.
             config.linuxBootImage.kernel.path = "vmlinuz";
             return std::string("Error initializing the boot images. Error: The kernel file "
                                "vmlinuz does not exist.");
         }},
        {"initial RAM disk that is a folder",
         [](T& t, VirtualMachineConfig& config) {
             t.writeBundleFile("vmlinuz");
             std::filesystem::create_directories(t.bundle() / "boot" / "initrd");
             config.linuxBootImage.kernel.path = "vmlinuz";
             config.linuxBootImage.ramdisk.path = "boot/initrd";
             return std::string("Error initializing the boot images. Error: The initial RAM "
                                "disk file boot/initrd is not a regular file.");
         }},
        {"kernel outside the bundle",
         [](T& t, VirtualMachineConfig& config) {
             // The file is created in the folder that holds the bundles, so "../k" does exist. The
             // failure is therefore about where it lies and not about a missing file.
             std::ofstream(t.bundles() / "k") << "kernel";
             config.linuxBootImage.kernel.path = "../k";
             return std::string("Error initializing the boot images. Error: The file ../k is "
                                "outside the machine's bundle.");
         }},
        {"kernel reached through a symbolic link out of the bundle",
         [](T& t, VirtualMachineConfig& config) {
             std::ofstream(t.bundles() / "k") << "kernel";
             // Here the configured path looks as if it were inside the bundle, and just its target
             // is not. A check on the path's text alone would let it through; the link has to be
             // followed.
             std::filesystem::create_symlink(t.bundles() / "k", t.bundle() / "vmlinuz");
             config.linuxBootImage.kernel.path = "vmlinuz";
             return std::string("Error initializing the boot images. Error: The file vmlinuz "
                                "is outside the machine's bundle.");
         }},
        {"disk image that cannot be attached",
         [](T& t, VirtualMachineConfig& config) {
             Disk disk;
             disk.id = common::UUID::random();
             disk.name = "d";
             // A folder at the image's path exists, so this does not end as a missing file; the
             // error comes from opening it.
             std::filesystem::create_directories(diskImagePath(t.bundle(), disk.id));
             config.disks = {disk};
             // The disk by its name and the system's reason: no host path.
             return std::string("The disk \"d\" could not be opened: Is a directory.");
         }},
        {"linked clone refused",
         [](T& t, VirtualMachineConfig& config) {
             config.disks = {t.bundleDisk("d")};
             // Replaces the context's resolver with one that throws. The expected message is the
             // exception's text unchanged, with no prefix such as the boot image failures have.
             t.context.resolveLinkedCloneLayerChain =
                 [](const common::UUID&, const std::filesystem::path&) -> std::optional<DiskStack> {
                 throw LinkedCloneRefusal("Cannot start: the parent machine \"base\" is missing.");
             };
             return std::string("Cannot start: the parent machine \"base\" is missing.");
         }},
        {"disk file missing",
         [](T& t, VirtualMachineConfig& config) {
             Disk disk;
             disk.id = common::UUID::random();
             disk.name = "d";
             // The missing disk comes first and a usable one second; the build must still end with
             // the one message about the first.
             config.disks = {disk, t.bundleDisk("later")};
             // The disk by its name, in a sentence: no host path for a remote operator.
             return std::string("The image file of the disk \"d\" is missing.");
         }},
        {"network block device of another scheme",
         [](T&, VirtualMachineConfig& config) {
             NetworkBlockDevice nbd;
             nbd.name = "n";
             nbd.url = "nbd+unix:///x?socket=/s";
             config.networkBlockDevices = {nbd};
             return std::string(
                 "Error creating Virtual Machine Invalid network block device URL: "
                 "nbd+unix:///x?socket=/s");
         }},
        {"file-system tag too long",
         [](T&, VirtualMachineConfig&) {
             // The tag comes from the user defaults, not from the configuration, so it is set
             // there. At 37 bytes it is one over the limit of 36.
             UserDefaultManager::shared().set("virtIoMount", std::string(37, 't'));
             return std::string(
                 "Error creating Virtual Machine Invalid virtual machine configuration. The "
                 "file-system tag must be 1 to 36 bytes long.");
         }},
        {"no boot loader",
         [](T& t, VirtualMachineConfig& config) {
             // The resolver answers with no path, so the kernel, given by path and bookmark,
             // yields no boot loader. The result is the validation message and not the "does not
             // exist" of the kernel missing case.
             t.context.resolveBookmark = [](const std::string&, const std::string&, bool,
                                            const std::optional<std::vector<std::uint8_t>>&) {
                 return std::optional<std::filesystem::path>();
             };
             config.linuxBootImage.kernel.path = "/gone/vmlinuz";
             config.linuxBootImage.kernel.bookmark = std::vector<std::uint8_t>{'x'};
             return std::string(
                 "Error creating Virtual Machine Invalid virtual machine configuration. No boot "
                 "loader is set; a machine boots through EFI or a Linux kernel.");
         }},
        {"no processors",
         [](T&, VirtualMachineConfig& config) {
             // One below the lower bound of 1; the upper bound in the message is the one the build
             // reports under this fixture.
             config.cpuMemory.cpuCount = 0;
             return std::string(
                 "Error creating Virtual Machine Invalid virtual machine configuration. The "
                 "processor count 0 is outside the allowed range 1 to 4.");
         }},
        {"64 MB of memory",
         [](T&, VirtualMachineConfig& config) {
             // Half of the 128 MB minimum; the value is in megabytes.
             config.cpuMemory.memorySize = 64;
             return std::string(
                 "Error creating Virtual Machine Invalid virtual machine configuration. The "
                 "memory size 64 MB is outside the allowed range 128 MB to 8192 MB.");
         }},
    };
    return cases;
}

TEST_P(MachineBuilderFailureTest, EndsTheBuildWithOneMessageRoutedBySource) {
    const auto& [index, route] = GetParam();
    auto config = minimalConfig();
    // Must run before the build, since it changes the configuration by reference and the fixture's
    // bundle and context in place. It returns the message because some texts hold paths known only
    // at run time.
    const std::string message = failureCases()[index].arrange(*this, config);
    const auto source = route == Route::remote ? OperationSource::remote : OperationSource::ui;
    std::optional<BuiltMachine> built;
    if (route == Route::uiDuringRemoteRequest) {
        // The scope object marks the remote request for as long as it lives, so the build has to
        // happen inside these braces. The source stays ui: the route tests that the surrounding
        // request, not the source, decides where the message goes.
        RemoteRequestScope scope;
        built = build(config, source);
    } else {
        built = build(config, source);
    }
    EXPECT_FALSE(built);
    // Whole vectors are compared, so a second alert or error line fails the test as surely as a
    // wrong text. Just the plain ui route shows an alert. The log line is filed under the
    // machine's name "vm", except within a remote request, where it is filed under "Server".
    switch (route) {
        case Route::ui:
            EXPECT_EQ(alerts.alerts(), (std::vector<Alert>{{"Error", message, true}}));
            EXPECT_EQ(errorLines(), (std::vector<LogLine>{{"vm", LogType::error, message}}));
            break;
        case Route::remote:
            EXPECT_TRUE(alerts.alerts().empty());
            EXPECT_EQ(errorLines(), (std::vector<LogLine>{{"vm", LogType::error, message}}));
            break;
        case Route::uiDuringRemoteRequest:
            EXPECT_TRUE(alerts.alerts().empty());
            EXPECT_EQ(errorLines(), (std::vector<LogLine>{{"Server", LogType::error, message}}));
            break;
    }
}

std::string routeName(Route route) {
    switch (route) {
        case Route::ui:
            return "ui";
        case Route::remote:
            return "remote";
        case Route::uiDuringRemoteRequest:
            return "uiDuringRemoteRequest";
    }
    // Reached by no enumerator; it gives the function a value for a Route outside the list.
    return "?";
}

// GoogleTest finds this overload through the argument's namespace and prints the route's name in
// failure output instead of raw bytes.
void PrintTo(Route route, std::ostream* out) { *out << routeName(route); }

// Combines every table index with the three routes. The range ends at the table's size, which it
// excludes, so a new entry is picked up by itself.
INSTANTIATE_TEST_SUITE_P(Failures, MachineBuilderFailureTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, failureCases().size()),
                                            ::testing::Values(Route::ui, Route::remote,
                                                              Route::uiDuringRemoteRequest)),
                         [](const auto& info) {
                             std::string name = failureCases()[std::get<0>(info.param)].name;
                             for (auto& c : name) {
                                 // Test names may hold only letters, digits and underscores, so
                                 // "64 MB of memory" on the ui route becomes "64_MB_of_memory_ui".
                                 // The cast is needed because isalnum is undefined for negative
                                 // char values.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name + "_" + routeName(std::get<1>(info.param));
                         });

// A fixture of its own, because the one above takes parameters and cannot be used with TEST_F.
class MachineNameTest : public test::BuilderTestFixture {};

TEST_F(MachineNameTest, RefusesAMachineNameThatIsNoPathComponent) {
    auto config = minimalConfig();
    // Calls the builder directly to pass a name of its own. "../vm" would lead out of the folder
    // that holds the bundles, so it is refused; the log line is still filed under "vm".
    EXPECT_FALSE(buildMachineSpec(context, "../vm", config, OperationSource::remote));
    EXPECT_EQ(
        errorLines(),
        (std::vector<LogLine>{{"vm", LogType::error, "Invalid Virtual Machine name \"../vm\"."}}));
}

}  // namespace
}  // namespace brennix
