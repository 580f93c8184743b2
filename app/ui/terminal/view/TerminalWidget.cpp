/*
 * Shows a TerminalScreen in a scroll area and turns keys and mouse actions into terminal input,
 * scrolling, selection and link opening. Output arrives through feed(); the screen's change
 * handler then adjusts the scroll bar and asks for a repaint, and paintEvent() reads the lines
 * back. Keys go to the screen, whose encoded bytes come back through its output handler to send()
 * and on to writer_, while pasted text goes to send() directly. The scroll bar's value is the
 * number of the top visible line, which painting and mouse positions share. Selection ends are
 * stored with the count of dropped lines added, so they stay on their text as the scrollback
 * moves.
 */
#include "ui/terminal/view/TerminalWidget.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace brennix {

namespace {

QColor qcolor(TerminalRgb rgb) { return QColor(rgb.red, rgb.green, rgb.blue); }

// Maps the keys that have a terminal sequence of their own; any other key gives nullopt and is
// handled as text. event() also uses this to decide which keys to claim from shortcuts.
std::optional<TerminalKey> terminalKeyFor(int key) {
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter: return TerminalKey::enter;
        case Qt::Key_Tab:
        case Qt::Key_Backtab: return TerminalKey::tab;
        case Qt::Key_Backspace: return TerminalKey::backspace;
        case Qt::Key_Escape: return TerminalKey::escape;
        case Qt::Key_Up: return TerminalKey::up;
        case Qt::Key_Down: return TerminalKey::down;
        case Qt::Key_Left: return TerminalKey::left;
        case Qt::Key_Right: return TerminalKey::right;
        case Qt::Key_Insert: return TerminalKey::insert;
        case Qt::Key_Delete: return TerminalKey::del;
        case Qt::Key_Home: return TerminalKey::home;
        case Qt::Key_End: return TerminalKey::end;
        case Qt::Key_PageUp: return TerminalKey::pageUp;
        case Qt::Key_PageDown: return TerminalKey::pageDown;
        default: break;
    }
    // Relies on both enumerations listing the function keys consecutively: Key_F5 is 4 past
    // Key_F1, which gives function5.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12) {
        return static_cast<TerminalKey>(static_cast<int>(TerminalKey::function1) +
                                        (key - Qt::Key_F1));
    }
    return std::nullopt;
}

}  // namespace

TerminalWidget::TerminalWidget(TerminalTheme theme, QWidget* parent)
    : QAbstractScrollArea(parent),
      screen_(std::make_unique<TerminalScreen>(24, 80)),
      theme_(theme),
      font_(QFontDatabase::systemFont(QFontDatabase::FixedFont)) {
    setObjectName("terminalWidget");
    font_.setStyleHint(QFont::Monospace);
    font_.setFixedPitch(true);
    viewport()->setFont(font_);
    viewport()->setCursor(Qt::IBeamCursor);
    // paintEvent() fills the whole viewport itself, so Qt need not paint a background first.
    viewport()->setAutoFillBackground(false);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::NoFrame);
    screen_->setOutputHandler([this](std::string_view bytes) { send(std::string(bytes)); });
    screen_->setBellHandler([] { QApplication::beep(); });
    screen_->setChangeHandler([this] {
        updateScrollRange();
        viewport()->update();
    });
    // Runs after the handlers are set and replaces the theme the screen chose in its own
    // constructor.
    setTheme(theme);
}

TerminalWidget::~TerminalWidget() {
    // The screen's handlers point back here.
    screen_->setChangeHandler({});
    screen_->setOutputHandler({});
}

void TerminalWidget::setTheme(TerminalTheme theme) {
    theme_ = theme;
    // The third entry of the theme's colours is a colour name in text form, which QColor parses.
    cursorColor_ = QColor(QString::fromUtf8(terminalThemeColors(theme)[2].data(),
                                            static_cast<int>(terminalThemeColors(theme)[2].size())));
    screen_->setTheme(theme);
    viewport()->update();
}

void TerminalWidget::feed(std::string_view bytes) { screen_->write(bytes); }

// The minimum of 1 in both directions protects the divisions by cell size elsewhere. The advance
// of one letter can serve for all columns because the font is asked to be fixed pitch.
QSize TerminalWidget::cellSize() const {
    const QFontMetrics metrics(font_);
    return {std::max(1, metrics.horizontalAdvance(QLatin1Char('M'))),
            std::max(1, metrics.height())};
}

