#pragma once

#include <QObject>
#include <QPointer>

namespace brennix {

// The help viewer's navigation state. The application makes one for its whole life and hands
// it to every help window; it starts with no page view and no history.
class WebViewModel {
public:
    bool canGoBack = false;
    bool canGoForward = false;
    // The help window's page view once it made one.
    QPointer<QObject> webView;
};

}  // namespace brennix
