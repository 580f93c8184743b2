/*
 * Shows one serial port's console in a window and carries text both ways between the port's pipes
 * and a terminal widget. Guest output is posted to the main queue and reaches the widget through a
 * shared inbox, held weakly by the posted work; typed bytes go straight from the widget's writer
 * to the pipes. The constructor looks up the pipes first, and only when it finds them does it
 * create the terminal, subscribe and attach the Edit menu. Closing or destroying the window ends
 * the subscription and clears the inbox.
 */
#include "ui/terminal/view/TerminalWindow.h"

#include <QCloseEvent>
#include <QPointer>
#include <QLabel>
#include <QToolBar>
#include <nlohmann/json.hpp>

#include "core/MainQueue.h"
#include "library/BrennixManager.h"
#include "runtime/TerminalPipes.h"
#include "runtime/TerminalQueries.h"
#include "runtime/VirtualMachineManager.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowFrame.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/ToolbarParts.h"
#include "ui/terminal/view/TerminalWidget.h"

namespace brennix {

// Where the pipes' reading thread hands output over: it lives as long as the window, and work
// posted for it finds nothing once the window is gone.
struct TerminalWindow::Inbox {
    // Set to null by closeEvent and by the destructor. Posted work must lock the inbox and then
    // test this pointer, since the inbox still exists between the close and the deletion.
    TerminalWindow* window = nullptr;
};

nlohmann::json TerminalViewParam::toJson() const {
    return nlohmann::json{{"name", name}, {"index", index}};
}

// Extra keys are ignored, and the range of the index is left to the window's constructor.
// {"name":"a","index":1} is accepted, while an index of "1" or 1.0 gives none.
std::optional<TerminalViewParam> TerminalViewParam::fromJson(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto name = value.find("name");
    const auto index = value.find("index");
    if (name == value.end() || !name->is_string() || index == value.end() ||
        !index->is_number_integer()) {
        return std::nullopt;
    }
    return TerminalViewParam{name->get<std::string>(), index->get<int>()};
}

TerminalWindow::TerminalWindow(UiContext& context, std::optional<TerminalViewParam> param,
                               QWidget* parent)
    : QMainWindow(parent), context_(context), inbox_(std::make_shared<Inbox>(Inbox{this})) {
    setObjectName("terminalWindow");
    if (param) {
        // The cast gives null for a manager of another type as well as for none at all; pipes_
        // then stays empty and the window shows its label.
        if (auto manager = std::dynamic_pointer_cast<VirtualMachineManager>(
                context.manager.virtualMachine(param->name))) {
            const auto& allPipes = manager->terminalPipes();
            // The index comes from JSON and can be any integer. With two pipes, 0 and 1 are taken,
            // while 2 and -1 leave pipes_ empty.
            if (param->index >= 0 && static_cast<std::size_t>(param->index) < allPipes.size()) {
                pipes_ = allPipes[static_cast<std::size_t>(param->index)];
            }
            // The ports have a bound check of their own because this list is separate from the
            // pipes. An index beyond it keeps the default dark theme.
            const auto& ports = manager->config().serialPorts;
            if (param->index >= 0 && static_cast<std::size_t>(param->index) < ports.size()) {
                theme_ = ports[static_cast<std::size_t>(param->index)].theme;
            }
        }
    }

    auto* toolbar = addToolBar("Terminal");
    toolbar->setObjectName("terminalToolbar");
    toolbar->setMovable(false);
    addToolbarSpacer(*toolbar);
    auto* help = makeHelpButton("terminalview", toolbar);
    help->setObjectName("helpButton");
    toolbar->addWidget(help);

    // The early return leaves terminal_ and pipes_ null, with no subscription and no menu, so the
    // other methods test these pointers before using them.
    if (!pipes_) {
        auto* empty = new QLabel("No console serial port available.", this);
        empty->setObjectName("noConsoleLabel");
        empty->setAlignment(Qt::AlignCenter);
        empty->setForegroundRole(QPalette::PlaceholderText);
        setCentralWidget(empty);
        return;
    }
    terminal_ = new TerminalWidget(theme_, this);
    // The writer holds its own shared pointer, so the pipes object lives at least as long as the
    // writer does.
    terminal_->setWriter([pipes = pipes_](std::string bytes) { pipes->write(std::move(bytes)); });
    terminal_->setLinkOpener([&services = context_.services](const std::string& url) {
        if (url.starts_with("http://") || url.starts_with("https://")) services.openURL(url);
    });
    setCentralWidget(terminal_);
    setFocusProxy(terminal_);
    // Comes after terminal_ is set, because delivered text is dropped while that pointer is null.
    subscribe();
    attachMenus();
}

// The callbacks hold a QPointer, which turns null when the window is destroyed, so a menu action
// that comes late does nothing.
void TerminalWindow::attachMenus() {
    QPointer<TerminalWindow> self(this);
    // Called for each rebuild, so Copy's enabled state is taken from the selection at that moment.
    auto& binder = TopMenuManager::shared().attach(*this, [self]() -> std::vector<MenuSpec> {
        if (!self || !self->terminal_) return {};
        return {terminalEditMenu(self->terminal_->hasSelection())};
    });
    binder.bind(kTerminalEditMenu, "copy", [self](const MenuItemSpec&) {
        if (self && self->terminal_) self->terminal_->copySelection();
    });
    binder.bind(kTerminalEditMenu, "paste", [self](const MenuItemSpec&) {
        if (self && self->terminal_) self->terminal_->paste();
    });
    binder.rebuild();
    connect(terminal_, &TerminalWidget::selectionChanged, this, [self] {
        if (!self) return;
        // The binder is looked up again on each change instead of being captured, and a window
        // without one is skipped.
        if (MenuBinder* menus = TopMenuManager::binderFor(self)) menus->rebuild();
    });
}

// The ids "copy" and "paste" must match those bound in attachMenus, or the items would have no
// action.
MenuSpec terminalEditMenu(bool hasSelection) {
    MenuItemSpec copy = MenuItemSpec::item("copy", "Copy", "", "");
    copy.sequence = "Ctrl+Shift+C";
    copy.enabled = hasSelection;
    MenuItemSpec paste = MenuItemSpec::item("paste", "Paste", "", "");
    paste.sequence = "Ctrl+Shift+V";
    return MenuSpec{kTerminalEditMenu, {copy, paste}};
}

// A window deleted without being closed never passes through closeEvent, so the same two steps are
// needed here.
TerminalWindow::~TerminalWindow() {
    unsubscribe();
    inbox_->window = nullptr;
}

void TerminalWindow::subscribe() {
    const std::weak_ptr<Inbox> weak = inbox_;
    // Output arrives on the reading thread, but widgets may be touched only on the GUI thread. The
    // text is therefore moved into a closure of its own and posted.
    const auto deliver = [weak](std::string text) {
        MainQueue::shared().post([weak, text = std::move(text)] {
            const auto inbox = weak.lock();
            if (inbox && inbox->window && inbox->window->terminal_) {
                inbox->window->terminal_->feed(text);
            }
        });
    };
    const std::string history =
        pipes_->subscribe(kSubscriberId, [deliver](const std::string& text) { deliver(text); });
    // Replayed, the questions in the history would be answered into the guest.
    if (!history.empty()) deliver(withoutTerminalQueries(history));
    // The machine's stop closes the pipes, which closes this window.
    pipes_->setDismiss([weak] {
        // Only the weak inbox is captured: a stop that comes after the window has closed finds a
        // null window and does nothing.
        MainQueue::shared().post([weak] {
            const auto inbox = weak.lock();
            if (inbox && inbox->window) inbox->window->close();
        });
    });
}

void TerminalWindow::unsubscribe() {
    if (pipes_) pipes_->unsubscribe(kSubscriberId);
}

void TerminalWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    TopMenuManager::shared().setActiveView(this);
    TopMenuManager::shared().scheduleMenuUpdate();
    if (terminal_) terminal_->setFocus(Qt::OtherFocusReason);
}

void TerminalWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Qt sends ActivationChange on losing activation as well as on gaining it; isActiveWindow lets
    // only the gain through.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        TopMenuManager::shared().setActiveView(this);
        TopMenuManager::shared().scheduleMenuUpdate();
    }
}

void TerminalWindow::closeEvent(QCloseEvent* event) {
    unsubscribe();
    // A window closed and shown again would get no output: it is made anew instead.
    inbox_->window = nullptr;
    QMainWindow::closeEvent(event);
}

// The factory keeps a reference to context, which must outlive the router's use of it. A missing
// or malformed value still gives a window, showing the label.
void registerTerminalWindow(WindowRouter& router, UiContext& context) {
    router.setFactory(TerminalWindow::kWindowId,
                      [&context](const std::optional<nlohmann::json>& value) -> QWidget* {
                          std::optional<TerminalViewParam> param;
                          if (value) param = TerminalViewParam::fromJson(*value);
                          auto* window = new TerminalWindow(context, param);
                          window->setWindowTitle(QString::fromStdString(
                              windowTitle(TerminalWindow::kWindowId, value)));
                          if (const WindowKind* kind = findWindowKind(TerminalWindow::kWindowId)) {
                              WindowFrame::applyFrame(*window, *kind);
                          }
                          // Closing also deletes the window, so the destructor follows closeEvent
                          // and repeats its steps.
                          window->setAttribute(Qt::WA_DeleteOnClose);
                          return window;
                      });
}

}  // namespace brennix