// The scroll bar counts lines from the oldest kept one, so its value is a line number for
// TerminalScreen::line() as it stands.
int TerminalWidget::firstVisibleLine() const { return verticalScrollBar()->value(); }

void TerminalWidget::send(std::string bytes) {
    if (writer_ && !bytes.empty()) writer_(std::move(bytes));
}

// With 100 kept lines the range is 0 to 100, and at 100 the top visible line is screen row 0.
// Called after changes in content and in size.
void TerminalWidget::updateScrollRange() {
    QScrollBar* bar = verticalScrollBar();
    // Read before the range changes: once the maximum has grown, a bar that stood at the bottom no
    // longer looks as if it did.
    const bool atBottom = followOutput_ || bar->value() >= bar->maximum();
    // Keeps setRange and setValue from calling back into scrollContentsBy() halfway through;
    // followOutput_ is therefore brought up to date by hand at the end.
    const QSignalBlocker blocker(bar);
    bar->setRange(0, static_cast<int>(screen_->scrollbackSize()));
    bar->setPageStep(screen_->rows());
    bar->setSingleStep(1);
    if (atBottom) bar->setValue(bar->maximum());
    followOutput_ = bar->value() >= bar->maximum();
}

// Runs when the bar's value moves with signals on, as when the user scrolls. Leaving the bottom
// turns following off, so new output no longer pulls the view down; returning to it turns
// following on.
void TerminalWidget::scrollContentsBy(int, int) {
    followOutput_ = verticalScrollBar()->value() >= verticalScrollBar()->maximum();
    viewport()->update();
}

void TerminalWidget::fitScreenToView() {
    const QSize cell = cellSize();
    // Two columns are the least in which a wide character fits. A remainder smaller than a cell is
    // left over: 805 pixels at 8 per cell make 100 columns.
    const int columns = std::max(2, viewport()->width() / cell.width());
    const int rows = std::max(1, viewport()->height() / cell.height());
    screen_->resize(rows, columns);
    // resize() does not call the change handler when the size is unchanged, so the scroll range is
    // set here as well.
    updateScrollRange();
}

void TerminalWidget::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    fitScreenToView();
}

