/*
 * Carries out file moves inside one folder and keeps a log of them, so that a checkpoint operation
 * ends either with all its steps kept or with them undone. A discard is only a move into a hidden
 * folder, which lets rollback treat it like other moves; the data goes at commit. Leaving scope
 * without either call rolls back.
 */
#include "stores/LayerStaging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "common/Random.h"
#include "platform/fs/FolderMoves.h"

namespace brennix {

namespace {

std::string randomSuffix() {
    std::array<std::uint8_t, 8> bytes{};
    common::randomBytes(bytes);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        // High half first: 0xa3 gives "a3", so eight bytes give 16 digits.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

}  // namespace

LayerStaging::LayerStaging(std::filesystem::path folder) : folder_(std::move(folder)) {}

LayerStaging::~LayerStaging() {
    if (!finished_) rollback();
}

void LayerStaging::discard(const std::filesystem::path& file) {
    if (!discardFolder_) {
        const auto folder = folder_ / (".discard-" + randomSuffix());
        // mkdir fails on an existing name, so another operation's folder is never taken over.
        if (::mkdir(folder.c_str(), 0700) != 0) {
            const std::error_code code(errno, std::generic_category());
            throw FileSystemError("Cannot create \"" + folder.string() + "\": " + code.message(),
                                  code);
        }
        discardFolder_ = folder;
    }
    // The file keeps its name, which the start-up sweep relies on to put it back after a crash.
    move(file, *discardFolder_ / file.filename());
}

void LayerStaging::move(const std::filesystem::path& from, const std::filesystem::path& to) {
    placeFile(from, to);
    // Recorded only once placeFile has returned, so rollback never undoes a move that failed.
    steps_.push_back({Step::Kind::move, from, to});
}

void LayerStaging::created(const std::filesystem::path& file) {
    steps_.push_back({Step::Kind::created, file, {}});
}

std::optional<std::string> LayerStaging::rollback() {
    finished_ = true;
    std::optional<std::string> failure;
    // Newest first: after A to B and then C to A, A must be vacated before B can return to it.
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
        try {
            if (step->kind == Step::Kind::created) {
                // A file already gone counts as undone.
                if (::unlink(step->from.c_str()) != 0 && errno != ENOENT) {
                    const std::error_code code(errno, std::generic_category());
                    throw FileSystemError(
                        "Cannot remove \"" + step->from.string() + "\": " + code.message(), code);
                }
            } else {
                placeFile(step->to, step->from);
            }
        } catch (const FileSystemError& error) {
            if (!failure) failure = error.what();
        }
    }
    steps_.clear();
    // rmdir takes only an empty folder, so a discarded file that could not be put back survives in
    // it.
    if (discardFolder_ && ::rmdir(discardFolder_->c_str()) != 0 && !failure) {
        const std::error_code code(errno, std::generic_category());
        failure = "Cannot remove \"" + discardFolder_->string() + "\": " + code.message();
    }
    discardFolder_.reset();
    return failure;
}

std::optional<std::string> LayerStaging::commit() {
    finished_ = true;
    // From here the operation stands, even if removing the discarded files fails.
    steps_.clear();
    if (!discardFolder_) return std::nullopt;
    const auto folder = std::exchange(discardFolder_, std::nullopt);
    try {
        removeTree(*folder);
    } catch (const FileSystemError& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

}  // namespace brennix
