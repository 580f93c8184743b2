#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>
#include <optional>

namespace brennix {

// The desktop's colour scheme as xdg-desktop-portal tells it ("org.freedesktop.appearance",
// "color-scheme"), followed through the portal's SettingChanged signal. Without a portal the
// desktop counts as light. Main thread.
class DesktopColorScheme : public QObject {
    Q_OBJECT
public:
    static DesktopColorScheme& shared();

    // Asks the portal the first time, then answers what it last said.
    bool prefersDark();

    // Follows the portal on `bus` from now on (the session bus until told otherwise) and asks it
    // afresh at the next prefersDark. False, and logged, when the signal could not be followed.
    bool listenOn(const QDBusConnection& bus);

    // The portal's value: 1 prefers dark, 2 prefers light, 0 (or anything else) says nothing.
    // The value may come wrapped in D-Bus variants.
    static std::optional<bool> prefersDarkFromPortalValue(const QVariant& value);

signals:
    // The desktop switched between light and dark.
    void changed(bool prefersDark);

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    DesktopColorScheme();

    QDBusConnection bus_;
    bool listening_ = false;
    bool asked_ = false;
    bool prefersDark_ = false;
};

}  // namespace brennix
