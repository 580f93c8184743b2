/*
 * Drives the checkpoint and linked-clone sheets against a real library and checkpoint store on
 * disk. A test opens a sheet through the router with a JSON value, changes the name, saves or
 * creates, waits until the sheet is idle or closed, and then compares reports, events, stored
 * names and bundle files. The fixture writes a small disk machine before the library loads, and
 * the clone tests inherit it. Records are cleared just before the action under test, since the
 * checks compare whole lists.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>

#include "SheetTestFixture.h"
#include "common/UTF8.h"
#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "model/Disk.h"
#include "stores/CheckpointManager.h"
#include "support/LibrarySetup.h"
#include "support/PaddedNames.h"
#include "support/ui/IdentitySwaps.h"
#include "support/ui/SheetOpening.h"
#include "ui/sheets/view/CheckpointSheet.h"
#include "ui/sheets/view/LinkedCloneSheet.h"

namespace brennix::test {
namespace {

using Names = std::vector<std::string>;

// The sheet's check takes every padded spelling of a stored name as that name, as the store does,
// whichever spelling was stored.
TEST(CheckpointNamesTest, EveryPaddedSpellingOfAStoredNameIsTaken) {
    // Each padded spelling is tried both as the stored and as the typed name, so the check cannot
    // pass by trimming only one side. The random id stands for a new checkpoint, which must not be
    // mistaken for the stored one.
    for (const std::string& storedName : kPaddedDup) {
        Checkpoint stored;
        stored.name = storedName;
        for (const std::string& typed : kPaddedDup) {
            SCOPED_TRACE(storedName + "|" + typed);
            EXPECT_TRUE(checkpointNameTaken({stored}, typed, common::UUID::random()));
            EXPECT_EQ(common::trimmedWhiteSpace(typed), "dup");
        }
        EXPECT_FALSE(checkpointNameTaken({stored}, "dup 2", common::UUID::random()));
        // The checkpoint being edited does not count.
        EXPECT_FALSE(checkpointNameTaken({stored}, "dup", stored.id));
    }
}

// The checkpoint sheet over a stopped machine "lab" with one 1 MiB sparse disk in its bundle,
// so that the real store can put overlay layers on it.
class CheckpointSheetTest : public SheetTest {
protected:
    // The bundle is written after the base set-up and before loadItems(), so the library finds
    // "lab" when it loads. Clearing comes last, so that nothing recorded during set-up shows up in
    // a test's expected lists.
    void SetUp() override {
        SheetTest::SetUp();
        // The disk tools are run under the host's locale; the window tests' "en_US.UTF-8" may
        // not be installed.
        ::setenv("LANG", "C.UTF-8", 1);
        writeDiskMachine("lab");
        library->loadItems();
        clearRecords();
    }

    // A stopped machine `name` with one 1 MiB sparse disk in its bundle.
    void writeDiskMachine(const std::string& name) {
        // The callback adds the disk to the config. An ASSERT inside it returns from the callback
        // only, so after a failure the disk is not listed, but the calling function carries on
        // with the failure recorded.
        writeMachineConfig(bundle(name), name, [this, &name](VirtualMachineConfig& config) {
            Disk disk = Disk::initDefault();
            disk.name = "Disk 1";
            const auto image = diskImagePath(bundle(name), disk.id);
            std::filesystem::create_directories(image.parent_path());
            // O_EXCL makes the open fail if the image already exists, so an earlier file is never
            // reused.
            const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            // Extends the empty file to 1 << 20 = 1,048,576 bytes without writing data, which
            // keeps it sparse where the file system allows.
            ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
            ::close(fd);
            config.disks.push_back(disk);
        });
    }

    // Returns null when no sheet was made or when it is of another type, so callers check the
    // pointer first. The edit flag travels in the value and decides between creating the record
    // and changing a stored one.
    CheckpointSheet* openSheet(const Checkpoint& record, bool edit) {
        return dynamic_cast<CheckpointSheet*>(
            openSheetNamed(router, *library, "checkpoint-sheet",
                           {{"vm", "lab"}, {"checkpoint", record}, {"edit", edit}}, opener));
    }

    // The fresh id keeps the record apart from all stored checkpoints, so the rule that a
    // checkpoint may keep its own name does not apply to it.
    static Checkpoint newRecord(const std::string& name) {
        Checkpoint record;
        record.id = common::UUID::random();
        record.name = name;
        return record;
    }

    // Builds a new manager on each call and asks the store, so the names do not depend on what a
    // sheet displays.
    Names stored() {
        Names names;
        for (const auto& checkpoint :
             CheckpointManager(library->openedTarget("lab"), *library).checkpoints().value()) {
            names.push_back(checkpoint.name);
        }
        return names;
    }

    // Creates a checkpoint through a sheet; answers whether the sheet closed.
    bool create(const std::string& name) {
        // The sheet may be deleted once it closes, hence the QPointer; a deleted sheet counts as
        // closed. A refused name leaves the sheet visible and gives false, as does a sheet that
        // never opened.
        QPointer<CheckpointSheet> sheet = openSheet(newRecord(name), false);
        if (!sheet) return false;
        sheet->save();
        EXPECT_TRUE(waitUntilIdle(sheet));
        return sheet.isNull() || !sheet->isVisible();
    }
};

TEST_F(CheckpointSheetTest, ACreatedCheckpointIsTrimmedToldAndClosesTheSheet) {
    QPointer<CheckpointSheet> sheet = openSheet(newRecord("  First \t"), false);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->confirmButton()->text(), "Checkpoint");
    QSignalSpy saved(sheet.data(), &CreationSheet::saved);
    QSignalSpy values(sheet.data(), &CreationSheet::valueChanged);
    sheet->save();
    // The trimmed name is the opener's value before the store answers.
    ASSERT_GE(values.count(), 1);
    // Takes the first argument of the last signal, the sheet's JSON value. "  First \t" has become
    // "First" there while the sheet is still busy with the store.
    EXPECT_EQ(values.last().at(0).value<nlohmann::json>()["checkpoint"]["name"], "First");
    EXPECT_TRUE(sheet->isBusy());
    ASSERT_TRUE(waitUntilIdle(sheet));
    // A report reads as kind, message, error flag and a last field that is empty here. The flag is
    // false for a success and true for a refusal.
    EXPECT_EQ(reports(), (Names{"report|Checkpoint created successfully!|false|"}));
    EXPECT_EQ(events, (std::vector<AppEventKind>{AppEventKind::refreshCheckpoints}));
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(stored(), (Names{"First"}));
    EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
}

TEST_F(CheckpointSheetTest, ARefusedCreationKeepsTheSheetOpenAndPostsNothing) {
    ASSERT_TRUE(create("First"));
    clearRecords();
    // "first " differs from the stored "First" by case and a trailing blank, so the refusal shows
    // that neither makes a name new.
    QPointer<CheckpointSheet> sheet = openSheet(newRecord("first "), false);
    ASSERT_NE(sheet, nullptr);
    sheet->save();
    ASSERT_TRUE(waitUntilIdle(sheet));
    EXPECT_EQ(reports(), (Names{"report|A checkpoint with this name already exists.|true|"}));
    EXPECT_TRUE(events.empty());
    ASSERT_FALSE(sheet.isNull());
    EXPECT_TRUE(sheet->isVisible());
    // The field holds the trimmed text after the refusal, not the text that was passed in.
    EXPECT_EQ(sheet->nameField()->text(), "first");
    EXPECT_EQ(stored(), (Names{"First"}));
}

TEST_F(CheckpointSheetTest, BlanksAreNoName) {
    auto* sheet = openSheet(newRecord("x"), false);
    ASSERT_NE(sheet, nullptr);
    sheet->nameField()->setText(" \t ");
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    // A newline, a no-break space and an ideographic space are blanks as well. One other
    // character, as in the next text, is enough to enable the button.
    sheet->nameField()->setText(QString::fromUtf8("\n\u00A0\u3000"));
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    sheet->nameField()->setText(QString::fromUtf8("\u00A0x"));
    EXPECT_TRUE(sheet->confirmButton()->isEnabled());
}

TEST_F(CheckpointSheetTest, EditingRefusesAnotherCheckpointsNameWithoutCaseOrBlanks) {
    ASSERT_TRUE(create("First"));
    ASSERT_TRUE(create("Second"));
    struct Case {
        std::string name;
        bool refused;
    };
    // The rows run in order on the same stored checkpoint. "FIRST" passes because only the edited
    // checkpoint itself bears that name, "second" and " Second\t" collide with the other one, and
    // "Third" is free.
    const std::vector<Case> cases = {
        {"FIRST", false}, {"second", true}, {" Second\t", true}, {"Third", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        // Read anew for each row, because an accepted row has changed the stored name. The id
        // stays that of the first checkpoint, which is what lets it keep its own name.
        Checkpoint edited =
            CheckpointManager(library->openedTarget("lab"), *library).checkpoints().value()[0];
        edited.name = c.name;
        edited.notes = "edited";
        QPointer<CheckpointSheet> sheet = openSheet(edited, true);
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->confirmButton()->text(), "Save");
        QSignalSpy saved(sheet.data(), &CreationSheet::saved);
        sheet->save();
        // An edit is settled by running the pending main queue work; there is no wait as there is
        // for a creation.
        mainQueue.runPending();
        if (c.refused) {
            EXPECT_EQ(reports(), (Names{"report|A checkpoint with this name already exists.|true|"}));
            EXPECT_EQ(saved.count(), 0);
            // A refused edit leaves the sheet open, so it is closed by hand before the next row
            // opens its own.
            sheet->close();
        } else {
            // An edit reports nothing and posts nothing.
            EXPECT_TRUE(reports().empty());
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(saved.count(), 1);
            EXPECT_EQ(stored()[0], common::trimmedWhiteSpace(c.name));
        }
    }
}

// The linked-clone sheet over the same machine.
class LinkedCloneSheetTest : public CheckpointSheetTest {
protected:
    // Takes the whole JSON value, so that a test can leave out the fork checkpoint or pass one
    // that is malformed.
    LinkedCloneSheet* openCloneSheet(const nlohmann::json& value) {
        return dynamic_cast<LinkedCloneSheet*>(
            openSheetNamed(router, *library, "linkedclone-sheet", value, opener));
    }
};

TEST_F(LinkedCloneSheetTest, ProposesAFreeNameAndShowsTheForkPoint) {
    ASSERT_TRUE(create("First"));
    const Checkpoint first =
        CheckpointManager(library->openedTarget("lab"), *library).checkpoints().value()[0];
    auto* forked = openCloneSheet({{"vm", "lab"}, {"forkCheckpointId", first.id.toString()}});
    ASSERT_NE(forked, nullptr);
    const std::string proposed = forked->nameField()->text().toStdString();
    const auto items = library->items();
    EXPECT_FALSE(proposed.empty());
    // The proposal must not be the name of a machine the library already lists.
    EXPECT_EQ(std::find(items.begin(), items.end(), proposed), items.end());
    EXPECT_TRUE(forked->macSwitch()->isChecked());
    ASSERT_NE(forked->forkLabel(), nullptr);
    EXPECT_TRUE(forked->forkLabel()->text().startsWith("First \u2014 "));
    EXPECT_EQ(forked->value()["forkCheckpointId"], first.id.toString());

    // Without a fork checkpoint there is no label, and the key is absent from the sheet's value
    // instead of being present and empty.
    auto* plain = openCloneSheet({{"vm", "lab"}});
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->forkLabel(), nullptr);
    EXPECT_FALSE(plain->value().contains("forkCheckpointId"));
    // Blanks are no name here.
    plain->nameField()->setText("  ");
    EXPECT_FALSE(plain->createButton()->isEnabled());
    // An id that does not parse yields no sheet at all, instead of falling back to a clone without
    // a fork point.
    EXPECT_EQ(openCloneSheet({{"vm", "lab"}, {"forkCheckpointId", "not an id"}}), nullptr);
}

TEST_F(LinkedCloneSheetTest, ACloneIsMadeUnderTheTrimmedNameAndTheSheetCloses) {
    QPointer<LinkedCloneSheet> sheet = openCloneSheet({{"vm", "lab"}});
    ASSERT_NE(sheet, nullptr);
    sheet->nameField()->setText("  Lab Clone  ");
    sheet->create();
    EXPECT_TRUE(sheet->isBusy());
    ASSERT_TRUE(waitUntilClosed(sheet));
    EXPECT_EQ(reports(), (Names{"report|Linked clone 'Lab Clone' created successfully!|false|"}));
    // A clone leaves a file on both sides: origin.json in the new bundle and linked-clones.json in
    // the source's bundle.
    EXPECT_TRUE(std::filesystem::exists(bundle("Lab Clone") / "origin.json"));
    EXPECT_TRUE(std::filesystem::exists(bundle("lab") / "linked-clones.json"));
}

TEST_F(LinkedCloneSheetTest, ARefusedCloneClosesTheSheetToo) {
    QPointer<LinkedCloneSheet> sheet = openCloneSheet({{"vm", "lab"}});
    ASSERT_NE(sheet, nullptr);
    // The store, not the sheet, refuses a taken name.
    sheet->nameField()->setText(QString::fromStdString(UiLibraryFixture::kDebian));
    sheet->create();
    // Here the sheet closes on a refusal, unlike the checkpoint sheet, so the report is the only
    // thing that tells the user about it.
    ASSERT_TRUE(waitUntilClosed(sheet));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0].find("already exists"), std::string::npos);
    EXPECT_TRUE(reports()[0].ends_with("|true|")) << "reported as an error: " << reports()[0];
}

// Another machine comes to bear the name while the sheet is open: Create makes no clone of it,
// and both machines' files stay as they were.
TEST_F(LinkedCloneSheetTest, ACloneIsMadeOfNothingOnceAnotherMachineBearsItsName) {
    // The swaps need further machines to take over or lend names, and the library has to know them
    // before the first swap runs.
    for (const std::string name : {"lab2", "lab3", "lab4"}) writeDiskMachine(name);
    library->loadItems();
    for (const auto& swap : identitySwaps("lab", "lab2", "lab3", "lab4")) {
        SCOPED_TRACE(swap.what);
        // Opened before the swap, so the sheet is bound to the machine that bore the name at that
        // time.
        QPointer<LinkedCloneSheet> sheet = openCloneSheet({{"vm", swap.opened}});
        ASSERT_NE(sheet, nullptr);
        const std::string clone = std::string("clone after ") + swap.what;
        sheet->nameField()->setText(QString::fromStdString(clone));
        // Returns the name under which the first machine is found afterwards, so that the files of
        // both machines can be compared.
        const std::string movedTo = swap.replace(*library);
        mainQueue.runPending();
        // Taken after the swap and its queued work, so the comparison at the end covers only what
        // the click changed. The records are cleared here for the same reason.
        const SwapFiles before = swapFiles(*library, swap.opened, movedTo);
        clearRecords();
        // Clicks the real button instead of calling create(), so the button must still be enabled
        // after the swap.
        QTest::mouseClick(sheet->createButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntilClosed(sheet)) << "the clone was not answered";
        EXPECT_EQ(
            reports(),
            (Names{"report|" + BrennixManager::replacedWhileOpenMessage(swap.opened) + "|true|"}));
        EXPECT_FALSE(std::filesystem::exists(bundle(clone))) << "another machine was cloned";
        EXPECT_EQ(swapFiles(*library, swap.opened, movedTo), before);
    }
}

}  // namespace
}  // namespace brennix::test
