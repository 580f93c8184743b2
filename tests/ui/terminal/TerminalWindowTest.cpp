/*
 * Tests the console windows from end to end: the window, the router and TerminalPipes run over a
 * socket pair, and the test plays the guest on the other end. Guest bytes are read on the pipes'
 * own thread, so a test waits with serveUntil(), which serves the main queue and Qt's events,
 * before it looks at the screen. Typed keys go the other way and are collected with guestReads().
 * The fixture gives one machine a single console port; SetUp builds config, manager, pipes and ui
 * in that order, and TearDown starts with the windows.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "library/BrennixManager.h"
#include "runtime/TerminalPipes.h"
#include "runtime/VirtualMachineManager.h"
#include "support/ManualMachineQueue.h"
#include "support/ManualMainQueue.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "support/ui/StandInMachines.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/terminal/view/TerminalWidget.h"
#include "ui/terminal/view/TerminalWindow.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = UiLibraryFixture::kUbuntu;

// Console windows over a machine whose manager has pipes over socket pairs; the test plays
// the guest on the other ends.
class TerminalWindowTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        library->loadItems();
        auto config = library->configRead(kName);
        ASSERT_TRUE(config);
        SerialPort port;
        port.name = "Console";
        port.mode = SerialMode::console;
        // Not the dark theme that a window without a port shows, so a test can tell that the theme
        // came from the config.
        port.theme = TerminalTheme::nord;
        config->serialPorts = {port};
        ASSERT_TRUE(library->saveConfig(*config));

        installStandInMachines(*library, machineQueue);
        manager = std::dynamic_pointer_cast<VirtualMachineManager>(
            library->makeVirtualMachineManager(kName, OperationSource::ui));
        ASSERT_NE(manager, nullptr);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        guest = ends[1];
        pipes = std::make_shared<TerminalPipes>(port, ends[0]);
        manager->setTerminalPipes({pipes});

        ui = std::make_unique<TestUiContext>(*library, router);
        registerTerminalWindow(router, ui->context);
    }

    void TearDown() override {
        // The windows go first, while the pipes they subscribe to and the ui they use still exist.
        // Then the main queue runs what is still pending, before ui, manager and pipes are
        // released.
        deleteUiTopLevelWindows();
        QCoreApplication::processEvents();
        mainQueue.runPending();
        ui.reset();
        if (manager) manager->setTerminalPipes({});
        manager.reset();
        pipes.reset();
        if (guest >= 0) ::close(guest);
        UiLibraryTest::TearDown();
    }

    TerminalWindow* open(int index = 0, const std::string& name = kName) {
        return qobject_cast<TerminalWindow*>(
            router.open(TerminalWindow::kWindowId, nlohmann::json{{"name", name}, {"index", index}}));
    }

    // Serves the main queue and Qt's events until `done` holds or ten seconds pass: the pipes
    // read on their own thread.
    [[nodiscard]] bool serveUntil(const std::function<bool()>& done) {
        // The condition is tested before the clock, so one that is already met costs no wait and a
        // late success still counts. The 1 ms sleep gives the reading thread time to run.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            mainQueue.runPending();
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void guestWrites(const std::string& bytes) {
        ASSERT_EQ(::write(guest, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What reached the guest until `expected` is all there (or the limit passes).
    std::string guestReads(std::size_t expected) {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (received.size() < expected && std::chrono::steady_clock::now() < deadline) {
            // Polls for 10 ms at a time so that read() does not block and the deadline is checked
            // again when nothing arrives. Bytes beyond `expected` that come in the same read are
            // kept, so surplus output fails the comparison.
            pollfd poll{guest, POLLIN, 0};
            if (::poll(&poll, 1, 10) > 0) {
                char buffer[256];
                const ssize_t n = ::read(guest, buffer, sizeof buffer);
                if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return received;
    }

    // Covers the scrollback as well as the visible rows. Empty lines are left out, so expected
    // texts need no padding for unused rows. The window must have a terminal.
    static std::string screenText(const TerminalWindow& window) {
        std::string all;
        const TerminalScreen& screen = window.terminal()->screen();
        for (std::size_t i = 0; i < screen.lineCount(); ++i) {
            const std::string line = screen.lineUtf8(i);
            if (!line.empty()) all += line + "\n";
        }
        return all;
    }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    std::shared_ptr<ManualMachineQueue> machineQueue = std::make_shared<ManualMachineQueue>();
    std::shared_ptr<VirtualMachineManager> manager;
    std::shared_ptr<TerminalPipes> pipes;
    int guest = -1;
};

TEST_F(TerminalWindowTest, ReplaysTheHistoryInTheThemeThenShowsLiveOutputAndSendsTyping) {
    guestWrites("\x1b[32mboot ok\x1b[0m\r\nlogin: ");
    // Waiting before the window opens means it has to take this text from the history, not from
    // live output.
    ASSERT_TRUE(serveUntil([&] { return pipes->outputHistory().size() >= 23; }));

    TerminalWindow* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Terminal 1 of Ubuntu Desktop");
    EXPECT_GE(window->minimumWidth(), 700);
    EXPECT_GE(window->minimumHeight(), 480);
    ASSERT_NE(window->terminal(), nullptr);
    EXPECT_EQ(window->theme(), TerminalTheme::nord);
    EXPECT_EQ(pipes->subscriberCount(), 1u);
    ASSERT_TRUE(serveUntil([&] { return screenText(*window).find("login:") != std::string::npos; }));
    // lineUtf8() drops blanks at the end of a line, so the guest's "login: " reads "login:".
    EXPECT_EQ(screenText(*window), "boot ok\nlogin:\n");
    const TerminalScreen& screen = window->terminal()->screen();
    const auto& colors = terminalThemeColors(TerminalTheme::nord);
    EXPECT_EQ(screen.defaultBackground(),
              (TerminalRgb{static_cast<std::uint8_t>(std::stoul(std::string(colors[0].substr(1, 2)), nullptr, 16)),
                           static_cast<std::uint8_t>(std::stoul(std::string(colors[0].substr(3, 2)), nullptr, 16)),
                           static_cast<std::uint8_t>(std::stoul(std::string(colors[0].substr(5, 2)), nullptr, 16))}));
    // The first cell belongs to the green "boot ok": colours survive the replay too.
    EXPECT_NE(screen.line(0)[0].foreground, screen.defaultForeground());

    guestWrites("root\r\n# ");
    ASSERT_TRUE(serveUntil([&] { return screenText(*window).find("# ") != std::string::npos ||
                                        screenText(*window).find("#") != std::string::npos; }));
    EXPECT_EQ(screenText(*window), "boot ok\nlogin: root\n#\n");

    // Typing goes to the guest as a terminal sends it.
    window->terminal()->setFocus();
    QTest::keyClicks(window->terminal(), "echo hi");
    QTest::keyClick(window->terminal(), Qt::Key_Return);
    QTest::keyClick(window->terminal(), Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(window->terminal(), Qt::Key_Up);
    const std::string expected = "echo hi\r\x03\x1b[A";
    EXPECT_EQ(guestReads(expected.size()), expected);
}

TEST_F(TerminalWindowTest, ClosingEndsTheSubscriptionAndReopeningReplaysTheHistoryOnce) {
    QPointer<TerminalWindow> window = open();
    ASSERT_NE(window, nullptr);
    guestWrites("one\r\n");
    ASSERT_TRUE(serveUntil([&] { return screenText(*window) == "one\n"; }));
    window->close();
    EXPECT_EQ(pipes->subscriberCount(), 0u);
    // close() ends the subscription at once but leaves the deletion to a deferred event, which is
    // sent by hand as no event loop runs here. The QPointer then turns null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());

    guestWrites("two\r\n");
    ASSERT_TRUE(serveUntil([&] { return pipes->outputHistory() == "one\r\ntwo\r\n"; }));
    TerminalWindow* again = open();
    ASSERT_NE(again, nullptr);
    guestWrites("three\r\n");
    ASSERT_TRUE(serveUntil([&] { return screenText(*again).find("three") != std::string::npos; }));
    // "one" and "two" come from the history and "three" from after the reopening; text both
    // replayed and delivered live would appear twice here.
    EXPECT_EQ(screenText(*again), "one\ntwo\nthree\n");
}

TEST_F(TerminalWindowTest, ASecondInAppSubscriberTakesTheOutputAway) {
    TerminalWindow* window = open();
    ASSERT_NE(window, nullptr);
    guestWrites("first\r\n");
    ASSERT_TRUE(serveUntil([&] { return screenText(*window) == "first\n"; }));

    // Atomic because the callback may run on the pipes' reading thread.
    std::atomic<int> chunks{0};
    // The same subscriber id as the window's, so this subscription replaces it and the window gets
    // nothing more.
    pipes->subscribe(TerminalWindow::kSubscriberId, [&chunks](const std::string&) { ++chunks; });
    guestWrites("second\r\n");
    ASSERT_TRUE(serveUntil([&] { return chunks.load() > 0; }));
    mainQueue.runPending();
    QCoreApplication::processEvents();
    EXPECT_EQ(screenText(*window), "first\n");
    // The callback refers to the local `chunks`, so it is removed before that goes out of scope.
    pipes->unsubscribe(TerminalWindow::kSubscriberId);
}

TEST_F(TerminalWindowTest, TheMachinesEndClosesTheWindow) {
    QPointer<TerminalWindow> window = open();
    ASSERT_NE(window, nullptr);
    // What the manager does with a console port's pipes when the machine stops.
    pipes->close();
    pipes->dismiss();
    // isNull() comes first: the window may be deleted while events are served, and isVisible()
    // must not be called then.
    ASSERT_TRUE(serveUntil([&] { return window.isNull() || !window->isVisible(); }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
}

TEST_F(TerminalWindowTest, APortThatCannotBeFoundShowsThatNoConsoleIsAvailable) {
    struct Case {
        std::string name;
        int index;
        std::string title;
    };
    // The one port has index 0, so 1 is past the end and -1 before it; the title still shows index
    // + 1. The last two ask for a machine this fixture gave no port and for one that does not
    // exist, whose title uses the name as given.
    const std::vector<Case> cases{
        {kName, 1, "Terminal 2 of Ubuntu Desktop"},
        {kName, -1, "Terminal 0 of Ubuntu Desktop"},
        {UiLibraryFixture::kDebian, 0, "Terminal 1 of debian-server"},
        {"No such machine", 0, "Terminal 1 of No such machine"},
    };
    for (const Case& c : cases) {
        TerminalWindow* window = open(c.index, c.name);
        ASSERT_NE(window, nullptr) << c.title;
        EXPECT_EQ(window->windowTitle().toStdString(), c.title);
        EXPECT_EQ(window->terminal(), nullptr) << c.title;
        auto* label = window->findChild<QLabel*>("noConsoleLabel");
        ASSERT_NE(label, nullptr) << c.title;
        EXPECT_EQ(label->text(), "No console serial port available.");
        EXPECT_EQ(window->theme(), c.name == kName ? (c.index == 0 ? TerminalTheme::nord
                                                                  : TerminalTheme::dark)
                                                   : TerminalTheme::dark);
        window->close();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(pipes->subscriberCount(), 0u);
}

TEST_F(TerminalWindowTest, CtrlClickOpensOnlyWebAddressesAndPasteSendsTheClipboardUnchanged) {
    TerminalWindow* window = open();
    ASSERT_NE(window, nullptr);
    window->resize(800, 500);
    window->show();
    guestWrites("docs: https://example.org/help ok\r\nfile:///etc/passwd\r\n");
    ASSERT_TRUE(serveUntil([&] { return screenText(*window).find("passwd") != std::string::npos; }));

    TerminalWidget* terminal = window->terminal();
    const QSize cell = terminal->cellSize();
    // Aims at the middle of a cell. `row` counts from the oldest kept line, so the first visible
    // line is taken off to get a viewport row.
    const auto pointAt = [&](int row, int column) {
        return QPoint(column * cell.width() + cell.width() / 2,
                      (row - terminal->firstVisibleLine()) * cell.height() + cell.height() / 2);
    };
    const int firstRow = static_cast<int>(terminal->screen().scrollbackSize());
    // "docs: " is six characters long, so column 12 is inside the link; without Ctrl the click
    // opens nothing.
    QTest::mouseClick(terminal->viewport(), Qt::LeftButton, Qt::NoModifier, pointAt(firstRow, 12));
    EXPECT_TRUE(ui->services.openedURLs.empty());
    QTest::mouseClick(terminal->viewport(), Qt::LeftButton, Qt::ControlModifier, pointAt(firstRow, 12));
    QTest::mouseClick(terminal->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      pointAt(firstRow + 1, 8));
    EXPECT_EQ(ui->services.openedURLs, std::vector<std::string>{"https://example.org/help"});

    const std::string pasted = "line one\nline\ttwo ü";
    QGuiApplication::clipboard()->setText(QString::fromStdString(pasted));
    QTest::keyClick(terminal, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    // The size is in bytes: 19 characters, with "ü" taking two, make 20. The line break stays "\n"
    // and does not become the "\r" of the Return key.
    EXPECT_EQ(guestReads(pasted.size()), pasted);
}


TEST_F(TerminalWindowTest, DraggingSelectsTextThatCopyPutsOnTheClipboardAndNotToTheGuest) {
    TerminalWindow* window = open();
    ASSERT_NE(window, nullptr);
    window->resize(800, 500);
    window->show();
    guestWrites("first line here\r\nsecond line\r\n");
    ASSERT_TRUE(serveUntil([&] { return screenText(*window).find("second") != std::string::npos; }));

    TerminalWidget* terminal = window->terminal();
    const QSize cell = terminal->cellSize();
    // The boundary before `column` on `line`, as the viewport shows it.
    const auto boundary = [&](int line, int column) {
        // Half a cell is added only to the height: x lies exactly on the edge between two cells,
        // where a selection starts or ends.
        return QPointF(column * cell.width(),
                       (line - terminal->firstVisibleLine()) * cell.height() + cell.height() / 2.0);
    };
    // The move reports the left button as held, which makes it a drag, and the release lists no
    // button as still held. sendEvent() delivers each event before it returns, so callers can
    // check the selection right away.
    const auto drag = [&](QPointF from, QPointF to) {
        QWidget* viewport = terminal->viewport();
        QMouseEvent press(QEvent::MouseButtonPress, from, viewport->mapToGlobal(from),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &press);
        QMouseEvent move(QEvent::MouseMove, to, viewport->mapToGlobal(to), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, to, viewport->mapToGlobal(to),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &release);
    };
    MenuBinder* menus = TopMenuManager::binderFor(window);
    ASSERT_NE(menus, nullptr);
    QAction* copy = menus->action(kTerminalEditMenu, "copy");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->text(), "Copy");
    EXPECT_EQ(copy->shortcut(), QKeySequence("Ctrl+Shift+C"));
    EXPECT_FALSE(copy->isEnabled());

    const int top = static_cast<int>(terminal->screen().scrollbackSize());
    // From "line here" on the first line to "second" on the next.
    drag(boundary(top, 6), boundary(top + 1, 6));
    // Column 6 lies after "first " and after "second", so the selection runs from "line here" to
    // the end of "second".
    ASSERT_TRUE(terminal->hasSelection());
    EXPECT_EQ(terminal->selectedText(), "line here\nsecond");
    EXPECT_TRUE(copy->isEnabled());

    // Ctrl+Shift+C copies and sends nothing: Ctrl+C still interrupts the guest.
    QGuiApplication::clipboard()->clear();
    terminal->setFocus();
    QTest::keyClick(terminal, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "line here\nsecond");
    QTest::keyClick(terminal, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(terminal, Qt::Key_X);
    // Had the copy shortcut sent anything, it would arrive before the 0x03 of Ctrl+C and the "x".
    EXPECT_EQ(guestReads(2), "\x03x");

    // The selection stays on its text while more output scrolls it up.
    std::string more;
    for (int i = 0; i < 60; ++i) more += "more " + std::to_string(i) + "\r\n";
    guestWrites(more);
    ASSERT_TRUE(serveUntil([&] { return screenText(*window).find("more 59") != std::string::npos; }));
    // The selection follows the lines, not the rows of the viewport, though 60 more lines came in.
    EXPECT_EQ(terminal->selectedText(), "line here\nsecond");

    // Edit > Copy does the same; a plain click drops the selection and disables it.
    QGuiApplication::clipboard()->clear();
    copy->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "line here\nsecond");
    const QPointF inside = boundary(terminal->firstVisibleLine(), 2);
    // A drag with equal ends is a plain click, which leaves no selection.
    drag(inside, inside);
    EXPECT_FALSE(terminal->hasSelection());
    EXPECT_FALSE(copy->isEnabled());
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(terminal, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
}

}  // namespace
}  // namespace brennix::test
