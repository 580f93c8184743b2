#pragma once

#include <QMainWindow>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "model/TerminalTheme.h"
#include "ui/components/model/MenuSpec.h"

namespace brennix {

class TerminalPipes;
class TerminalWidget;
class WindowRouter;
struct UiContext;

// The window's value: a machine and the position of one of its serial ports.
struct TerminalViewParam {
    std::string name;
    int index = 0;

    bool operator==(const TerminalViewParam&) const = default;
    nlohmann::json toJson() const;
    static std::optional<TerminalViewParam> fromJson(const nlohmann::json& value);
};

// The console of one serial port of a running machine: the guest's output, its history first,
// in a terminal, and what the user types sent to the guest. Without the port's pipes it says
// so. Closing the window ends its subscription; the port keeps collecting output.
class TerminalWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kWindowId = "terminal-view";
    static constexpr const char* kSubscriberId = "inApp";

    TerminalWindow(UiContext& context, std::optional<TerminalViewParam> param,
                   QWidget* parent = nullptr);
    ~TerminalWindow() override;

    // The terminal; none when the port is not available.
    TerminalWidget* terminal() const { return terminal_; }
    const std::shared_ptr<TerminalPipes>& pipes() const { return pipes_; }
    TerminalTheme theme() const { return theme_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct Inbox;

    void subscribe();
    void unsubscribe();
    void attachMenus();

    UiContext& context_;
    std::shared_ptr<TerminalPipes> pipes_;
    TerminalTheme theme_ = TerminalTheme::dark;
    TerminalWidget* terminal_ = nullptr;
    std::shared_ptr<Inbox> inbox_;
};

inline constexpr const char* kTerminalEditMenu = "Edit";

// The console's Edit menu: Copy (enabled with a selection) and Paste, on the terminal's own
// Ctrl+Shift shortcuts so that Ctrl+C and Ctrl+V still reach the guest.
MenuSpec terminalEditMenu(bool hasSelection);

void registerTerminalWindow(WindowRouter& router, UiContext& context);

}  // namespace brennix
