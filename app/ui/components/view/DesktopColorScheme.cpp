/*
 * Keeps one light-or-dark answer fed by two paths: a blocking Read call at the first query, and
 * the SettingChanged signal from then on. Both send the portal's value through the same unwrapping
 * and mapping, and a value that states no preference counts as light. Moving to another bus
 * replaces the subscription and makes the next query read again.
 */
#include "ui/components/view/DesktopColorScheme.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMetaType>

#include "core/LogManager.h"

namespace brennix {

namespace {

const QString kService = "org.freedesktop.portal.Desktop";
const QString kPath = "/org/freedesktop/portal/desktop";
const QString kInterface = "org.freedesktop.portal.Settings";
const QString kGroup = "org.freedesktop.appearance";
const QString kKey = "color-scheme";
constexpr int kPortalTimeoutMs = 1000;

// Peels one layer per round, either a variant or a still marshalled argument, and stops at the
// first plain value. A 1 inside two variants is bare after two rounds, and the third breaks off.
// The limit of four bounds the work on deeper nesting.
QVariant unwrapped(QVariant value) {
    for (int depth = 0; depth < 4; ++depth) {
        if (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
            value = qvariant_cast<QDBusVariant>(value).variant();
        } else if (value.userType() == qMetaTypeId<QDBusArgument>()) {
            const auto argument = qvariant_cast<QDBusArgument>(value);
            QDBusVariant inner;
            argument >> inner;
            value = inner.variant();
        } else {
            break;
        }
    }
    return value;
}

}  // namespace

DesktopColorScheme& DesktopColorScheme::shared() {
    // Allocated once and never deleted, so no destructor touches the bus connection during static
    // destruction at exit.
    static DesktopColorScheme* scheme = new DesktopColorScheme();
    return *scheme;
}

DesktopColorScheme::DesktopColorScheme() : bus_(QDBusConnection::sessionBus()) {
    listenOn(bus_);
}

bool DesktopColorScheme::listenOn(const QDBusConnection& bus) {
    // The slot's argument types must be known to the meta-type system, or the bus refuses the
    // connection and no change ever arrives.
    qRegisterMetaType<QDBusVariant>();
    const char* slot = SLOT(settingChanged(QString, QString, QDBusVariant));
    // Has to come before bus_ is replaced: the old subscription can only be taken back on the
    // connection it was made on, and would otherwise go on calling settingChanged.
    if (listening_) {
        bus_.disconnect(kService, kPath, kInterface, "SettingChanged", this, slot);
    }
    bus_ = bus;
    asked_ = false;
    listening_ = bus_.connect(kService, kPath, kInterface, "SettingChanged", this, slot);
    // Without a session bus there is no desktop to follow.
    if (!listening_ && bus_.isConnected()) {
        LogManager::shared().log("Brennix", LogType::error,
                                 "The desktop's colour scheme cannot be followed: the bus refused "
                                 "to deliver the portal's SettingChanged signal. A switch of the "
                                 "desktop's scheme shows after Brennix restarts.");
    }
    return listening_;
}

std::optional<bool> DesktopColorScheme::prefersDarkFromPortalValue(const QVariant& value) {
    const QVariant plain = unwrapped(value);
    bool ok = false;
    const uint scheme = plain.toUInt(&ok);
    if (!ok) return std::nullopt;
    if (scheme == 1) return true;
    if (scheme == 2) return false;
    return std::nullopt;
}

bool DesktopColorScheme::prefersDark() {
    if (!asked_) {
        // Set before the call, so a read that fails or times out is not repeated: a silent portal
        // costs one wait of up to kPortalTimeoutMs, not one per query.
        asked_ = true;
        if (bus_.isConnected()) {
            auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Read");
            call << kGroup << kKey;
            const QDBusMessage reply = bus_.call(call, QDBus::Block, kPortalTimeoutMs);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                prefersDark_ = prefersDarkFromPortalValue(reply.arguments().front()).value_or(false);
            }
        }
    }
    return prefersDark_;
}

void DesktopColorScheme::settingChanged(const QString& group, const QString& key,
                                        const QDBusVariant& value) {
    // The signal reports changes of other settings too.
    if (group != kGroup || key != kKey) return;
    const bool dark = prefersDarkFromPortalValue(value.variant()).value_or(false);
    // The signalled value counts as the portal's answer, which spares a later prefersDark the
    // blocking read.
    asked_ = true;
    // Compares the mapped values: a step from 0 to 2 is light both times and emits nothing. The
    // member is set before the signal, so a slot that calls prefersDark gets the new answer.
    if (dark == prefersDark_) return;
    prefersDark_ = dark;
    emit changed(dark);
}

}  // namespace brennix
