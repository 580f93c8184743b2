#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "model/TerminalTheme.h"
#include "ui/terminal/model/TerminalScreen.h"

namespace brennix {

// An interactive terminal: paints a TerminalScreen's cells in a monospace font with the theme's
// colours, scrolls through its scrollback, turns key presses and pastes into bytes for the
// writer, and opens an http(s) address under a Ctrl+click through the link opener. Dragging
// with the mouse selects text (shown in reverse), which Ctrl+Shift+C or Ctrl+Insert copies to
// the clipboard; the selection stays on its text while output scrolls it.
class TerminalWidget : public QAbstractScrollArea {
    Q_OBJECT
public:
    using Writer = std::function<void(std::string bytes)>;
    using LinkOpener = std::function<void(const std::string& url)>;

    explicit TerminalWidget(TerminalTheme theme, QWidget* parent = nullptr);
    ~TerminalWidget() override;

    void setTheme(TerminalTheme theme);
    // Shows bytes from the guest.
    void feed(std::string_view bytes);
    // Receives what the user types or pastes, and the terminal's replies.
    void setWriter(Writer writer) { writer_ = std::move(writer); }
    void setLinkOpener(LinkOpener opener) { linkOpener_ = std::move(opener); }

    const TerminalScreen& screen() const { return *screen_; }

    bool hasSelection() const;
    // The selected text as UTF-8; empty without a selection.
    std::string selectedText() const;
    // Selects from one place to another (lines numbered as the screen numbers them now).
    void select(TerminalPoint from, TerminalPoint to);
    void clearSelection();
    // Puts the selected text on the clipboard; nothing without a selection.
    void copySelection();
    // Sends the clipboard's text to the guest unchanged.
    void paste();
    QSize cellSize() const;
    // The line drawn at the top of the view (0 is the oldest scrollback line).
    int firstVisibleLine() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool focusNextPrevChild(bool next) override;

signals:
    void selectionChanged();

private:
    // Selection ends are kept over all lines ever shown (the screen's numbering plus the lines
    // the scrollback has let go), so output that scrolls does not move them.
    struct Mark {
        std::size_t line = 0;
        int column = 0;
    };

    void fitScreenToView();
    void updateScrollRange();
    void send(std::string bytes);
    TerminalPoint pointAt(QPointF position) const;
    Mark markFor(TerminalPoint point) const;
    // The selection in the screen's numbering, start first; none when it is empty or gone.
    std::optional<std::pair<TerminalPoint, TerminalPoint>> selectionRange() const;
    void setSelectionEnd(TerminalPoint point);

    std::unique_ptr<TerminalScreen> screen_;
    TerminalTheme theme_;
    QFont font_;
    QColor cursorColor_;
    Writer writer_;
    LinkOpener linkOpener_;
    bool followOutput_ = true;
    std::optional<Mark> anchor_;
    std::optional<Mark> end_;
    bool selecting_ = false;
};

}  // namespace brennix
