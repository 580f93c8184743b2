#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMainWindow>
#include <QPointer>
#include <chrono>
#include <memory>
#include <thread>

#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/EventBridge.h"
#include "ui/sheets/view/SheetRegistry.h"

namespace brennix::test {

// The creation sheets registered with a router over the fixture's library, with the Ubuntu
// machine's snapshots, a plain window to open them over and the events the context sees.
class SheetTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        UiLibraryFixture::writeSnapshots(bundles.path(), UiLibraryFixture::kUbuntu);
        ui = std::make_unique<TestUiContext>(*library, router);
        registerCreationSheets(router, ui->context);
        opener = new QMainWindow;
        opener->show();
        ui->events.subscribe(&owner, [this](const AppEvent& event) { events.push_back(event.kind); });
    }

    void TearDown() override {
        deleteUiTopLevelWindows();
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // Forgets what the set-up reported and posted.
    void clearRecords() {
        mainQueue.runPending();
        events.clear();
        ui->services.calls.clear();
    }

    // Waits until the stores' worker has handed its work back to the main queue.
    [[nodiscard]] bool waitForWorker() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (mainQueue.pendingCount() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return mainQueue.pendingCount() > 0;
    }

    // Serves the main queue while `busy` holds for the sheet (and it exists).
    template <typename Sheet, typename Busy>
    [[nodiscard]] bool serveWhile(QPointer<Sheet>& sheet, Busy busy) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sheet && busy(*sheet) && std::chrono::steady_clock::now() < deadline) {
            mainQueue.runPending();
            QCoreApplication::processEvents();
        }
        mainQueue.runPending();
        return !sheet || !busy(*sheet);
    }

    // Serves the main queue until the sheet is gone or hidden.
    template <typename Sheet>
    [[nodiscard]] bool waitUntilClosed(QPointer<Sheet>& sheet) {
        return serveWhile(sheet, [](const Sheet& open) { return open.isVisible(); });
    }

    // Serves the main queue until the sheet's work has come back.
    template <typename Sheet>
    [[nodiscard]] bool waitUntilIdle(QPointer<Sheet>& sheet) {
        return serveWhile(sheet, [](const Sheet& open) { return open.isBusy(); });
    }

    std::vector<std::string> reports() const { return ui->services.reports(); }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    QMainWindow* opener = nullptr;
    QObject owner;
    std::vector<AppEventKind> events;
};

}  // namespace brennix::test
