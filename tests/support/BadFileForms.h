#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/BoundedWait.h"
#include "support/TestFiles.h"

namespace brennix::test {

// The forms a stored file takes when it is not what its reader wrote.
enum class BadFileForm {
    missing,
    empty,
    garbage,
    folder,
    namedPipe,
    unreadable,
    danglingLink,
    // A link to /dev/zero: a device that never ends.
    deviceLink,
    // A line that is not UTF-8 in front of good content (see placeBadFileForm).
    notUTF8,
};

struct BadFileFormCase {
    BadFileForm form;
    const char* label;
};

inline const std::vector<BadFileFormCase>& badFileForms() {
    static const std::vector<BadFileFormCase> forms{
        {BadFileForm::missing, "missing"},
        {BadFileForm::empty, "empty"},
        {BadFileForm::garbage, "garbage"},
        {BadFileForm::folder, "a folder"},
        {BadFileForm::namedPipe, "a named pipe"},
        {BadFileForm::unreadable, "unreadable"},
        {BadFileForm::danglingLink, "a dangling link"},
    };
    return forms;
}

// The forms a reader that shows what a store holds meets besides badFileForms(): a link to a
// device that never ends; and, for a store of lines, a line that is not UTF-8 among good ones.
inline const std::vector<BadFileFormCase>& displayBadFileForms(bool lines = false) {
    static const std::vector<BadFileFormCase> forms = [] {
        auto all = badFileForms();
        all.push_back({BadFileForm::deviceLink, "a link to /dev/zero"});
        return all;
    }();
    static const std::vector<BadFileFormCase> lineForms = [] {
        auto all = forms;
        all.push_back({BadFileForm::notUTF8, "a line that is not UTF-8"});
        return all;
    }();
    return lines ? lineForms : forms;
}

// Whether the form can be made here: a file without read permission still reads for root
// (see WithoutPermissionOverride for a reader that cannot override it).
inline bool badFileFormPossible(BadFileForm form) {
    return form != BadFileForm::unreadable || ::geteuid() != 0;
}

// While it lives, the process cannot override file permissions, so that a file without read
// permission really fails to read (EACCES). Run as root, the whole process (every thread) takes
// the effective user and group "nobody", which drops the capabilities that override permissions; the
// folders above `path` and the files `alsoReadable` (with their folders) are opened for reading
// meanwhile, so that the file itself is what cannot be read. Anyone else needs nothing.
class WithoutPermissionOverride {
public:
    static constexpr uid_t kNobody = 65534;

    explicit WithoutPermissionOverride(
        const std::filesystem::path& path,
        const std::vector<std::filesystem::path>& alsoReadable = {}) {
        if (::geteuid() != 0) return;
        openFoldersAbove(path);
        for (const auto& file : alsoReadable) {
            openFoldersAbove(file);
            open(file, S_IROTH);
        }
        // The group too: root's group would otherwise decide on root's files and folders.
        if (::setegid(kNobody) != 0 || ::seteuid(kNobody) != 0) {
            ADD_FAILURE() << "cannot take the effective user " << kNobody << ": "
                          << std::strerror(errno);
            ::setegid(0);
            return;
        }
        // A change of user makes the process undumpable, and its /proc entries root's.
        ::prctl(PR_SET_DUMPABLE, 1);
        switched_ = true;
    }
    ~WithoutPermissionOverride() {
        if (switched_ && (::seteuid(0) != 0 || ::setegid(0) != 0)) {
            ADD_FAILURE() << "cannot take the effective user root again";
        }
        if (switched_) ::prctl(PR_SET_DUMPABLE, 1);
        for (auto entry = opened_.rbegin(); entry != opened_.rend(); ++entry) {
            ::chmod(entry->first.c_str(), entry->second);
        }
    }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

private:
    void open(const std::filesystem::path& entry, mode_t bits) {
        struct stat info {};
        if (::stat(entry.c_str(), &info) != 0 || (info.st_mode & bits) == bits) return;
        if (::chmod(entry.c_str(), (info.st_mode & 07777) | bits) == 0) {
            opened_.emplace_back(entry, info.st_mode & 07777);
        }
    }
    void openFoldersAbove(const std::filesystem::path& path) {
        for (std::filesystem::path folder = path.parent_path();
             !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
            open(folder, S_IROTH | S_IXOTH);
        }
    }

    bool switched_ = false;
    std::vector<std::pair<std::filesystem::path, mode_t>> opened_;
};

// Replaces whatever is at `path` with the form (its folder made when missing). For notUTF8,
// `good` is the content that follows the line that is not UTF-8.
inline void placeBadFileForm(const std::filesystem::path& path, BadFileForm form,
                             const std::string& good = {}) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::filesystem::create_directories(path.parent_path(), ignored);
    switch (form) {
        case BadFileForm::missing:
            break;
        case BadFileForm::empty:
            writeText(path, "");
            break;
        case BadFileForm::garbage:
            writeText(path, "\x01not json {");
            break;
        case BadFileForm::folder:
            std::filesystem::create_directory(path);
            break;
        case BadFileForm::namedPipe:
            ::mkfifo(path.c_str(), 0600);
            break;
        case BadFileForm::unreadable:
            writeText(path, "[]");
            std::filesystem::permissions(path, std::filesystem::perms::none);
            break;
        case BadFileForm::danglingLink:
            std::filesystem::create_symlink(path.parent_path() / "nowhere", path);
            break;
        case BadFileForm::deviceLink:
            std::filesystem::create_symlink("/dev/zero", path);
            break;
        case BadFileForm::notUTF8:
            writeText(path, "\xff\xfe not UTF-8\n" + good);
            break;
    }
}

// The system's reason for the forms whose reason does not depend on the reader; none for the
// others (a decoder's text, or a link's, which depends on whether the reader follows links).
inline std::optional<std::string> badFileFormReason(BadFileForm form) {
    switch (form) {
        case BadFileForm::folder:
            return std::string(std::strerror(EISDIR));
        case BadFileForm::namedPipe:
        case BadFileForm::deviceLink:
            return std::string("not a regular file");
        case BadFileForm::unreadable:
            return std::string(std::strerror(EACCES));
        default:
            return std::nullopt;
    }
}

// Runs `act` on this thread and answers what it answered. A watchdog fails the test when it has
// not come back within the event limit, and then releases a reader or a writer that waits on a
// named pipe at `path` by opening the pipe the other way and closing it again.
inline std::string answersWithoutHanging(const std::filesystem::path& path,
                                         const std::function<std::string()>& act) {
    std::promise<void> finished;
    std::thread watchdog([&path, done = finished.get_future()] {
        if (done.wait_for(kEventLimit) == std::future_status::ready) return;
        ADD_FAILURE() << "the reader of " << path << " hung";
        while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            for (const int mode : {O_WRONLY, O_RDONLY}) {
                const int other = ::open(path.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
                if (other >= 0) ::close(other);
            }
        }
    });
    // The watchdog is released whatever the reader does, an escaping exception included.
    std::string answer;
    try {
        answer = act();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the reader of " << path << " threw: " << error.what();
    } catch (...) {
        ADD_FAILURE() << "the reader of " << path << " threw";
    }
    finished.set_value();
    watchdog.join();
    return answer;
}

}  // namespace brennix::test
