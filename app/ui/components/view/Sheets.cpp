/*
 * Provides window-modal dialogs for work in progress: one with a text and a loader, one with a
 * progress bar and an optional Cancel button. Neither closes on Escape, so the code that opened a
 * sheet decides when it ends; the progress sheet turns Escape into the same signal as its button.
 * The "please wait" helper keeps the open sheet in the caller's pointer between the showing and
 * the hiding call.
 */
#include "ui/components/view/Sheets.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/components/LoaderView.h"

namespace brennix {

Sheet::Sheet(QWidget* parent) : QDialog(parent, Qt::Sheet) { setWindowModality(Qt::WindowModal); }

void showPleaseWait(QPointer<BusySheet>& sheet, QWidget* parent, bool shown) {
    if (shown) {
        sheet = new BusySheet("Please wait...", parent);
        sheet->open();
    } else if (sheet) {
        // Hiding takes the sheet off the screen at once, while deletion waits for the event loop.
        // The pointer is cleared now so that another call does not find the dying sheet.
        sheet->hide();
        sheet->deleteLater();
        sheet = nullptr;
    }
}

BusySheet::BusySheet(const QString& text, QWidget* parent)
    : Sheet(parent), loader_(new LoaderView(text, this)) {
    setObjectName("busySheet");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(loader_);
    setMinimumSize(260, 180);
}

void BusySheet::setText(const QString& text) { loader_->setText(text); }

void BusySheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // QDialog would reject itself on Escape; accepting the key here ends its handling.
        event->accept();
        return;
    }
    Sheet::keyPressEvent(event);
}

void BusySheet::closeEvent(QCloseEvent* event) {
    // The window manager's close button does not end it; its owner's close() or done() does.
    if (event->spontaneous()) {
        event->ignore();
        return;
    }
    Sheet::closeEvent(event);
}

ProgressSheet::ProgressSheet(const QString& text, bool cancellable, QWidget* parent)
    : Sheet(parent), label_(new QLabel(text, this)), bar_(new QProgressBar(this)) {
    setObjectName("progressSheet");
    bar_->setRange(0, 100);
    bar_->setValue(0);
    label_->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_);
    layout->addWidget(bar_);
    if (cancellable) {
        cancel_ = new QPushButton("Cancel", this);
        connect(cancel_, &QPushButton::clicked, this, &ProgressSheet::cancelRequested);
        auto* row = new QHBoxLayout();
        row->addStretch();
        row->addWidget(cancel_);
        layout->addLayout(row);
    }
    setMinimumWidth(360);
}

void ProgressSheet::setProgress(double fraction) {
    // Clamped before rounding, so 0.456 shows 46 and 1.7 shows 100.
    bar_->setValue(int(std::lround(std::clamp(fraction, 0.0, 1.0) * 100)));
}

void ProgressSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (cancel_ != nullptr) emit cancelRequested();
        event->accept();
        return;
    }
    Sheet::keyPressEvent(event);
}

}  // namespace brennix
