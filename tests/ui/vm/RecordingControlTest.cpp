/*
 * Takes RecordingControl through whole recordings, from the settings to a saved, kept or removed
 * movie, with a fake recorder and recorded service calls. The usual order is start, stop,
 * recorderEnds: stopping only asks the recorder to finish, and the completion, delivered through
 * the main queue, decides what happens to the movie. The answer of the save panel must therefore
 * be queued before recorderEnds. Tests steer the control through the fixture's fields, which its
 * hooks read, and then look at the recorded changes, calls and files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/CoreTestEnvironment.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"
#include "support/ui/RecordingServices.h"
#include "ui/vm/model/RecordingControl.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// A recorder that writes its movie at once and ends when the test says.
struct FakeRecorder : VideoRecorder {
    FakeRecorder(fs::path file, RecordingOptions given, RecordingCompletion done)
        : file_(std::move(file)), options(given), completion(std::move(done)) {}
    const fs::path& url() const override { return file_; }
    // The file is written right here, so a test has a movie to move or remove as soon as start
    // returns.
    void start() override {
        ++starts;
        std::ofstream(file_) << "movie";
    }
    // Only notes the request and does not call the completion, which leaves the control waiting
    // for its recorder until the test ends it.
    void stop(bool silent) override {
        ++stops;
        lastSilent = silent;
    }

    fs::path file_;
    RecordingOptions options;
    RecordingCompletion completion;
    int starts = 0;
    int stops = 0;
    bool lastSilent = false;
};

class RecordingControlTest : public CoreTestEnvironment {
protected:
    // The hooks that capture the fixture read its fields when called, so a test may change the
    // machine in mid-recording. The pointer hook is copied here instead and must be set before
    // this call.
    std::unique_ptr<RecordingControl> makeControl() {
        RecordingControl::Hooks hooks;
        hooks.viewSize = [] { return std::pair<int, int>{1024, 768}; };
        hooks.machineName = [this] { return machine; };
        hooks.changed = [this](bool on) { changes.push_back(on); };
        hooks.temporaryFile = [this] { return folder.path() / "temp.mov"; };
        hooks.pointer = pointerHook;
        hooks.makeRecorder = [this](const fs::path& url, const RecordingOptions& options,
                                    RecordingCompletion completion) {
            auto made = std::make_unique<FakeRecorder>(url, options, std::move(completion));
            // Taken before ownership passes to the control with the return value.
            recorder = made.get();
            return made;
        };
        return std::make_unique<RecordingControl>(services, std::move(hooks));
    }
    // The recorder reports from its own thread; the report reaches the control on the main
    // queue.
    void recorderEnds(const std::optional<std::string>& message) {
        recorder->completion(message);
        // The test has no running event loop, so the queued report is handled here, before the
        // caller checks anything.
        mainQueue.runPending();
    }
    fs::path movie() const { return folder.path() / "temp.mov"; }

    TemporaryDirectory folder;
    RecordingServices services;
    // Empty stands for a machine whose manager is gone.
    std::optional<std::string> machine = "Ubuntu";
    std::vector<bool> changes;
    // Not owned: it points to the recorder made last and must not be used once the control has let
    // that recorder go.
    FakeRecorder* recorder = nullptr;
    std::function<std::shared_ptr<const PointerTrack>()> pointerHook;
};

TEST_F(RecordingControlTest, SettingsStartFreshAndTheChosenSizeReachesTheRecorder) {
    auto control = makeControl();
    // Values unlike the defaults, so that the comparison below proves a reset: fps returns from 5
    // to 30, the type to automatic, and the size comes from the view hook.
    control->settings().fps = 5;
    control->settings().resolutionType = ResolutionType::custom;
    control->prepareSettings();
    EXPECT_EQ(control->settings(),
              (VideoSettings{1024, 768, 30, false, ResolutionType::automatic, false}));

    control->start();
    ASSERT_NE(recorder, nullptr);
    // With the automatic type no size is passed on, although the settings hold 1024 by 768.
    EXPECT_EQ(recorder->options.width, std::nullopt);
    EXPECT_EQ(recorder->options.fps, 30);
    control->stop();
    // Ending with a message takes the failure path, which needs no answer from a save panel, so
    // the test can go straight on to another recording.
    recorderEnds("x");

    control->prepareSettings();
    control->settings().resolutionType = ResolutionType::custom;
    control->settings().width = 640;
    control->settings().height = 480;
    control->settings().fps = 10;
    control->start();
    EXPECT_EQ(recorder->options.width, 640);
    EXPECT_EQ(recorder->options.height, 480);
    EXPECT_EQ(recorder->options.fps, 10);
    EXPECT_EQ(recorder->options.pointer, nullptr) << "no pointer without Show Cursor";
}

TEST_F(RecordingControlTest, ShowCursorHandsTheViewsPointerToTheRecorder) {
    const auto pointer = std::make_shared<PointerTrack>();
    auto control = makeControl();
    control->start();
    EXPECT_EQ(recorder->options.pointer, nullptr);
    control->stop();
    recorderEnds("x");

    control->prepareSettings();
    control->settings().showCursor = true;
    control->start();
    EXPECT_EQ(recorder->options.pointer, nullptr) << "a window without a pointer hook";
    control->stop();
    recorderEnds("x");
    control.reset();

    // A hook set now would not reach a control built earlier, which is why the old one was dropped
    // and a new one is made.
    pointerHook = [pointer] { return pointer; };
    control = makeControl();
    control->prepareSettings();
    EXPECT_FALSE(control->settings().showCursor) << "each sheet starts without the pointer";
    control->settings().showCursor = true;
    control->start();
    EXPECT_EQ(recorder->options.pointer, pointer);
}

TEST_F(RecordingControlTest, StopTwiceStopsOnceAndASavedMovieReplacesTheChosenFile) {
    auto control = makeControl();
    control->start();
    EXPECT_TRUE(control->isRecording());
    EXPECT_EQ(recorder->starts, 1);
    control->stop();
    control->stop();
    EXPECT_EQ(recorder->stops, 1);
    EXPECT_FALSE(recorder->lastSilent);
    EXPECT_FALSE(control->isRecording());
    // Between stop and the completion the control no longer records but still keeps its recorder.
    EXPECT_TRUE(control->hasRecorder());
    // The second stop adds no further change notice.
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));

    const fs::path target = folder.path() / "kept.mov";
    // The target already exists with other content, so finding "movie" in it later proves the
    // replacement.
    std::ofstream(target) << "old movie";
    services.panelAnswers.push_back(target);
    recorderEnds(std::nullopt);
    EXPECT_FALSE(control->hasRecorder());
    EXPECT_FALSE(fs::exists(movie()));
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "movie");
    ASSERT_GE(services.calls.size(), 2u);
    // rfind with position 0 tests for a prefix. The part of the suggested name between this prefix
    // and ".mov" is left unchecked.
    EXPECT_EQ(services.calls[0].rfind("chooseMovieSave|Ubuntu Video ", 0), 0u) << services.calls[0];
    EXPECT_EQ(services.calls[0].substr(services.calls[0].size() - 4), ".mov");
    EXPECT_EQ(services.calls.back(),
              "fileSuccess|" + target.string() + "|Video recording saved successfully!|true");
}

TEST_F(RecordingControlTest, FailuresCancelledSavesAndGoneMachinesLeaveNoMovie) {
    {
        // A failure is reported under the machine and the movie removed.
        auto control = makeControl();
        control->start();
        control->stop();
        recorderEnds("Unknown error occurred while finishing recording.");
        EXPECT_EQ(services.reports(),
                  (std::vector<std::string>{"report|Unknown error occurred while finishing "
                                            "recording.|true|Ubuntu"}));
        EXPECT_FALSE(fs::exists(movie()));
    }
    {
        // A cancelled save panel removes it silently.
        auto control = makeControl();
        control->start();
        control->stop();
        // An empty answer is a cancelled panel.
        services.panelAnswers.push_back(std::nullopt);
        recorderEnds(std::nullopt);
        EXPECT_FALSE(fs::exists(movie()));
        // The services are shared by all blocks of this test, so the one report is still that of
        // the first block; a cancelled save adds none.
        EXPECT_EQ(services.reports().size(), 1u);
    }
    {
        // The machine's manager went away before the movie was finished.
        auto control = makeControl();
        control->start();
        control->stop();
        machine.reset();
        recorderEnds(std::nullopt);
        EXPECT_FALSE(fs::exists(movie()));
        // Restored for the next block, since the hook reads this field.
        machine = "Ubuntu";
    }
    {
        // The window closed: the running recording is stopped silently and its movie removed,
        // and a report arriving later removes whatever the recorder still wrote.
        auto control = makeControl();
        control->start();
        FakeRecorder* running = recorder;
        // Copied out because the recorder belongs to the control, which is destroyed on the next
        // line.
        RecordingCompletion late = running->completion;
        control.reset();
        EXPECT_FALSE(fs::exists(movie()));
        // Writes the movie again after its removal, so the late completion has something to clean
        // up.
        std::ofstream(movie()) << "late";
        // The control no longer exists at this point, so the completion must do its work without
        // it.
        late(std::nullopt);
        mainQueue.runPending();
        EXPECT_FALSE(fs::exists(movie()));
    }
    EXPECT_EQ(services.reports().size(), 1u);
}

TEST_F(RecordingControlTest, AMoveThatFailsKeepsTheMovieAndSaysWhy) {
    auto control = makeControl();
    control->start();
    control->stop();
    // The parent folder does not exist, so the move itself fails. Unlike after a cancelled save,
    // the movie then stays, and the recording is not lost.
    services.panelAnswers.push_back(folder.path() / "no such folder" / "kept.mov");
    recorderEnds(std::nullopt);
    ASSERT_EQ(services.reports().size(), 1u);
    EXPECT_EQ(services.reports()[0],
              "report|Failed to save video file: No such file or directory|true|Ubuntu");
    EXPECT_TRUE(fs::exists(movie()));
}

// A movie saved under the name of a folder of the user's is refused and the folder kept whole; one
// saved under the name of a link replaces the link, never the file it leads to.
TEST_F(RecordingControlTest, ASavedMovieReplacesOnlyAFileNeverAFolderOrWhatALinkLeadsTo) {
    const fs::path outside = folder.path() / "outside.mov";
    std::ofstream(outside) << "the user's movie";
    const fs::path asFolder = folder.path() / "folder.mov";
    fs::create_directories(asFolder);
    // A file inside the folder would reveal a replacement that emptied or removed it.
    std::ofstream(asFolder / "clip.mov") << "mine";
    const fs::path asLink = folder.path() / "link.mov";
    fs::create_symlink(outside, asLink);

    auto control = makeControl();
    control->start();
    control->stop();
    services.panelAnswers.push_back(asFolder);
    recorderEnds(std::nullopt);
    ASSERT_EQ(services.reports().size(), 1u);
    EXPECT_EQ(services.reports()[0],
              "report|Failed to save video file: Is a directory|true|Ubuntu");
    EXPECT_EQ(fileText(asFolder / "clip.mov"), "mine");
    EXPECT_EQ(fileText(movie()), "movie");

    // The same control records again although the refused movie still lies at the temporary path;
    // the fake recorder overwrites it.
    control->start();
    control->stop();
    services.panelAnswers.push_back(asLink);
    recorderEnds(std::nullopt);
    // Still only the report of the refused folder: saving over the link succeeded.
    EXPECT_EQ(services.reports().size(), 1u);
    EXPECT_FALSE(fs::is_symlink(asLink));
    EXPECT_EQ(fileText(asLink), "movie");
    // Writing through the link would have changed this file; instead the link itself gave way to a
    // regular file.
    EXPECT_EQ(fileText(outside), "the user's movie");
}

}  // namespace
}  // namespace brennix::test
