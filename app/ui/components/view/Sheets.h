#pragma once

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

namespace brennix {

class LoaderView;

// A window-modal dialog over its parent window.
class Sheet : public QDialog {
    Q_OBJECT
public:
    explicit Sheet(QWidget* parent);
};

// "Please wait": a turning gear with a text. Escape does not close it; its owner does.
class BusySheet : public Sheet {
    Q_OBJECT
public:
    BusySheet(const QString& text, QWidget* parent);

    LoaderView* loader() const { return loader_; }
    void setText(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    LoaderView* loader_;
};

// Opens the "Please wait..." sheet over `parent` into `sheet` when `shown`, else closes the one
// `sheet` holds.
void showPleaseWait(QPointer<BusySheet>& sheet, QWidget* parent, bool shown);

// A determinate bar with a text and, when `cancellable`, a "Cancel" button (which emits
// `cancelRequested`; the owner decides when to close).
class ProgressSheet : public Sheet {
    Q_OBJECT
public:
    ProgressSheet(const QString& text, bool cancellable, QWidget* parent);

    // `fraction` from 0 to 1.
    void setProgress(double fraction);
    void setText(const QString& text) { label_->setText(text); }
    int percent() const { return bar_->value(); }
    QPushButton* cancelButton() const { return cancel_; }

signals:
    void cancelRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* label_;
    QProgressBar* bar_;
    QPushButton* cancel_ = nullptr;
};

}  // namespace brennix
