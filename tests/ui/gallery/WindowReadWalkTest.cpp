#include <gtest/gtest.h>

#include <QPointer>
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/BadFileForms.h"
#include "support/TestFiles.h"
#include "support/ui/UiTestApplication.h"
#include "support/ui/WindowGallery.h"
#include "ui/components/WindowKinds.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

class WindowReadWalkTest : public WindowGalleryTest {
protected:
    std::vector<fs::path> roots() const { return {bundles.path(), home()}; }

    // Opens every kind of window, one after the other, and answers what changed under the
    // home meanwhile, one line a path, with the window whose opening changed it; closes them.
    std::vector<std::string> openEveryWindow(const fs::path& watched) {
        std::vector<std::string> changed;
        const auto before = homeEntries(roots());
        for (const GalleryWindow& kind : galleryWindows()) {
            answersWithoutHanging(watched, [&] {
                gallery->open(kind);
                return std::string();
            });
            for (const std::string& difference : entryDifferences(before, homeEntries(roots()))) {
                if (readRepairAsked(difference, watched)) continue;
                changed.push_back(kind.name() + ": " + difference);
            }
            if (!changed.empty()) break;
        }
        deleteUiTopLevelWindows();
        return changed;
    }
};

// Opening a window reads: every kind of window the application opens is opened over the
// fixture's folder, with its files as they were made and with each in a bad form (a sample of
// them, in a fixed seed's order), and every file under the home is as it was: its bytes, its
// name, its type and its mode. A bad file stays as it was placed.
TEST_F(WindowReadWalkTest, OpeningEveryWindowLeavesEveryFileAsItWas) {
    // The gallery opens every kind the application registers.
    const auto opened = galleryWindows();
    for (const WindowKind& kind : windowKinds()) {
        EXPECT_TRUE(std::any_of(opened.begin(), opened.end(),
                                [&](const GalleryWindow& window) { return window.id == kind.id; }))
            << kind.id << " is a kind of window the walk does not open";
    }
    EXPECT_EQ(openEveryWindow(bundles.path()), std::vector<std::string>{})
        << "over the files as they were made";

    std::vector<std::pair<fs::path, BadFileFormCase>> cases;
    for (const auto& [path, entry] : homeEntries({bundles.path()})) {
        if (!entry.starts_with("file ")) continue;
        for (const BadFileFormCase& form : badFileForms()) {
            if (badFileFormPossible(form.form)) cases.emplace_back(path, form);
        }
    }
    ASSERT_FALSE(cases.empty());
    std::mt19937 order(20261218);
    std::shuffle(cases.begin(), cases.end(), order);
    // Each list of a store without its file, which its readers must not write afresh, and a
    // sample of the rest.
    std::vector<std::pair<fs::path, BadFileFormCase>> walked;
    for (const auto& c : cases) {
        const std::string name = c.first.filename().string();
        const bool list = name == "snapshot.json" || name == "template.json" ||
                          name == "checkpoints.json";
        if ((list && c.second.form == BadFileForm::missing) || walked.size() < 6) {
            walked.push_back(c);
        }
    }
    for (const auto& [path, form] : walked) {
        SCOPED_TRACE(path.string() + ", " + form.label);
        const std::string stored = fileText(path).value_or("");
        const auto permissions = fs::status(path).permissions();
        placeBadFileForm(path, form.form);
        EXPECT_EQ(openEveryWindow(path), std::vector<std::string>{});
        std::error_code ignored;
        fs::remove_all(path, ignored);
        writeText(path, stored);
        fs::permissions(path, permissions);
    }
}

}  // namespace
}  // namespace brennix::test
