#include "support/DiskImageTools.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/process/args.hpp>
#include <boost/process/async.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#include <cstdio>
#include <future>

#include "support/BoundedWait.h"

namespace brennix::test {

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments) {
    namespace bp = boost::process;
    boost::asio::io_context context;
    std::future<std::string> output;
    std::future<std::string> errorOutput;
    std::error_code launchError;
    bp::child child(bp::exe = bp::search_path(program), bp::args = arguments, bp::std_in.close(),
                    (bp::std_out > output), (bp::std_err > errorOutput), context, launchError);
    if (launchError) return {-1, {}, launchError.message()};
    // Its output ends when it does; a program still running after the limit is stopped, and the
    // run is a failure that names it.
    context.run_for(kEventLimit);
    if (!context.stopped()) {
        child.terminate();
        return {
            -1, {}, program + " did not end within " + std::to_string(kEventLimit.count()) + " s"};
    }
    child.wait();
    return {child.exit_code(), output.get(), errorOutput.get()};
}

namespace {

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
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errorOutput;
    ASSERT_NE(result.output.find("wrote"), std::string::npos) << result.output;
}

bool readsDiskPattern(const std::filesystem::path& image, const std::string& format,
                      std::int64_t offset, std::int64_t length, int byte) {
    const auto result = runProgram(
        "qemu-io",
        {"-r", "-f", format, "-c", patternCommand("read", offset, length, byte), image.string()});
    return result.exitCode == 0 &&
           result.output.find("Pattern verification failed") == std::string::npos &&
           result.output.find("read ") != std::string::npos;
}

void keepDiskContents(const std::filesystem::path& image, const std::string& format,
                      const std::filesystem::path& copy) {
    const auto result = runProgram(
        "qemu-img", {"convert", "-U", "-f", format, "-O", "qcow2", image.string(), copy.string()});
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errorOutput;
}

std::string diskContentsDifference(const std::filesystem::path& copy,
                                   const std::filesystem::path& image, const std::string& format) {
    const auto result = runProgram(
        "qemu-img", {"compare", "-U", "-f", "qcow2", "-F", format, copy.string(), image.string()});
    if (result.exitCode == 0) return {};
    return "qemu-img compare " + image.string() + ": " + result.output + result.errorOutput;
}

}  // namespace brennix::test
