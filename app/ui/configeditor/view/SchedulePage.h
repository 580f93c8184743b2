#pragma once

#include <array>

#include "ui/configeditor/view/ConfigPage.h"

class QPushButton;
class QTimeEdit;

namespace brennix {

// The schedule's weekdays after a chip was pressed: a selected day loses every copy, another
// day is added and the list sorted.
std::vector<std::int64_t> toggledScheduleDay(std::vector<std::int64_t> days, std::int64_t day,
                                             bool selected);

// "Schedule": on or off, seven weekday chips (Mon…Sun, 1…7) and the start and stop times, each
// with a switch ("09:00" and "18:00" when switched on, "" when off) and a time field.
class SchedulePage : public ConfigPage {
    Q_OBJECT
public:
    explicit SchedulePage(ConfigEditorModel& model, QWidget* parent = nullptr);

    void refresh() override;

    // Chip i stands for day i + 1.
    QPushButton* chip(int index) const { return chips_[static_cast<std::size_t>(index)]; }
    QCheckBox* startSwitch() const { return startSwitch_; }
    QCheckBox* stopSwitch() const { return stopSwitch_; }
    QTimeEdit* startTime() const { return startTime_; }
    QTimeEdit* stopTime() const { return stopTime_; }

private:
    QWidget* makeTimeRow(bool start);

    std::array<QPushButton*, 7> chips_{};
    QCheckBox* startSwitch_ = nullptr;
    QCheckBox* stopSwitch_ = nullptr;
    QTimeEdit* startTime_ = nullptr;
    QTimeEdit* stopTime_ = nullptr;
    QWidget* daysRow_ = nullptr;
    QWidget* startRow_ = nullptr;
    QWidget* stopRow_ = nullptr;
};

}  // namespace brennix
