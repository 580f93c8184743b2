/*
 * Draws the microphone and screen recording rows and keeps them in step with a PermissionProbe.
 * The probe's answers are cached in members, and showControls works from that cache alone, so new
 * state has to be stored there before it is called. Showing the widget, pressing Refresh Status
 * and a finished request all lead to it. The detail labels and control holders are created once
 * and stay, while the buttons and status labels inside the holders are replaced on each rebuild.
 * controlTexts reads the current controls back as plain text.
 */
#include "ui/permissions/view/PermissionsView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/components/model/SettingsKeys.h"
#include "ui/components/model/ColorContrast.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"

namespace brennix {

namespace {

// The caller creates `detail` and `controls` and may keep its pointers to them; adding them to the
// layouts here makes them children of the row, which owns them from then on.
QWidget* permissionRow(const QString& symbol, const QColor& color, const QString& title,
                       QLabel* detail, QWidget* controls) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(12);
    auto* icon = new QLabel;
    icon->setFixedSize(36, 36);
    icon->setAlignment(Qt::AlignCenter);
    // The readable tone depends on the palette, so the pixmap is made inside the callback and
    // nowhere else.
    followPalette(*icon, "symbol", [icon, symbol, color](const QPalette& palette) {
        const QColor tone = readableTone(color, Qt::transparent, palette, kControlContrast);
        icon->setPixmap(SymbolIcon::tinted(symbol, tone, 24).pixmap(24, 24));
    });
    layout->addWidget(icon);
    auto* texts = new QWidget;
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* heading = new QLabel(title);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    column->addWidget(heading);
    detail->setWordWrap(true);
    QFont small = detail->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    detail->setFont(small);
    detail->setStyleSheet("color: palette(placeholder-text);");
    column->addWidget(detail);
    layout->addWidget(texts, 1);
    layout->addWidget(controls);
    return row;
}

// The layout is set here because clearControls and controlTexts use holder->layout() without a
// null test.
QWidget* controlHolder() {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    return holder;
}

// Deletes the widgets at once, not with deleteLater, so it must not run inside the click handler
// of a button it removes; the two request methods reach it through a timer, after the click has
// returned. takeAt hands over the layout item but not its widget, so both are deleted, and it
// returns null once the layout is empty.
void clearControls(QWidget* holder) {
    while (QLayoutItem* item = holder->layout()->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

QLabel* grantedLabel() {
    auto* label = new QLabel;
    // controlTexts finds this label by its object name, so the two must change together.
    label->setObjectName("granted");
    label->setTextFormat(Qt::RichText);
    followPalette(*label, "text", [label](const QPalette& palette) {
        const QString green = readableTone(QColor(0x28, 0xA7, 0x45), Qt::transparent, palette).name();
        label->setText(QString("<span style=\"color:%1\">&#10004;</span> "
                               "<b style=\"color:%1\">Granted</b>")
                           .arg(green));
    });
    return label;
}

// What this host gives a permission's feature, where nobody is asked for it.
QLabel* hostAccessLabel(HostAccess access) {
    auto* label = new QLabel;
    label->setObjectName("hostAccess");
    label->setTextFormat(Qt::RichText);
    // `asked` has no wording here and would fall into the last case; showControls calls this just
    // for the other three values.
    const QString status = access == HostAccess::available ? "Available"
                           : access == HostAccess::missing ? "Not Available"
                                                           : "Not needed on Linux";
    // The label's own text is markup, so controlTexts takes the plain wording from this property.
    label->setProperty("status", status);
    followPalette(*label, "text", [label, access, status](const QPalette& palette) {
        if (access == HostAccess::notNeeded) {
            label->setText(QString("<span style=\"color:%1\">%2</span>")
                               .arg(secondaryTextColor(palette).name(), status));
            return;
        }
        const QColor tone = access == HostAccess::available ? QColor(0x28, 0xA7, 0x45)
                                                            : QColor(0xD7, 0x00, 0x15);
        const QString color = readableTone(tone, Qt::transparent, palette).name();
        label->setText(QString("<span style=\"color:%1\">%2</span> <b style=\"color:%1\">%3</b>")
                           .arg(color, access == HostAccess::available ? "&#10004;" : "&#10006;",
                                status));
    });
    return label;
}

QPushButton* smallButton(const QString& text, bool prominent, std::function<void()> action) {
    auto* button = new QPushButton(text);
    if (prominent) button->setDefault(true);
    QObject::connect(button, &QPushButton::clicked, [action = std::move(action)] { action(); });
    return button;
}

// Reads the controls in layout order: a button gives its caption, a status label its plain
// wording. While screen capture is asked for but not granted, the result is "Request", "Open
// Settings".
QStringList controlTexts(const QWidget* holder) {
    QStringList texts;
    for (int i = 0; i < holder->layout()->count(); ++i) {
        QWidget* widget = holder->layout()->itemAt(i)->widget();
        if (auto* button = qobject_cast<QPushButton*>(widget)) texts << button->text();
        if (widget != nullptr && widget->objectName() == "granted") texts << "Granted";
        if (widget != nullptr && widget->objectName() == "hostAccess") {
            texts << widget->property("status").toString();
        }
    }
    return texts;
}

}  // namespace

// The probe is read here so that the rows are complete before the first showing; showEvent then
// reads it again. The labels and holders start without a parent and get one when permissionRow and
// the column layout take them in.
PermissionsView::PermissionsView(SettingsKeys& settings, PermissionProbe& probe, QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      probe_(probe),
      micStatus_(probe.microphoneStatus()),
      screenGranted_(probe.screenCaptureGranted()),
      micAccess_(probe.microphoneAccess()),
      screenAccess_(probe.screenRecordingAccess()),
      micDetail_(new QLabel),
      screenDetail_(new QLabel),
      micControls_(controlHolder()),
      screenControls_(controlHolder()) {
    micDetail_->setObjectName("microphoneDetail");
    screenDetail_->setObjectName("screenRecordingDetail");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 8, 16, 8);
    column->setSpacing(12);
    column->addWidget(
        permissionRow("mic.fill", QColor("#f08c00"), "Microphone", micDetail_, micControls_));
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet("color: palette(mid);");
    column->addWidget(line);
    column->addWidget(permissionRow("rectangle.dashed.badge.record", QColor("#d70015"),
                                    "Screen Recording", screenDetail_, screenControls_));
    auto* refresh = new QToolButton;
    refresh->setObjectName("refreshStatus");
    refresh->setText("Refresh Status");
    refresh->setIcon(SymbolIcon::icon("arrow.clockwise"));
    refresh->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    refresh->setAutoRaise(true);
    QFont caption = refresh->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    refresh->setFont(caption);
    connect(refresh, &QToolButton::clicked, this, &PermissionsView::refreshStatus);
    column->addSpacing(4);
    column->addWidget(refresh, 0, Qt::AlignHCenter);
    showControls();
}

// The permissions can change while the view is hidden, so each showing asks the probe again.
void PermissionsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshStatus();
}

void PermissionsView::refreshStatus() {
    micStatus_ = probe_.microphoneStatus();
    screenGranted_ = probe_.screenCaptureGranted();
    micAccess_ = probe_.microphoneAccess();
    screenAccess_ = probe_.screenRecordingAccess();
    // A refresh only ever switches the modern capture on, and only where the desktop has a
    // screen-capture permission to follow: where it asks nobody, showing the view stores nothing.
    if (screenAccess_.access == HostAccess::asked && screenGranted_ &&
        !settings_.value(SettingsKeys::modernScreenCapture)) {
        settings_.set(SettingsKeys::modernScreenCapture, true);
    }
    showControls();
}

void PermissionsView::requestMicrophoneAccess() {
    QPointer<PermissionsView> self(this);
    probe_.requestMicrophone([self](bool) {
        // The answer may come from another thread: read the status on the main thread.
        QTimer::singleShot(0, self.data(), [self] {
            if (!self) return;
            // The answer's yes or no is dropped and the status read afresh, because the row needs
            // to tell the four states apart. Just the microphone status is renewed; the other
            // cached answers stay as they were.
            self->micStatus_ = self->probe_.microphoneStatus();
            self->showControls();
        });
    });
}

void PermissionsView::requestScreenRecordingAccess() {
    // No completion is passed, so a probe has to accept an empty function, as HostPermissionProbe
    // does by testing it first. The outcome is picked up by a full refresh 500 ms later; an answer
    // given after that shows at the next refresh. With `this` as the timer's context, the call is
    // dropped if the view is gone by then.
    probe_.requestScreenCapture({});
    QPointer<PermissionsView> self(this);
    QTimer::singleShot(kRefreshAfterRequestMs, this, [self] {
        if (self) self->refreshStatus();
    });
}

// The access value decides first: unless it is `asked`, the cached status is not shown at all. A
// probe that reports `authorized` together with `missing` therefore gets "Not Available", not
// "Granted".
void PermissionsView::showControls() {
    clearControls(micControls_);
    clearControls(screenControls_);
    // Where nobody is asked, the row says what this computer gives the feature.
    micDetail_->setText(
        micAccess_.access == HostAccess::asked
            ? "Required to pass audio from this computer's microphone into Virtual Machines."
            : QString::fromStdString(micAccess_.detail));
    screenDetail_->setText(screenAccess_.access == HostAccess::asked
                               ? "Required for screen recording VM displays and web remote "
                                 "control of VMs from a browser."
                               : QString::fromStdString(screenAccess_.detail));
    if (micAccess_.access != HostAccess::asked) {
        micControls_->layout()->addWidget(hostAccessLabel(micAccess_.access));
    } else {
        showMicrophoneRequest();
    }
    if (screenAccess_.access != HostAccess::asked) {
        screenControls_->layout()->addWidget(hostAccessLabel(screenAccess_.access));
    } else {
        showScreenRequest();
    }
}

void PermissionsView::showMicrophoneRequest() {
    switch (micStatus_) {
        case MicrophoneStatus::notDetermined:
            micControls_->layout()->addWidget(
                smallButton("Request", true, [this] { requestMicrophoneAccess(); }));
            break;
        case MicrophoneStatus::authorized:
            micControls_->layout()->addWidget(grantedLabel());
            break;
        // Both `denied` and `restricted` end up here: the row offers the settings and no second
        // request.
        default:
            micControls_->layout()->addWidget(smallButton(
                "Open Settings", true, [this] { probe_.openPrivacySettings("Privacy_Microphone"); }));
            break;
    }
}

// The cached answer is a plain yes or no, so a permission not yet asked for and a refused one look
// the same; that is why both buttons are offered.
void PermissionsView::showScreenRequest() {
    if (screenGranted_) {
        screenControls_->layout()->addWidget(grantedLabel());
    } else {
        screenControls_->layout()->addWidget(
            smallButton("Request", false, [this] { requestScreenRecordingAccess(); }));
        screenControls_->layout()->addWidget(smallButton(
            "Open Settings", true, [this] { probe_.openPrivacySettings("Privacy_ScreenCapture"); }));
    }
}

QStringList PermissionsView::microphoneControls() const { return controlTexts(micControls_); }

QStringList PermissionsView::screenControls() const { return controlTexts(screenControls_); }

}  // namespace brennix
