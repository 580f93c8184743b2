#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "model/TerminalTheme.h"
#include "ui/terminal/model/TerminalScreen.h"

namespace brennix {

// An interactive terminal: paints a TerminalScreen's cells in a monospace font with the theme's
// colours, scrolls through its scrollback, turns key presses and pastes into bytes for the
// writer, and opens an http(s) address under a Ctrl+click through the link opener.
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
    QSize cellSize() const;
    // The line drawn at the top of the view (0 is the oldest scrollback line).
    int firstVisibleLine() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool focusNextPrevChild(bool next) override;

private:
    void fitScreenToView();
    void updateScrollRange();
    void paste();
    void send(std::string bytes);

    std::unique_ptr<TerminalScreen> screen_;
    TerminalTheme theme_;
    QFont font_;
    QColor cursorColor_;
    Writer writer_;
    LinkOpener linkOpener_;
    bool followOutput_ = true;
};

}  // namespace brennix
