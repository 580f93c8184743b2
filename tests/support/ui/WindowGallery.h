#pragma once

#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "ui/components/WindowRouter.h"
#include "ui/settings/model/ServerControl.h"

namespace brennix {
class BrennixManager;
class DiskAnalyzerView;
class SessionManager;
class WebViewModel;
class WindowRouter;
}  // namespace brennix

namespace brennix::test {

class ManualMainQueue;
struct TestUiContext;

// Gives the fixture's folder what the disk analyzer, the snapshot, template, checkpoint and
// linked-clone windows show: disk images in three machines (one nearly full), two checkpoints of
// "Ubuntu Desktop", its snapshots and templates, and the linked clones "build-runner" and
// "build-runner-2" of "Rocky Linux" and "runner-canary" of "build-runner", made by the clone
// store (throws when it fails); and the runs of "Ubuntu Desktop" and "Fedora" that the
// statistics windows chart.
void writeGalleryDisks(BrennixManager& library, const std::filesystem::path& bundles);

// Opens every section, row and snapshot group of the disk analyzer.
void openEveryGroup(DiskAnalyzerView& window);

// Stores an access token of each scope ("Monitoring", operator; "Deploy", admin) for the access
// tokens' rows and their badges; false when they could not be stored.
bool storeGalleryTokens();

// Shows what the gallery looks at in `window`: the main window with "Ubuntu Desktop" chosen
// (its toolbar's star) and its search shown, the log window with the server's log.
void showGalleryContent(QWidget& window);

// Clicks the first row of every list of `window` where nothing is chosen yet, so that chosen
// rows show in every window.
void chooseFirstRows(QWidget& window);

// Gives the keyboard focus to the first list of `window` with a chosen row, as a click on that
// row in the active window does: the list then frames its chosen row for the focus. False when
// the window did not become active or the list did not take the focus.
bool focusChosenList(QWidget& window);

// A server whose last start could not load its HTTPS identity: it serves plain HTTP.
class FellBackServer : public ServerControl {
public:
    void stop() override {}
    void start(int) override {}
    std::optional<std::string> certificateError() const override {
        return "The certificate could not be loaded.";
    }
};

// One window of the gallery: its kind and the value it opens with.
struct GalleryWindow {
    std::string id;
    std::optional<nlohmann::json> value;
    std::string name() const;
};

// Every kind of window the application opens, each with a value that shows the fixture's data.
std::vector<GalleryWindow> galleryWindows();

// A router that opens every kind of window over a test's library (folder written by
// UiLibraryFixture and writeGalleryDisks) the way the application wires them.
class WindowGallery {
public:
    WindowGallery(BrennixManager& library, WindowRouter& router, TestUiContext& ui,
                  ManualMainQueue& mainQueue);
    ~WindowGallery();
    WindowGallery(const WindowGallery&) = delete;
    WindowGallery& operator=(const WindowGallery&) = delete;

    // Opens and shows the window, and waits until it is on screen and has loaded what it loads
    // in the background (null when it did not open).
    QWidget* open(const GalleryWindow& window);

private:
    BrennixManager& library_;
    WindowRouter& router_;
    TestUiContext& ui_;
    ManualMainQueue& mainQueue_;
    std::unique_ptr<SessionManager> sessions_;
    std::unique_ptr<WebViewModel> webView_;
};

// A test over the fixture's folder with the gallery's disks and a gallery over it.
class WindowGalleryTest : public UiLibraryTest {
protected:
    void SetUp() override;
    void TearDown() override;

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    std::unique_ptr<WindowGallery> gallery;
};

}  // namespace brennix::test
