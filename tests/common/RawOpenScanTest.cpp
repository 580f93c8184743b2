// Every file the programs open by its path goes through common::openRegularFile (or a reader
// built on it). This scan reads the sources of both programs as the build finds them and names
// each place that opens a path some other way, so that one added later fails here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "SourceTree.h"

namespace brennix::common {
namespace {

namespace fs = std::filesystem;

const fs::path& kSourceDir = sourceTree();

// A text with its comments and the contents of its string and character literals blanked out
// (line breaks kept), so that a word in a comment or a message is not taken for a call.
std::string codeOnly(std::string_view text) {
    std::string code(text);
    enum class In { code, lineComment, blockComment, string, character, raw } in = In::code;
    std::string rawEnd;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        const char next = i + 1 < code.size() ? code[i + 1] : '\0';
        auto blank = [&](std::size_t at) {
            if (code[at] != '\n') code[at] = ' ';
        };
        switch (in) {
            case In::code:
                if (c == '/' && next == '/') {
                    in = In::lineComment;
                    blank(i);
                } else if (c == '/' && next == '*') {
                    in = In::blockComment;
                    blank(i);
                } else if (c == 'R' && next == '"' &&
                           (i == 0 || !(std::isalnum(static_cast<unsigned char>(code[i - 1])) ||
                                        code[i - 1] == '_'))) {
                    const std::size_t open = code.find('(', i + 2);
                    if (open == std::string::npos) break;
                    rawEnd = ")" + code.substr(i + 2, open - i - 2) + "\"";
                    in = In::raw;
                    i = open;
                } else if (c == '"') {
                    in = In::string;
                } else if (c == '\'' &&
                           !(i > 0 && std::isxdigit(static_cast<unsigned char>(code[i - 1])))) {
                    in = In::character;
                }
                break;
            case In::lineComment:
                if (c == '\n') {
                    in = In::code;
                } else {
                    blank(i);
                }
                break;
            case In::blockComment:
                if (c == '*' && next == '/') {
                    blank(i);
                    blank(i + 1);
                    ++i;
                    in = In::code;
                } else {
                    blank(i);
                }
                break;
            case In::string:
            case In::character:
                if (c == '\\') {
                    blank(i);
                    if (i + 1 < code.size()) blank(++i);
                } else if (c == (in == In::string ? '"' : '\'')) {
                    in = In::code;
                } else {
                    blank(i);
                }
                break;
            case In::raw:
                if (code.compare(i, rawEnd.size(), rawEnd) == 0) {
                    i += rawEnd.size() - 1;
                    in = In::code;
                } else {
                    blank(i);
                }
                break;
        }
    }
    return code;
}

// The ways of opening a file by its path that bypass the one opener: the system's open calls
// (a bare call that passes O_ flags, or one qualified as the global one), the C library's, the
// standard streams and Qt's files and picture loaders.
const std::vector<std::regex>& rawOpenPatterns() {
    static const std::vector<std::regex> patterns{
        std::regex(R"((^|[^\w.>:])::(open|open64|openat|openat2|creat)\s*\()"),
        std::regex(R"((^|[^\w.>:])(open|open64|openat|openat2|creat)\s*\([^;]*\bO_[A-Z]+)"),
        std::regex(R"(\b(fopen|fopen64|freopen)\s*\()"),
        std::regex(R"(\bstd::(basic_)?(i|o)?fstream\b)"),
        std::regex(R"(\bQFile\s+\w+\s*[({])"),
        std::regex(R"(\bQFile\s*[({])"),
        std::regex(
            R"(\b(QPixmap|QImage|QImageReader|QIcon|QMovie)\s*[({]\s*(QString::|QString\(|path|file))"),
    };
    return patterns;
}

// A raw open that stays, because what it opens is not a regular file at a path a user or a
// client can change: its file, a fragment of its line, and why.
struct Allowed {
    std::string_view file;
    std::string_view fragment;
    std::string_view reason;
};

const std::vector<Allowed>& allowedRawOpens() {
    static const std::vector<Allowed> allowed{
        {"common/RegularFile.cpp", "", "the one opener itself"},
        {"app/server/http/HTTPServer.cpp", "\"/dev/null\"",
         "a device kept open as a spare descriptor"},
        {"app/platform/virt/ChildProcess.cpp", "\"/dev/null\"",
         "a device for a child's standard streams"},
        {"app/platform/virt/ChildProcess.cpp", "::open(path, O_WRONLY",
         "/proc/self files of a child between fork and exec, where only system calls may run"},
        {"app/platform/virt/HostProbe.cpp", "\"/dev/kvm\"", "the KVM device, probed"},
        {"app/platform/usb/HostUsbDevice.cpp", "::open(node.c_str()",
         "a USB device node under /dev/bus/usb, opened for passthrough"},
        {"app/stores/SnapshotManager+Copies.cpp", "O_DIRECTORY", "a folder, to flush it"},
        {"app/ui/configeditor/model/DiskPageLogic.cpp", "O_DIRECTORY", "a folder, to flush it"},
        {"app/platform/virt/QemuMachine.cpp", "O_DIRECTORY", "a folder, to flush it"},
        {"app/platform/virt/RunFolder.cpp", "O_DIRECTORY", "a run folder, walked by descriptor"},
        {"app/platform/fs/TreeCopy.cpp", "O_DIRECTORY", "a folder of a copy, walked by descriptor"},
        {"app/platform/fs/FolderMoves.cpp", "O_DIRECTORY", "a folder, to flush or walk it"},
        {"app/ui/whatsnew/view/WhatsNewView.cpp", "QFile file(QStringLiteral(",
         "a resource compiled into the program, not a file on disk"},
        {"app/ui/components/view/SymbolIcon.cpp", "QIcon(path)",
         "a resource compiled into the program (\":/\" paths only), not a file on disk"},
    };
    return allowed;
}

struct RawOpen {
    std::string file;  // relative to the source tree
    std::size_t line;
    std::string text;
};

bool isAllowed(const RawOpen& found) {
    for (const Allowed& allowed : allowedRawOpens()) {
        if (found.file == allowed.file && found.text.find(allowed.fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The raw opens in `text` (a source file's whole content), by line.
std::vector<std::pair<std::size_t, std::string>> rawOpensIn(const std::string& text) {
    std::vector<std::pair<std::size_t, std::string>> found;
    std::istringstream code(codeOnly(text));
    std::istringstream original(text);
    std::string codeLine;
    std::string originalLine;
    // A call may continue on the next line: each line is matched with the one after it.
    std::vector<std::string> codeLines;
    std::vector<std::string> originalLines;
    while (std::getline(code, codeLine) && std::getline(original, originalLine)) {
        codeLines.push_back(codeLine);
        originalLines.push_back(originalLine);
    }
    for (std::size_t i = 0; i < codeLines.size(); ++i) {
        // Most lines hold none of the words the patterns start with.
        const std::string& line = codeLines[i];
        if (line.find("open") == std::string::npos && line.find("creat") == std::string::npos &&
            line.find("fstream") == std::string::npos && line.find("Q") == std::string::npos) {
            continue;
        }
        const std::string joined = line + (i + 1 < codeLines.size() ? " " + codeLines[i + 1] : "");
        for (const std::regex& pattern : rawOpenPatterns()) {
            std::smatch match;
            if (!std::regex_search(joined, match, pattern)) continue;
            // Counted on the line where the call starts.
            if (static_cast<std::size_t>(match.position(0)) >= codeLines[i].size()) continue;
            found.emplace_back(
                i + 1, originalLines[i] +
                           (i + 1 < originalLines.size() ? " " + originalLines[i + 1] : ""));
            break;
        }
    }
    return found;
}

TEST(RawOpenScanTest, FindsEachWayOfOpeningAPathAndNothingElse) {
    struct Case {
        std::string code;
        bool raw;
    };
    const Case cases[] = {
        {"const int fd = ::open(path.c_str(), O_RDONLY);", true},
        {"int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);", true},
        {"const int fd = ::open(path.c_str(),\n    flags);", true},
        {"fd = openat(folder, name, O_RDONLY | O_CLOEXEC);", true},
        {"FILE* f = fopen(\"x\", \"r\");", true},
        {"std::ifstream in(path, std::ios::binary);", true},
        {"std::ofstream out(path);", true},
        {"std::fstream image(path, std::ios::in | std::ios::out);", true},
        {"QFile file(QString::fromStdString(path));", true},
        {"state.preview = QPixmap(QString::fromStdString(preview->string()));", true},
        // Not opens of a path: members, other functions, words in comments and texts.
        {"QWidget* open(const std::string& id);", false},
        {"writer = MovieWriter::open(url_, width, height);", false},
        {"router.open(\"settings\");", false},
        {"// ::open(path, O_RDONLY) would wait on a pipe", false},
        {"message = \"std::ifstream failed: ::open(x, O_RDONLY)\";", false},
        {"if (!QFile::exists(name)) continue;", false},
        {"#include <fstream>", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!rawOpensIn(c.code).empty(), c.raw) << c.code;
    }
}

TEST(RawOpenScanTest, NoSourceOpensAPathOutsideTheOneOpener) {
    std::vector<RawOpen> found;
    std::size_t scanned = 0;
    for (const char* folder : {"app", "common", "cli"}) {
        ASSERT_TRUE(fs::is_directory(kSourceDir / folder)) << kSourceDir / folder;
        for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / folder)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            ++scanned;
            const std::string file = fs::relative(entry.path(), kSourceDir).generic_string();
            for (auto& [line, code] : rawOpensIn(text)) {
                RawOpen open{file, line, std::move(code)};
                if (!isAllowed(open)) found.push_back(std::move(open));
            }
        }
    }
    ASSERT_GT(scanned, 0u) << "no sources under " << kSourceDir;
    std::string report;
    for (const RawOpen& open : found) {
        report += open.file + ":" + std::to_string(open.line) + ": " + open.text + "\n";
    }
    EXPECT_TRUE(found.empty()) << "opens a path without common::openRegularFile:\n" << report;
}

}  // namespace
}  // namespace brennix::common
