#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/display/FrameSource.h"

namespace brennix {

// Writes screen frames as H.264 into a MOV movie whose index is moved to the front when
// it is finished. Frames of another size than the movie's are scaled to it. One thread at a
// time.
class MovieWriter {
public:
    // Opens (creates or truncates) `path` for a movie of `width` × `height`, each rounded down
    // to an even number; the error text when the file cannot be opened or the size is below
    // 2 × 2.
    static std::unique_ptr<MovieWriter> open(const std::filesystem::path& path, int width,
                                             int height, double fps, std::string& error);
    ~MovieWriter();
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // Encodes one frame shown `micros` microseconds after the start; a time not after the
    // previous frame's is moved just after it. Answers the error text of a failed write.
    std::optional<std::string> append(const Framebuffer& frame, std::int64_t micros);
    // Writes the index and closes the file; the error text when the movie is not complete
    // (no frame was written, or the file could not be finished).
    std::optional<std::string> finish();

    int width() const;
    int height() const;
    std::int64_t framesWritten() const;

    struct State;

private:
    explicit MovieWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// libav's text for an error number.
std::string avErrorText(int error);

}  // namespace brennix
