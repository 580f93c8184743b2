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
// store (throws when it fails).
void writeGalleryDisks(BrennixManager& library, const std::filesystem::path& bundles);

// Opens every section, row and snapshot group of the disk analyzer.
void openEveryGroup(DiskAnalyzerView& window);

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
