/*
 * Edits the machine's weekly schedule: an enable switch, seven weekday chips and a start and a
 * stop time. The configuration is the only source of truth: handlers write to it through edit(),
 * and refresh() derives the chips, switches, pickers and dimming from it. The two time rows share
 * makeTimeRow(), which differs only in the field it writes and the default time. Because toggles
 * and pickers also signal changes made by the program, refresh() blocks their signals while
 * setting them.
 */
#include "ui/configeditor/view/SchedulePage.h"

#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTime>
#include <QTimeEdit>
#include <algorithm>

#include "ui/configeditor/model/ConfigEditorLogic.h"

namespace brennix {

namespace {

// The picker's time for a stored text: its hours and minutes when it reads as a time, else now.
QTime scheduleTimeFromText(const std::string& text) {
    if (const auto time = scheduleHourMinute(text)) return QTime(time->first, time->second);
    return QTime::currentTime();
}

// Creates the effect on the first call and reuses it afterwards. The widget owns its effect, so
// nothing has to be deleted here.
void setHalfOpacity(QWidget* widget, bool half) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    effect->setOpacity(half ? 0.5 : 1.0);
}

}  // namespace

// The flag selected is the state before the press. Days {1, 3} with day 2 not selected give {1, 2,
// 3}, and {1, 3, 3} with day 3 selected give {1}.
std::vector<std::int64_t> toggledScheduleDay(std::vector<std::int64_t> days, std::int64_t day,
                                             bool selected) {
    if (selected) {
        std::erase(days, day);
    } else {
        days.push_back(day);
        std::sort(days.begin(), days.end());
    }
    return days;
}

SchedulePage::SchedulePage(ConfigEditorModel& model, QWidget* parent) : ConfigPage(model, parent) {
    addNote(tr("The app must be running for the scheduler to work."), true);
    addRow(tr("Enable"), makeSwitch(config().schedule.enabled, [this](bool on) {
               edit([on](VirtualMachineConfig& c) { c.schedule.enabled = on; });
           }));

    daysRow_ = new QWidget(this);
    auto* days = new QHBoxLayout(daysRow_);
    days->setContentsMargins(0, 0, 0, 0);
    days->setSpacing(6);
    const std::array<QString, 7> names = {tr("Mon"), tr("Tue"), tr("Wed"), tr("Thu"),
                                          tr("Fri"), tr("Sat"), tr("Sun")};
    for (int i = 0; i < 7; ++i) {
        auto* chip = new QPushButton(names[static_cast<std::size_t>(i)], daysRow_);
        chip->setCheckable(true);
        chip->setFlat(true);
        chip->setCursor(Qt::PointingHandCursor);
        QFont font = chip->font();
        font.setPixelSize(12);
        font.setWeight(QFont::Medium);
        chip->setFont(font);
        const std::int64_t day = i + 1;
        connect(chip, &QPushButton::clicked, this, [this, day] {
            // A checkable button has already flipped its own state when clicked arrives. With the
            // schedule off the press must not count, so refresh() puts the chip back to the stored
            // state.
            if (!config().schedule.enabled) {
                refresh();
                return;
            }
            // The selection is read from the configuration, not from the chip, which already shows
            // the state after the press. toggledScheduleDay() works on its own copy, so the stored
            // list changes only inside edit().
            const auto& current = config().schedule.days;
            const bool selected = std::find(current.begin(), current.end(), day) != current.end();
            auto next = toggledScheduleDay(current, day, selected);
            // The lambda moves next away, so it is good for a single call.
            edit([&next](VirtualMachineConfig& c) { c.schedule.days = std::move(next); });
        });
        chips_[static_cast<std::size_t>(i)] = chip;
        days->addWidget(chip);
    }
    days->addStretch(1);
    addRow(tr("Days"), daysRow_);

    startRow_ = makeTimeRow(true);
    addRow(tr("Start"), startRow_);
    stopRow_ = makeTimeRow(false);
    addRow(tr("Stop"), stopRow_);
    refresh();
}

