/*
 * Shows the help site's pages in a text browser under a bar with back, forward and open-in-browser
 * buttons. A topic goes through helpLocation(): a local page is loaded into the browser widget, an
 * online one is handed to Services. The browser's signals lead to updateNavigationState(), which
 * copies the history state into the shared WebViewModel and the buttons. The constructor registers
 * the window with DockMenu and the model, and unregister() undoes both once, on closing or
 * destruction.
 */
#include "ui/help/view/HelpWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "core/LogManager.h"
#include "library/DockMenu.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/model/ColorContrast.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/help/model/WebViewModel.h"

namespace brennix {

namespace {

constexpr int kActiveViewDelayMs = 500;

}  // namespace

HelpWindow::HelpWindow(WebViewModel& model, Services& services, HelpContext context,
                       std::filesystem::path siteFolder, std::string baseURL, QWidget* parent)
    : QWidget(parent),
      model_(model),
      services_(services),
      siteFolder_(std::move(siteFolder)),
      baseURL_(std::move(baseURL)) {
    setWindowTitle("Brennix Help");
    setMinimumSize(1024, 768);
    resize(1280, 800);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* toolbar = new QWidget(this);
    auto* row = new QHBoxLayout(toolbar);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(4);
    // The browser is created further down; the button callbacks reach it through `this` when
    // clicked, after the constructor has finished.
    back_ = new IconButtonView([this] { browser_->backward(); }, "chevron.left", 2, 20);
    back_->setObjectName("helpBack");
    back_->setToolTip("Back");
    forward_ = new IconButtonView([this] { browser_->forward(); }, "chevron.right", 2, 20);
    forward_->setObjectName("helpForward");
    forward_->setToolTip("Forward");
    auto* browserButton = new IconButtonView([this] { openInBrowser(); }, "safari", 2, 20);
    browserButton->setObjectName("helpOpenInBrowser");
    browserButton->setToolTip("Open in Browser");
    row->addWidget(back_);
    row->addWidget(forward_);
    row->addStretch();
    row->addWidget(browserButton);
    column->addWidget(toolbar);

    browser_ = new QTextBrowser(this);
    browser_->setOpenLinks(true);
    // Web addresses in the pages go to the default browser.
    browser_->setOpenExternalLinks(true);
    browser_->setFrameShape(QFrame::NoFrame);
    column->addWidget(browser_, 1);
    // A page takes the colours of its links and notes from the palette when it is read: they
    // are given for the palette shown, and the page is read again when the palette switches.
    followPalette(*browser_, "pageColors", [this](const QPalette& palette) {
        // The secondary colour is blended over the page background first, because name() writes
        // "#rrggbb" and would drop any transparency. The style sheet affects pages read after it
        // is set, not the one already shown.
        browser_->document()->setDefaultStyleSheet(
            QString("a { color: %1; } .nav { color: %2; }")
                .arg(linkColor(palette).name(),
                     composited(secondaryTextColor(palette), palette.color(QPalette::Base))
                         .name()));
        // Before the first page there is nothing to read again; that page picks up the style sheet
        // when it loads.
        if (browser_->source().isEmpty()) return;
        // Read again where the reader was.
        const int scrolled = browser_->verticalScrollBar()->value();
        browser_->reload();
        browser_->verticalScrollBar()->setValue(scrolled);
    });
    connect(browser_, &QTextBrowser::backwardAvailable, this, [this] { updateNavigationState(); });
    connect(browser_, &QTextBrowser::forwardAvailable, this, [this] { updateNavigationState(); });
    connect(browser_, &QTextBrowser::sourceChanged, this, [this] { updateNavigationState(); });

    // The model is shared between help windows, so the window built last replaces the pointer of
    // an earlier one.
    model_.webView = browser_;
    // The index first, then the topic (which replaces it).
    const auto index = siteFolder_ / "index.html";
    std::error_code error;
    // A missing index is logged and does not stop the window: the topic below is still tried.
    if (std::filesystem::is_regular_file(index, error)) {
        browser_->setSource(QUrl::fromLocalFile(QString::fromStdString(index.string())));
    } else {
        LogManager::shared().log("Brennix", LogType::error, std::string(kMissingIndex));
    }
    // Another local topic leaves the index one step behind it in the history, so Back leads there.
    // If the topic opens online or has no location, the index stays on show.
    loadContext(context);
    DockMenu::shared().setHelpView(this);
    registered_ = true;
    updateNavigationState();
    becomeActiveViewLater();
}

HelpWindow::~HelpWindow() { unregister(); }

// Runs from closeEvent() and from the destructor, whichever comes first; the flag turns the second
// call into a no-op.
void HelpWindow::unregister() {
    if (!registered_) return;
    registered_ = false;
    DockMenu::shared().clearHelpView(this);
    // Another window may have put its own browser into the model by now, so only this window's
    // pointer is cleared. In the destructor the comparison still works, since QWidget deletes its
    // children afterwards.
    if (model_.webView == browser_) model_.webView = nullptr;
}

void HelpWindow::load(const std::string& topic) {
    // The raw text must match exactly, so "config/cd" opens its page while "config/cd.html" ends
    // at the index.
    loadContext(helpContextFromRawValue(topic).value_or(HelpContext::index));
}

void HelpWindow::loadContext(HelpContext context) {
    const auto location = helpLocation(context, siteFolder_, baseURL_);
    // With neither a local page nor a usable online address, the page on show stays.
    if (!location) return;
    if (location->kind == HelpLocation::Kind::local) {
        // The anchor is part of the URL, so the browser scrolls to that section.
        browser_->setSource(QUrl(QString::fromStdString(location->url)));
    } else {
        // The browser shows no web pages: the default browser does.
        services_.openURL(location->url);
    }
    updateNavigationState();
}

void HelpWindow::present() {
    // show() does nothing for a window already visible, so raising and activating bring it to the
    // front.
    show();
    raise();
    activateWindow();
    becomeActiveViewLater();
}

void HelpWindow::becomeActiveViewLater() {
    QPointer<HelpWindow> self(this);
    // With the window as context object, Qt drops the timer call if the window is destroyed first.
    // Calls do not cancel each other: two within the delay set the active view twice, with the
    // same result.
    QTimer::singleShot(kActiveViewDelayMs, this, [self] {
        if (!self) return;
        TopMenuManager::shared().setActiveView(self);
        TopMenuManager::shared().scheduleMenuUpdate();
    });
}

// Opens the online site's index, whatever page is on show; without a base address the button does
// nothing.
void HelpWindow::openInBrowser() {
    if (baseURL_.empty()) return;
    services_.openURL(baseURL_ + "index.html");
}

// Reads both directions afresh from the browser, so any one of the three connected signals is
// enough to bring the model and both buttons up to date.
void HelpWindow::updateNavigationState() {
    model_.canGoBack = browser_->isBackwardAvailable();
    model_.canGoForward = browser_->isForwardAvailable();
    back_->setEnabled(model_.canGoBack);
    forward_->setEnabled(model_.canGoForward);
}

void HelpWindow::closeEvent(QCloseEvent* event) {
    // Closing a widget may merely hide it, with destruction coming later or not at all, so the
    // registrations are given up here already.
    unregister();
    QWidget::closeEvent(event);
}

void HelpWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The event arrives when the window gains activation and when it loses it; isActiveWindow()
    // keeps the first case only.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        TopMenuManager::shared().setActiveView(this);
        TopMenuManager::shared().scheduleMenuUpdate();
    }
}

}  // namespace brennix
