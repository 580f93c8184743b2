/*
 * Writes, reads, copies and compares disk images by running qemu-io and qemu-img. The image
 * functions build an argument list, hand it to `runProgram` and judge the exit code and, for
 * patterns, the printed text as well.
 */
#include "support/DiskImageTools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/process/args.hpp>
#include <boost/process/async.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>

#include "support/BoundedWait.h"

namespace brennix::test {

namespace {

// The program's file in a folder of PATH; the name itself when none holds it. Looked up here
// rather than by Boost's search, which takes the locale LANG names and fails where that locale
// is not installed (the window tests name one).
std::filesystem::path programOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        // For "/a:/b" the first pass tries "/a" and leaves "/b"; the second finds no colon, tries
        // the whole rest and leaves nothing, which ends the loop.
        const auto colon = folders.find(':');
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(0, colon)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    }
    return program;
}

}  // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments) {
    namespace bp = boost::process;
    boost::asio::io_context context;
    std::future<std::string> output;
    std::future<std::string> errorOutput;
    std::error_code launchError;
    // Both outputs are read through `context` while it runs, so a child that prints a lot does not
    // block on a full pipe. The futures become ready only by running `context`.
    bp::child child(bp::exe = programOnPath(program).string(), bp::args = arguments, bp::std_in.close(),
                    (bp::std_out > output), (bp::std_err > errorOutput), context, launchError);
    if (launchError) return {-1, {}, launchError.message()};
    // Its output ends when it does; a program still running after the limit is stopped, and the
    // run is a failure that names it.
    context.run_for(kEventLimit);
    // The context stops by itself when both pipes have ended; if it has not, the time ran out.
    if (!context.stopped()) {
        child.terminate();
        // The futures stay unread here: nothing runs the context any more, so `get()` could block.
        return {
            -1, {}, program + " did not end within " + std::to_string(kEventLimit.count()) + " s"};
    }
    // Reaps the child, so that `exit_code()` is its final status.
    child.wait();
    return {child.exit_code(), output.get(), errorOutput.get()};
}

namespace {

// For ("write", 65536, 512, 171) this gives "write -P 0xab 65536 512". With a five-letter verb the
// longest text is 61 characters, which fits the buffer.
std::string patternCommand(const char* verb, std::int64_t offset, std::int64_t length, int byte) {
    char command[96];
    std::snprintf(command, sizeof command, "%s -P 0x%02x %lld %lld", verb, byte,
                  static_cast<long long>(offset), static_cast<long long>(length));
    return command;
}

}  // namespace

void writeDiskPattern(const std::filesystem::path& image, const std::string& format,
                      std::int64_t offset, std::int64_t length, int byte) {
    const auto result = runProgram(
        "qemu-io",
        {"-f", format, "-c", patternCommand("write", offset, length, byte), image.string()});
    // A failed ASSERT leaves just this function; the calling test goes on unless it checks for
    // fatal failures.
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errorOutput;
    ASSERT_NE(result.output.find("wrote"), std::string::npos) << result.output;
}

bool readsDiskPattern(const std::filesystem::path& image, const std::string& format,
                      std::int64_t offset, std::int64_t length, int byte) {
    const auto result = runProgram(
        "qemu-io",
        {"-r", "-f", format, "-c", patternCommand("read", offset, length, byte), image.string()});
    // The exit code is not taken as enough: the output must also report a read and no pattern
    // mismatch.
    return result.exitCode == 0 &&
           result.output.find("Pattern verification failed") == std::string::npos &&
           result.output.find("read ") != std::string::npos;
}

void keepDiskContents(const std::filesystem::path& image, const std::string& format,
                      const std::filesystem::path& copy) {
    // `-U` lets qemu-img open an image that another process, such as a running guest, holds
    // locked.
    const auto result = runProgram(
        "qemu-img", {"convert", "-U", "-f", format, "-O", "qcow2", image.string(), copy.string()});
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errorOutput;
}

std::string diskContentsDifference(const std::filesystem::path& copy,
                                   const std::filesystem::path& image, const std::string& format) {
    const auto result = runProgram(
        "qemu-img", {"compare", "-U", "-f", "qcow2", "-F", format, copy.string(), image.string()});
    // Any code but 0 yields a text, so a comparison that could not run also counts as a
    // difference.
    if (result.exitCode == 0) return {};
    return "qemu-img compare " + image.string() + ": " + result.output + result.errorOutput;
}

}  // namespace brennix::test