bool TerminalWidget::event(QEvent* event) {
    // Tab and Backtab belong to the guest, never to focus changes; shortcuts of the window do
    // not take the terminal's control keys either.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Accepting the override makes Qt deliver the key as an ordinary key press, so
        // keyPressEvent() gets it instead of a shortcut.
        if (key->modifiers() & Qt::ControlModifier || terminalKeyFor(key->key())) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

// Qt asks this on Tab and Backtab before it delivers the key; false means focus stays and the key
// goes on to keyPressEvent().
bool TerminalWidget::focusNextPrevChild(bool) { return false; }

// The text bypasses screen_, so it becomes visible only when the other side echoes it into feed().
// An empty or non-text clipboard sends nothing.
void TerminalWidget::paste() {
    const QString text = QGuiApplication::clipboard()->text();
    if (text.isEmpty()) return;
    const QByteArray bytes = text.toUtf8();
    send(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// The order of the tests matters. The widget's own combinations come first, because Insert, Page
// Up and Page Down would otherwise match terminalKeyFor(), and Ctrl+Shift+C or V would match the
// control-letter branch.
void TerminalWidget::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers mods = event->modifiers();
    const bool control = mods & Qt::ControlModifier;
    const bool shift = mods & Qt::ShiftModifier;
    const bool alt = mods & Qt::AltModifier;
    const int key = event->key();

    if ((control && shift && key == Qt::Key_V) || (shift && key == Qt::Key_Insert)) {
        paste();
        return;
    }
    if ((control && shift && key == Qt::Key_C) || (control && !shift && key == Qt::Key_Insert)) {
        copySelection();
        return;
    }
    if (shift && (key == Qt::Key_PageUp || key == Qt::Key_PageDown)) {
        QScrollBar* bar = verticalScrollBar();
        // The page step is the number of rows: with 24 rows, Page Up takes the bar from 100 to 76.
        // The bar limits the value to its range.
        bar->setValue(bar->value() + (key == Qt::Key_PageUp ? -1 : 1) * bar->pageStep());
        return;
    }
    // Typing returns the view to the live screen.
    if (!followOutput_) verticalScrollBar()->setValue(verticalScrollBar()->maximum());

    const TerminalModifiers modifiers{shift, alt, control};
    if (auto special = terminalKeyFor(key)) {
        // Qt reports Shift+Tab as a key of its own, so shift is set explicitly here and does not
        // depend on the event's modifiers.
        if (key == Qt::Key_Backtab) {
            screen_->pressKey(TerminalKey::tab, {true, alt, control});
        } else {
            screen_->pressKey(*special, modifiers);
        }
        return;
    }
    // Uses the key code because the event's text may already hold a control character. Key_C is 2
    // past Key_A, so 'c' is sent with the control flag. Plain Ctrl+C thus goes to the guest, and
    // copying needs shift as well.
    if (control && key >= Qt::Key_A && key <= Qt::Key_Z) {
        screen_->typeCharacter(static_cast<char32_t>(U'a' + (key - Qt::Key_A)),
                               TerminalModifiers{false, alt, true});
        return;
    }
    if (control && key == Qt::Key_Space) {
        screen_->typeCharacter(U' ', TerminalModifiers{false, alt, true});
        return;
    }
    const QString text = event->text();
    // A key that produces no text, such as a modifier pressed alone, is left to the base class.
    if (text.isEmpty()) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    for (char32_t c : text.toUcs4()) {
        if (c < 0x20 && !control) continue;
        // Shift is left out because the text already reflects it: Shift+A arrives as 'A'.
        screen_->typeCharacter(c, TerminalModifiers{false, alt, control});
    }
}

void TerminalWidget::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (event->button() == Qt::LeftButton && (event->modifiers() & Qt::ControlModifier) &&
        linkOpener_) {
        const QSize cell = cellSize();
        const int row = static_cast<int>(event->position().y()) / cell.height();
        // Cuts down to the cell under the pointer, where pointAt() rounds to the nearest boundary:
        // with cells 8 wide, x = 15 is cell 1 here but boundary 2 there.
        const int column = static_cast<int>(event->position().x()) / cell.width();
        const std::size_t lineIndex = static_cast<std::size_t>(firstVisibleLine() + row);
        if (lineIndex < screen_->lineCount()) {
            // Columns count cells; the text skips the right halves of wide characters.
            const TerminalLine line = screen_->line(lineIndex);
            int textColumn = 0;
            // With a wide character in cells 0 and 1, a click on cell 2 counts cell 0, skips cell
            // 1 and gives text column 1.
            for (int i = 0; i < column && i < static_cast<int>(line.size()); ++i) {
                if (line[static_cast<std::size_t>(i)].width != 0) ++textColumn;
            }
            // When there is no address under the pointer, the click falls through and starts a
            // selection like a plain one.
            if (auto url = terminalLinkAt(screen_->lineText(lineIndex), textColumn)) {
                linkOpener_(*url);
                return;
            }
        }
    }
    if (event->button() == Qt::LeftButton) {
        // Must be read before the anchor is overwritten. Both ends now coincide, which counts as
        // no selection, so the signal is sent only if one existed.
        const bool had = hasSelection();
        anchor_ = markFor(pointAt(event->position()));
        end_ = anchor_;
        selecting_ = true;
        if (had) {
            viewport()->update();
            emit selectionChanged();
        }
        return;
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void TerminalWidget::mouseMoveEvent(QMouseEvent* event) {
    if (!selecting_ || !(event->buttons() & Qt::LeftButton)) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    // Dragging past the top or the bottom scrolls on, a line per move.
    QScrollBar* bar = verticalScrollBar();
    // The bar moves before pointAt() runs, because pointAt() uses the top visible line; the
    // selection then reaches the line just uncovered.
    if (event->position().y() < 0) bar->setValue(bar->value() - 1);
    if (event->position().y() >= viewport()->height()) bar->setValue(bar->value() + 1);
    setSelectionEnd(pointAt(event->position()));
}

void TerminalWidget::mouseReleaseEvent(QMouseEvent* event) {
    // Ends the drag only; the selected range stays until another press, select() or
    // clearSelection().
    if (event->button() == Qt::LeftButton && selecting_) {
        selecting_ = false;
        return;
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

// Positions outside the viewport are pulled to its nearest edge, so a drag beyond it still gives a
// usable place. The line is also limited to the last one that exists.
TerminalPoint TerminalWidget::pointAt(QPointF position) const {
    const QSize cell = cellSize();
    const int visibleRows = std::max(1, viewport()->height() / cell.height());
    const int row = std::clamp(static_cast<int>(std::floor(position.y() / cell.height())), 0,
                               visibleRows - 1);
    const std::size_t count = screen_->lineCount();
    const std::size_t line =
        std::min(static_cast<std::size_t>(firstVisibleLine() + row), count == 0 ? 0 : count - 1);
    // Between cells: a press in a cell's right half starts after it.
    const int column = std::clamp(static_cast<int>(std::lround(position.x() / cell.width())), 0,
                                  screen_->columns());
    return {line, column};
}

TerminalWidget::Mark TerminalWidget::markFor(TerminalPoint point) const {
    return {point.line + screen_->droppedLines(), point.column};
}

// Turns the stored marks into current line numbers, in reading order whichever way the drag went.
// The result holds only until the scrollback next drops a line, so callers ask again each time.
std::optional<std::pair<TerminalPoint, TerminalPoint>> TerminalWidget::selectionRange() const {
    if (!anchor_ || !end_) return std::nullopt;
    const std::size_t dropped = screen_->droppedLines();
    const auto toPoint = [dropped](const Mark& mark) {
        // Lines the scrollback has let go start the selection at the oldest kept line.
        if (mark.line < dropped) return TerminalPoint{0, 0};
        return TerminalPoint{mark.line - dropped, mark.column};
    };
    TerminalPoint from = toPoint(*anchor_);
    TerminalPoint to = toPoint(*end_);
    if (to < from) std::swap(from, to);
    // An empty range, or one whose lines are all gone from the scrollback, counts as no selection.
    if (from == to || std::max(anchor_->line, end_->line) < dropped) return std::nullopt;
    return std::make_pair(from, to);
}

bool TerminalWidget::hasSelection() const { return selectionRange().has_value(); }

std::string TerminalWidget::selectedText() const {
    const auto range = selectionRange();
    return range ? screen_->textBetween(range->first, range->second) : std::string();
}

// Sets both ends from current line numbers and ends any drag in progress, so later mouse moves do
// not change the range.
void TerminalWidget::select(TerminalPoint from, TerminalPoint to) {
    anchor_ = markFor(from);
    end_ = markFor(to);
    selecting_ = false;
    viewport()->update();
    emit selectionChanged();
}

void TerminalWidget::setSelectionEnd(TerminalPoint point) {
    const bool had = hasSelection();
    end_ = markFor(point);
    viewport()->update();
    // Testing before and after also reports a selection that shrinks to nothing, while a move from
    // empty to empty stays silent.
    if (had || hasSelection()) emit selectionChanged();
}

void TerminalWidget::clearSelection() {
    const bool had = hasSelection();
    anchor_.reset();
    end_.reset();
    selecting_ = false;
    viewport()->update();
    if (had) emit selectionChanged();
}

void TerminalWidget::copySelection() {
    const std::string text = selectedText();
    // Nothing selected, or only blanks on one line, leaves the clipboard as it was.
    if (text.empty()) return;
    QGuiApplication::clipboard()->setText(
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

// Draws from the screen's current state: background first, then runs of like cells, then the
// cursor on top of its row.
void TerminalWidget::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const QColor background = qcolor(screen_->defaultBackground());
    painter.fillRect(viewport()->rect(), background);
    const QSize cell = cellSize();
    const QFontMetrics metrics(font_);
    const int ascent = metrics.ascent();
    const int first = firstVisibleLine();
    // One more than the whole rows that fit, for the row cut off at the bottom: 390 pixels at 16
    // per row hold 24 rows and 6 pixels of a 25th.
    const int visibleRows = viewport()->height() / cell.height() + 1;
    // Counted over the scrollback too, so the cursor moves with its line and is not drawn when the
    // view is scrolled away from it.
    const std::size_t cursorLine = screen_->scrollbackSize() +
                                   static_cast<std::size_t>(std::max(0, screen_->cursorRow()));
    const auto selection = selectionRange();

    for (int row = 0; row < visibleRows; ++row) {
        const std::size_t index = static_cast<std::size_t>(first + row);
        if (index >= screen_->lineCount()) break;
        const TerminalLine line = screen_->line(index);
        const int y = row * cell.height();
        // The selected columns of this line, shown in reverse.
        int selectedFrom = 0;
        // Both bounds at 0 mean that no column is selected. A selection that goes on to the next
        // line has no upper bound here, so it covers the whole row.
        int selectedTo = 0;
        if (selection && index >= selection->first.line && index <= selection->second.line) {
            selectedFrom = index == selection->first.line ? selection->first.column : 0;
            selectedTo = index == selection->second.line ? selection->second.column
                                                          : std::numeric_limits<int>::max();
        }
        const auto selected = [&](int c) { return c >= selectedFrom && c < selectedTo; };
        int column = 0;
        while (column < static_cast<int>(line.size())) {
            const TerminalCell& start = line[static_cast<std::size_t>(column)];
            QColor fg = qcolor(start.foreground);
            QColor bg = qcolor(start.background);
            // Exactly one of the two swaps the colours, so a selected cell that is already
            // reversed is drawn the plain way round and still stands out.
            if (start.reverse != selected(column)) std::swap(fg, bg);
            // A run of cells drawn alike.
            QString text;
            // Starts at the run's own first cell, which equals itself, so a run has at least one
            // cell and the outer loop moves on.
            int end = column;
            while (end < static_cast<int>(line.size())) {
                const TerminalCell& next = line[static_cast<std::size_t>(end)];
                if (next.foreground != start.foreground || next.background != start.background ||
                    next.reverse != start.reverse || next.bold != start.bold ||
                    next.italic != start.italic || next.underline != start.underline ||
                    next.strike != start.strike || selected(end) != selected(column)) {
                    break;
                }
                if (next.width != 0) {
                    if (next.text.empty()) {
                        text += QLatin1Char(' ');
                    } else {
                        text += QString::fromUcs4(next.text.data(),
                                                  static_cast<qsizetype>(next.text.size()));
                    }
                }
                // Right halves of wide characters count towards the run's width though they add no
                // text, so the background covers them too.
                ++end;
            }
            const QRect runRect(column * cell.width(), y, (end - column) * cell.width(),
                                cell.height());
            if (bg != background) painter.fillRect(runRect, bg);
            // The collected text only tells whether there is anything to draw; the glyphs are
            // taken from the cells below.
            if (!text.trimmed().isEmpty()) {
                QFont runFont = font_;
                runFont.setBold(start.bold);
                runFont.setItalic(start.italic);
                runFont.setUnderline(start.underline);
                runFont.setStrikeOut(start.strike);
                painter.setFont(runFont);
                painter.setPen(fg);
                // Each character at its own cell, so a bold or fallback glyph of another width
                // never shifts the grid.
                for (int c = column; c < end; ++c) {
                    const TerminalCell& each = line[static_cast<std::size_t>(c)];
                    if (each.width == 0 || each.text.empty() || each.text == U" ") continue;
                    painter.drawText(c * cell.width(), y + ascent,
                                     QString::fromUcs4(each.text.data(),
                                                       static_cast<qsizetype>(each.text.size())));
                }
            }
            column = end;
        }
        if (index == cursorLine && screen_->cursorVisible()) {
            const QRect cursorRect(screen_->cursorColumn() * cell.width(), y, cell.width(),
                                   cell.height());
            if (hasFocus()) {
                // The block hides the character painted with its run, so the character is drawn
                // again in the background colour. The checks below cover a cursor column outside
                // the line.
                painter.fillRect(cursorRect, cursorColor_);
                const int c = screen_->cursorColumn();
                if (c >= 0 && c < static_cast<int>(line.size()) &&
                    !line[static_cast<std::size_t>(c)].text.empty()) {
                    const auto& chars = line[static_cast<std::size_t>(c)].text;
                    painter.setFont(font_);
                    painter.setPen(background);
                    painter.drawText(cursorRect.x(), y + ascent,
                                     QString::fromUcs4(chars.data(),
                                                       static_cast<qsizetype>(chars.size())));
                }
            } else {
                painter.setPen(cursorColor_);
                // Without focus the cursor is an outline. A rectangle drawn with a one-pixel pen
                // comes out a pixel wider and taller than its size, so it is reduced by one to
                // stay inside the cell.
                painter.drawRect(cursorRect.adjusted(0, 0, -1, -1));
            }
        }
    }
}

}  // namespace brennix
