#include "ui/components/model/EventBridge.h"

#include <QPointer>
#include <boost/signals2/connection.hpp>

#include "core/EventBus.h"

namespace brennix {

namespace {

// Holds one bus subscription as a child of its owner, so that it ends with the owner.
class Subscription : public QObject {
public:
    explicit Subscription(QObject* owner) : QObject(owner) {}
    boost::signals2::scoped_connection connection;
};

}  // namespace

void EventBridge::subscribe(QObject* owner, Handler handler) {
    if (owner == nullptr || !handler) return;
    auto* subscription = new Subscription(owner);
    QPointer<QObject> alive(owner);
    subscription->connection =
        bus_.subscribe([alive, handler = std::move(handler)](const std::optional<AppEvent>& event) {
            if (alive && event) handler(*event);
        });
}

}  // namespace brennix
