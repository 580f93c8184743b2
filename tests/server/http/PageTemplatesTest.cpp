/*
 * Loads the four HTML pages through RequestHandler and compares the result with the file in the
 * web folder or with a fixed fallback text. The fixture points BRENNIX_RESOURCES_DIR at a
 * temporary folder, and the tests walk one table of loaders, so each rule is checked for the four
 * pages alike. Between calls a page file is written, changed, removed or replaced by a folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "server/http/RequestHandler.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

// Points the resources folder at a fresh folder with an empty "web" folder.
class PageTemplatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied before setenv runs, since getenv's pointer may go stale then. An
        // unset variable stays nullopt, which TearDown tells apart from one set to an empty text.
        if (const char* value = std::getenv("BRENNIX_RESOURCES_DIR")) saved_ = value;
        setenv("BRENNIX_RESOURCES_DIR", resources.path().c_str(), 1);
        std::filesystem::create_directory(resources / "web");
    }
    void TearDown() override {
        if (saved_) {
            setenv("BRENNIX_RESOURCES_DIR", saved_->c_str(), 1);
        } else {
            unsetenv("BRENNIX_RESOURCES_DIR");
        }
    }

    void writePage(const std::string& name, const std::string& text) {
        std::ofstream(resources / "web" / name, std::ios::binary | std::ios::trunc) << text;
    }

    test::TemporaryDirectory resources;

private:
    std::optional<std::string> saved_;
};

struct Page {
    std::string (*load)();
    std::string fileName;
    std::string fallback;
};

const Page kPages[] = {
    {RequestHandler::loadDashboardPageTemplate, "dashboard.html",
     "<html><body><p>Dashboard template missing from bundle.</p></body></html>"},
    {RequestHandler::loadConsolePageTemplate, "console.html",
     "<html><body><p>Console template missing from bundle.</p></body></html>"},
    {RequestHandler::loadSSHPageTemplate, "ssh.html",
     "<html><body><p>SSH template missing from bundle.</p></body></html>"},
    {RequestHandler::loadScreenPageTemplate, "screen.html",
     "<html><body><p>Screen template missing from bundle.</p></body></html>"},
};

TEST_F(PageTemplatesTest, MissingPagesGiveTheirFallbackTexts) {
    for (const auto& page : kPages) {
        EXPECT_EQ(page.load(), page.fallback) << page.fileName;
    }
}

TEST_F(PageTemplatesTest, PagesAreReadOnEveryRequest) {
    for (const auto& page : kPages) {
        // The bytes C3 A9 form one valid UTF-8 character, so text beyond ASCII must come back
        // unchanged.
        writePage(page.fileName, "<p>first \xC3\xA9</p>");
        EXPECT_EQ(page.load(), "<p>first \xC3\xA9</p>") << page.fileName;
        writePage(page.fileName, "<p>second</p>");
        EXPECT_EQ(page.load(), "<p>second</p>") << page.fileName;
        // No earlier text is kept: once the file is gone, the next call gives the fallback.
        std::filesystem::remove(resources / "web" / page.fileName);
        EXPECT_EQ(page.load(), page.fallback) << page.fileName;
    }
}

TEST_F(PageTemplatesTest, TextThatIsNotUTF8OrNotAFileGivesTheFallback) {
    for (const auto& page : kPages) {
        // The bytes FF and FE occur in no valid UTF-8 text.
        writePage(page.fileName, "<p>\xFF\xFE</p>");
        EXPECT_EQ(page.load(), page.fallback) << page.fileName;
        std::filesystem::remove(resources / "web" / page.fileName);
        // The name exists again, but as a folder, so finding the path is not enough to serve it.
        std::filesystem::create_directory(resources / "web" / page.fileName);
        EXPECT_EQ(page.load(), page.fallback) << page.fileName;
    }
}

}  // namespace
}  // namespace brennix
