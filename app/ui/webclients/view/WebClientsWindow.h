#pragma once

#include <QWidget>
#include <chrono>
#include <functional>
#include <vector>

#include "runtime/WebClient.h"

class QLabel;
class QStackedWidget;
class QTableWidget;
class QTimer;

namespace brennix {

// The "Active Web Clients" window: every screen client of every running machine, refreshed
// when shown and every 2 seconds.
class WebClientsWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kWindowId = "web-clients";

    struct Sources {
        // The sessions of each machine with a run-time manager; main thread.
        std::function<std::vector<std::vector<WebClientSession>>()> sessions;
        std::function<std::chrono::system_clock::time_point()> now;
        // Whether the server serves HTTPS (servesHttps: not when it fell back to HTTP), and the
        // shared setting "httpPort".
        std::function<bool()> servesHttps;
        std::function<int()> httpPort;
        // Opens a help topic; none hides the help button.
        std::function<void(const std::string& topic)> openHelp;
    };

    explicit WebClientsWindow(Sources sources, QWidget* parent = nullptr);

    // Reads the sessions again and redraws.
    void refresh();
    QTimer* refreshTimer() const { return timer_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    Sources sources_;
    QLabel* address_ = nullptr;
    QLabel* count_ = nullptr;
    QLabel* footerPort_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QTableWidget* table_ = nullptr;
    QTimer* timer_ = nullptr;
};

}  // namespace brennix