// Builds the row for one of the two times. The member pointer chosen from start lets both rows
// share the same handlers, and the widgets are stored in the matching members for refresh().
QWidget* SchedulePage::makeTimeRow(bool start) {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* toggle = new QCheckBox(row);
    auto* picker = new QTimeEdit(row);
    // An "a" in the locale's short time format stands for its AM/PM marker: "h:mm AP" selects the
    // 12-hour display, while "HH:mm" has none and selects the 24-hour one. This affects the
    // display only, as the stored text is written as "HH:mm".
    picker->setDisplayFormat(QLocale().timeFormat(QLocale::ShortFormat).contains(QLatin1Char('a'),
                                                                                 Qt::CaseInsensitive)
                                 ? QStringLiteral("h:mm AP")
                                 : QStringLiteral("HH:mm"));
    layout->addWidget(toggle);
    layout->addWidget(picker);
    layout->addStretch(1);
    const char* defaultTime = start ? "09:00" : "18:00";
    const auto field = start ? &Schedule::startTime : &Schedule::shutdownTime;
    // toggled also fires for setChecked(), so code that only shows a stored time must block this
    // signal.
    connect(toggle, &QCheckBox::toggled, this, [this, field, defaultTime](bool on) {
        edit([&](VirtualMachineConfig& c) { c.schedule.*field = on ? defaultTime : ""; });
    });
    connect(picker, &QTimeEdit::timeChanged, this, [this, field](QTime time) {
        // refresh() sets the picker with its signals blocked: this is the person's change, and
        // a stored "9:5" stays as written until then.
        const std::string text = time.toString(QStringLiteral("HH:mm")).toStdString();
        edit([&](VirtualMachineConfig& c) { c.schedule.*field = text; });
    });
    // refresh() leaves a focused picker alone, so it runs again when editing ends to bring the
    // picker in line with the stored time.
    connect(picker, &QTimeEdit::editingFinished, this, [this] { refresh(); });
    if (start) {
        startSwitch_ = toggle;
        startTime_ = picker;
    } else {
        stopSwitch_ = toggle;
        stopTime_ = picker;
    }
    return row;
}

void SchedulePage::refresh() {
    const auto& schedule = config().schedule;
    const bool enabled = schedule.enabled;
    for (int i = 0; i < 7; ++i) {
        auto* chip = chips_[static_cast<std::size_t>(i)];
        const bool selected =
            std::find(schedule.days.begin(), schedule.days.end(), i + 1) != schedule.days.end();
        chip->setChecked(selected);
        chip->setStyleSheet(selected
                                ? QStringLiteral("QPushButton { background: palette(highlight);"
                                                 " color: palette(highlighted-text);"
                                                 " border-radius: 6px; padding: 4px 8px; }")
                                : QStringLiteral("QPushButton { background: rgba(128,128,128,0.2);"
                                                 " color: palette(text); border-radius: 6px;"
                                                 " padding: 4px 8px; }"));
    }
    // The day row is only dimmed, not disabled, which is why the chips' click handler checks the
    // enable flag itself. The time rows are dimmed and disabled.
    setHalfOpacity(daysRow_, !enabled);
    const auto showTime = [&](QCheckBox* toggle, QTimeEdit* picker, QWidget* row,
                              const std::string& text) {
        // Without the blocker, switching the toggle on to show a stored "10:30" would run its
        // handler and overwrite the time with the default "09:00" or "18:00".
        const QSignalBlocker blockToggle(toggle);
        toggle->setChecked(!text.empty());
        picker->setVisible(!text.empty());
        // A picker in use keeps its value, so that typing is not interrupted. Its signals are
        // blocked because the current time, shown for a text that is no time, would otherwise be
        // stored.
        if (!picker->hasFocus()) {
            const QSignalBlocker blockPicker(picker);
            picker->setTime(scheduleTimeFromText(text));
        }
        row->setEnabled(enabled);
        setHalfOpacity(row, !enabled);
    };
    showTime(startSwitch_, startTime_, startRow_, schedule.startTime);
    showTime(stopSwitch_, stopTime_, stopRow_, schedule.shutdownTime);
}

}  // namespace brennix
