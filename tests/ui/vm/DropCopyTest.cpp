/*
 * Checks how dropped files reach a shared folder: finding a free name, deciding whether to ask for
 * a folder, listing the folders that can be written to, wording the result and doing the copy. All
 * but the last test work on literal values; the last one copies real files inside a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/TemporaryDirectory.h"
#include "ui/vm/model/DropCopy.h"

namespace brennix::test {
namespace {

TEST(DropCopy, ATakenNameGetsTheFirstFreeNumberBeforeTheLastExtension) {
    struct Case {
        std::string name;
        std::set<std::string> taken;
        std::string expected;
    };
    // Numbers start at 1 and gaps are filled: with "report (2).pdf" taken but "report (1).pdf"
    // free, 1 is used. Only the last extension is split off, hence "a.tar (1).gz".
    const Case cases[] = {
        {"report.pdf", {}, "report.pdf"},
        {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
        {"notes", {"notes"}, "notes (1)"},
        {"a.tar.gz", {"a.tar.gz"}, "a.tar (1).gz"},
        {"report.pdf", {"report.pdf", "report (2).pdf"}, "report (1).pdf"},
    };
    const std::filesystem::path folder = "/share";
    for (const Case& c : cases) {
        // The callback answers whether a path is taken, so "/share" need not exist. It also checks
        // that each candidate lies directly in the folder.
        const auto destination =
            dropDestination(folder, c.name, [&](const std::filesystem::path& path) {
                EXPECT_EQ(path.parent_path(), folder);
                return c.taken.count(path.filename().string()) > 0;
            });
        EXPECT_EQ(destination, folder / c.expected) << c.name;
    }
}

TEST(DropCopy, RoutingAndTheWritableFolders) {
    // A single folder leaves nothing to choose, so the copy starts at once; none or several lead
    // to the question.
    EXPECT_EQ(routeDrop(0, 1), DropRoute::nothing);
    EXPECT_EQ(routeDrop(2, 1), DropRoute::copyAtOnce);
    EXPECT_EQ(routeDrop(1, 0), DropRoute::askForFolder);
    EXPECT_EQ(routeDrop(1, 2), DropRoute::askForFolder);

    SharedFolder readOnly;
    readOnly.path = "/ro";
    readOnly.readOnly = true;
    SharedFolder noPath;
    SharedFolder docs;
    docs.path = "/home/me/docs";
    RuntimeSharedFolder added;
    added.name = "Added";
    added.url = "/tmp/added";
    // Copied from the writable folder so that the two differ only in the read-only flag.
    RuntimeSharedFolder addedReadOnly = added;
    addedReadOnly.readOnly = true;
    // Configured folders come before runtime ones. A runtime folder is converted, its url becoming
    // the path and its name the shared folder name, and a folder without a path is left out.
    const auto folders = writableSharedFolders({readOnly, noPath, docs}, {addedReadOnly, added});
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0], docs);
    EXPECT_EQ(folders[1].path.str(), "/tmp/added");
    EXPECT_EQ(folders[1].sharedFolderName.str(), "Added");
    EXPECT_FALSE(folders[1].readOnly);
    EXPECT_TRUE(writableSharedFolders({readOnly}, {}).empty()) << "read-only alone offers none";
}

TEST(DropCopy, TextsCountFilesAndNameOnlyTheFailures) {
    SharedFolder folder;
    folder.path = "/home/me/Inbox";
    DropCopyOutcome one;
    one.copied = 1;
    // The folder has no name yet, so the last part of its path is shown; the name set further down
    // takes precedence. The flag in the pair is true for a failure.
    EXPECT_EQ(dropResultText(one, folder),
              std::make_pair(std::string("1 file copied to \"Inbox\"."), false));
    DropCopyOutcome three;
    three.copied = 3;
    folder.sharedFolderName = "box";
    EXPECT_EQ(dropResultText(three, folder).first, "3 files copied to \"box\".");
    DropCopyOutcome partial;
    partial.copied = 2;
    partial.failed = {"a.txt", "b.txt"};
    // As soon as something failed, the two successful copies go unmentioned.
    EXPECT_EQ(dropResultText(partial, folder),
              std::make_pair(std::string("Failed to copy: a.txt, b.txt"), true));
    EXPECT_EQ(dropFileCount(1), "1 file");
    EXPECT_EQ(dropFileCount(4), "4 files");
    EXPECT_EQ(dropSheetHeight(1), 182);
    EXPECT_EQ(dropSheetHeight(5), 430);
    // From 1 to 5 the height grows by 248, or 62 for each step. A sixth step would give 492, so
    // 480 shows an upper limit.
    EXPECT_EQ(dropSheetHeight(6), 480);
}

TEST(DropCopy, CopiesFilesAndFoldersKeepingLinksAndGoesOnAfterAFailure) {
    TemporaryDirectory temp;
    const auto from = temp.path() / "from";
    const auto share = temp.path() / "share";
    std::filesystem::create_directories(from / "dir" / "sub");
    std::filesystem::create_directories(share);
    std::ofstream(from / "a.txt") << "A";
    std::ofstream(share / "a.txt") << "old";
    std::ofstream(from / "dir" / "sub" / "deep.txt") << "deep";
    std::filesystem::create_symlink("/etc/passwd", from / "dir" / "link");

    // The missing file stands in the middle, so the folder after it arrives only if the copy goes
    // on.
    const auto outcome = copyDroppedFiles(
        {from / "a.txt", from / "missing.txt", from / "dir"}, share);
    // A folder counts as one item whatever it contains: a.txt and dir make 2.
    EXPECT_EQ(outcome.copied, 2u);
    EXPECT_EQ(outcome.failed, std::vector<std::string>{"missing.txt"});
    std::ifstream copied(share / "a (1).txt");
    std::string text;
    copied >> text;
    EXPECT_EQ(text, "A");
    EXPECT_TRUE(std::filesystem::exists(share / "dir" / "sub" / "deep.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(share / "dir" / "link")) << "a link stays a link";
    EXPECT_EQ(std::filesystem::read_symlink(share / "dir" / "link"), "/etc/passwd");
    // One entry for each dropped item, in drop order, with true marking a failure. Only the start
    // of the failure text is compared, leaving the reason open.
    ASSERT_EQ(outcome.log.size(), 3u);
    EXPECT_EQ(outcome.log[0],
              std::make_pair(false, "Drag & drop: copied a.txt \u2192 " + (share / "a (1).txt").string()));
    EXPECT_TRUE(outcome.log[1].first);
    EXPECT_TRUE(outcome.log[1].second.starts_with("Drag & drop: failed to copy missing.txt: "));
}

}  // namespace
}  // namespace brennix::test
