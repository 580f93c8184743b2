#pragma once

#include <fcntl.h>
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
#include <vector>

#include "support/BoundedWait.h"
#include "support/TestFiles.h"

namespace brennix::test {

// The forms a stored file takes when it is not what its reader wrote.
enum class BadFileForm { missing, empty, garbage, folder, namedPipe, unreadable, danglingLink };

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

// Whether the form can be made here: a file without read permission still reads for root.
inline bool badFileFormPossible(BadFileForm form) {
    return form != BadFileForm::unreadable || ::geteuid() != 0;
}

// Replaces whatever is at `path` with the form (its folder made when missing).
inline void placeBadFileForm(const std::filesystem::path& path, BadFileForm form) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::filesystem::create_directories(path.parent_path(), ignored);
    switch (form) {
        case BadFileForm::missing: break;
        case BadFileForm::empty: writeText(path, ""); break;
        case BadFileForm::garbage: writeText(path, "\x01not json {"); break;
        case BadFileForm::folder: std::filesystem::create_directory(path); break;
        case BadFileForm::namedPipe: ::mkfifo(path.c_str(), 0600); break;
        case BadFileForm::unreadable:
            writeText(path, "[]");
            std::filesystem::permissions(path, std::filesystem::perms::none);
            break;
        case BadFileForm::danglingLink:
            std::filesystem::create_symlink(path.parent_path() / "nowhere", path);
            break;
    }
}

// The system's reason for the forms whose reason does not depend on the reader; none for the
// others (a decoder's text, or a link's, which depends on whether the reader follows links).
inline std::optional<std::string> badFileFormReason(BadFileForm form) {
    switch (form) {
        case BadFileForm::folder: return std::string(std::strerror(EISDIR));
        case BadFileForm::namedPipe: return std::string("not a regular file");
        case BadFileForm::unreadable: return std::string(std::strerror(EACCES));
        default: return std::nullopt;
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
