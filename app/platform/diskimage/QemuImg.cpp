#include "platform/diskimage/QemuImg.h"

#include <boost/asio/io_context.hpp>
#include <boost/process/args.hpp>
#include <boost/process/async.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <future>
#include <system_error>

#include "common/ProgramSearch.h"
#include "platform/diskimage/DiskImageError.h"

namespace brennix {

namespace {

// Looked up without boost's path search: its paths take the user's locale, and a locale that is
// named in the environment but not installed would make every disk operation throw.
std::string qemuImgProgram() {
    return common::findProgram("qemu-img").value_or("/usr/bin/qemu-img").string();
}

}  // namespace

QemuImgResult runQemuImg(const std::vector<std::string>& arguments,
                         std::optional<std::chrono::seconds> bound) {
    namespace bp = boost::process;
    boost::asio::io_context context;
    std::future<std::string> output;
    std::future<std::string> errorOutput;
    std::error_code launchError;
    bp::child child(bp::exe = qemuImgProgram(), bp::args = arguments, bp::std_in.close(),
                    (bp::std_out > output), (bp::std_err > errorOutput), context, launchError);
    if (launchError) {
        throw DiskImageError("cannot run qemu-img: " + launchError.message());
    }
    if (!bound) {
        context.run();
    } else if (context.run_for(*bound); !context.stopped()) {
        // Its output ends when it does.
        std::error_code ignored;
        child.terminate(ignored);
        context.run();
        throw DiskImageError("qemu-img did not finish within " + std::to_string(bound->count()) +
                             " s");
    }
    child.wait();
    return {child.exit_code(), output.get(), errorOutput.get()};
}

std::string trimmedText(const std::string& text) {
    const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace brennix
