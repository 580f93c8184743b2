#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

namespace brennix {

// The icons of the symbol names the windows and menus use ("trash", "play.fill", ...): an icon
// of the desktop's icon theme (Adwaita as the fallback theme), else one of our own small
// pictures. An unknown name gives an empty icon. Main thread.
class SymbolIcon {
public:
    // Makes the theme icons findable on any desktop, Xvfb included; called once at start-up.
    static void installFallbackTheme();

    static QIcon icon(const QString& symbolName);
    // The symbol drawn in one colour (for tinted buttons), at `size` device-independent pixels.
    static QIcon tinted(const QString& symbolName, const QColor& color, int size);
    // Every symbol name the map knows.
    static QStringList knownNames();
    // The picture at `path` among the compiled-in resources (":/machine-icons/linux.svg"),
    // made once and then handed out again. Qt keeps what an SVG icon draws in its pixmap cache
    // under a key of that icon: an icon made anew for every drawing leaves pictures there that
    // are never asked for again.
    static QIcon resource(const QString& path);
    // resource() of the machine picture `asset` ("linux", "mac-white").
    static QIcon machineIcon(const QString& asset);
};

}  // namespace brennix
