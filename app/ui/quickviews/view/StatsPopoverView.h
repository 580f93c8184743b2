#pragma once

#include <QLocale>
#include <QTimeZone>
#include <QWidget>
#include <functional>
#include <string>

#include "model/Stats.h"

class QToolButton;

namespace brennix {

// A machine's full statistics, inside its quick information: total uptime, number of runs
// and average run; the bars of the last seven days on which it ran; the last twenty runs.
class StatsPopoverView : public QWidget {
    Q_OBJECT
public:
    StatsPopoverView(const std::string& title, const Stats& stats, std::function<void()> onBack,
                     QWidget* parent = nullptr, QTimeZone zone = QTimeZone::systemTimeZone(),
                     QLocale locale = QLocale());

    QToolButton* backButton() const { return back_; }

private:
    QToolButton* back_;
};

}  // namespace brennix
