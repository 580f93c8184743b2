/*
 * Turns an appearance setting into the application's style and palette. A choice is stored first,
 * and applied when the store accepts it. Applying installs the custom style if it is not there
 * yet, resolves the system choice through the desktop's colour scheme, and sets one of the two
 * palettes built here. Whether the look is dark is read back from the palette in force, so no
 * separate flag has to be kept in step.
 */
#include "ui/components/view/Appearance.h"

#include <QApplication>

#include "core/UserDefaultManager.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/ControlStyle.h"
#include "ui/components/view/DesktopColorScheme.h"
#include "ui/components/view/PaletteColors.h"

namespace brennix {

void chooseAppearance(SettingsKeys& settings, AppAppearance chosen) {
    if (settings.store().appearance() == chosen) return;
    // A failed write leaves the look as it was, so the screen never shows a choice that was not
    // stored.
    if (settings.set(SettingsKeys::appearance, toText(chosen)).success) applyAppearance(chosen);
}

QPalette lightPalette() {
    QPalette palette;
    const QColor window(0xF5, 0xF5, 0xF7);
    const QColor text(0x1D, 0x1D, 0x1F);
    // Deep enough that white text on it stands 5:1 apart, and the accent as a text or symbol
    // colour stands 4.5:1 apart from the window and from fields.
    const QColor accent(0x1B, 0x6A, 0xD0);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, QColor(0xEF, 0xEF, 0xF2));
    palette.setColor(QPalette::ToolTipBase, Qt::white);
    palette.setColor(QPalette::ToolTipText, text);
    // Secondary texts use it too: 4.5:1 on the window and on fields.
    palette.setColor(QPalette::PlaceholderText, QColor(0x6E, 0x6E, 0x73));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0xFB, 0xFB, 0xFD));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::red);
    palette.setColor(QPalette::Light, Qt::white);
    palette.setColor(QPalette::Midlight, QColor(0xE5, 0xE5, 0xEA));
    palette.setColor(QPalette::Mid, QColor(0xC7, 0xC7, 0xCC));
    palette.setColor(QPalette::Dark, QColor(0xA0, 0xA0, 0xA5));
    palette.setColor(QPalette::Shadow, QColor(0x60, 0x60, 0x66));
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, accent);
    // The calls above name no colour group and so set active, inactive and disabled alike. These
    // overrides must come after them, or they would be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xA0, 0xA0, 0xA5));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0xA0, 0xA0, 0xA5));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xA0, 0xA0, 0xA5));
    return palette;
}

QPalette darkPalette() {
    QPalette palette;
    const QColor window(0x2A, 0x2A, 0x2E);
    const QColor text(0xEC, 0xEC, 0xEE);
    // Light enough to stand 4.5:1 apart from the window as a text or symbol colour; what is
    // written on it is dark (7:1).
    const QColor accent(0x5A, 0x9E, 0xF8);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    // Fields are darker than the window here, whereas the light palette makes them lighter than
    // it.
    palette.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x21));
    palette.setColor(QPalette::AlternateBase, QColor(0x26, 0x26, 0x2A));
    palette.setColor(QPalette::ToolTipBase, QColor(0x3A, 0x3A, 0x3F));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(0x98, 0x98, 0x9F));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3F));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor(0xFF, 0x6B, 0x6B));
    palette.setColor(QPalette::Light, QColor(0x4A, 0x4A, 0x50));
    palette.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x46));
    palette.setColor(QPalette::Mid, QColor(0x33, 0x33, 0x38));
    palette.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1B));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, QColor(0x10, 0x10, 0x12));
    palette.setColor(QPalette::Link, QColor(0x6C, 0xA8, 0xFF));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x70, 0x70, 0x76));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x70, 0x70, 0x76));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x70, 0x70, 0x76));
    return palette;
}

void applyAppearance(AppAppearance appearance) {
    if (dynamic_cast<ControlStyle*>(QApplication::style()) == nullptr) {
        // The application takes ownership of the style and deletes the one it replaces. The cast
        // above keeps a later call from building a second one.
        QApplication::setStyle(new ControlStyle);
    }
    bool dark = appearance == AppAppearance::dark;
    if (appearance == AppAppearance::system) {
        auto& desktop = DesktopColorScheme::shared();
        dark = desktop.prefersDark();
        // While "System" is chosen, a switch of the desktop's scheme shows at once.
        static const bool following = [&desktop] {
            // Made inside the initialiser of a static, so it happens once, the first time the
            // system choice is applied; repeated calls do not pile up connections.
            QObject::connect(&desktop, &DesktopColorScheme::changed, [] {
                // The connection stays after a later choice of light or dark, so the stored
                // setting is checked at each change and a fixed choice is left alone.
                if (UserDefaultManager::shared().appearance() == AppAppearance::system) {
                    applyAppearance(AppAppearance::system);
                }
            });
            return true;
        }();
        (void)following;
    }
    watchApplicationPalette();
    QApplication::setPalette(dark ? darkPalette() : lightPalette());
}

bool isDarkAppearance() {
    // Lightness runs from 0 to 255 and is the mean of the largest and smallest channel. The light
    // window colour gives (245 + 247) / 2 = 246 and the dark one (42 + 46) / 2 = 44. A new window
    // colour must stay on its own side of 128, or this answer turns round.
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace brennix
