/*
 * Turns symbol names into icons by way of a table of candidates, each a desktop theme icon or a
 * compiled-in picture. One-colour symbols are wrapped in an icon engine that recolours them from
 * the application palette at each rendering, while a second path bakes a fixed colour into a
 * pixmap at a given size. Both recolour through the same pixel routine, which keeps a symbol's
 * shape and replaces its colour. Pictures loaded by path are cached and shared. The fallback theme
 * should be installed before icons are looked up, since the choice among the candidates depends on
 * what the theme system can find.
 */
#include "ui/components/view/SymbolIcon.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStandardPaths>
#include <algorithm>
#include <map>
#include <vector>

namespace brennix {

namespace {

// Symbol name -> theme icon names, tried in order; a name beginning with ":" is one of our own
// pictures among the compiled-in resources.
const std::map<QString, std::vector<QString>>& symbolMap() {
    // Built at the first call and shared afterwards. The order within a list is the order of
    // preference: "gearshape" takes "emblem-system-symbolic" and turns to
    // "preferences-system-symbolic" only when the theme lacks the first. The ending matters too:
    // icon() recolours names ending in "-symbolic" and leaves other theme icons in their own
    // colours. Keys must be unique, because the map silently keeps just one entry for a repeated
    // name.
    static const std::map<QString, std::vector<QString>> map = {
        {"arrow.clockwise", {"view-refresh-symbolic", "view-refresh"}},
        {"arrow.clockwise.circle", {":/symbols/arrow.clockwise.circle.svg"}},
        {"arrow.counterclockwise", {"edit-undo-symbolic", "document-revert-symbolic"}},
        {"arrow.up", {"go-up-symbolic"}},
        {"arrow.uturn.backward.circle", {"zoom-original-symbolic", "edit-undo-symbolic"}},
        {"plus.magnifyingglass", {"zoom-in-symbolic"}},
        {"minus.magnifyingglass", {"zoom-out-symbolic"}},
        {"arrow.up.left.and.down.right.and.arrow.up.right.and.down.left",
         {"view-fullscreen-symbolic"}},
        {"arrow.down", {"go-down-symbolic"}},
        {"arrow.up.arrow.down", {"view-sort-ascending-symbolic"}},
        {"calendar", {"x-office-calendar-symbolic"}},
        {"calendar.badge.clock", {"appointment-soon-symbolic", "x-office-calendar-symbolic"}},
        {"clock", {"document-open-recent-symbolic"}},
        {"info.circle", {":/symbols/info.circle.svg"}},
        {"rectangle.grid.1x2", {"view-list-symbolic"}},
        {"bolt", {":/symbols/bolt.svg"}},
        {"bell", {"preferences-system-notifications-symbolic"}},
        {"cable.connector", {"network-wired-symbolic"}},
        {"cable.connector.horizontal", {"drive-harddisk-usb-symbolic"}},
        {"camera", {"camera-photo-symbolic"}},
        {"camera.on.rectangle", {"camera-photo-symbolic"}},
        {"chart.bar", {":/symbols/chart.bar.svg"}},
        {"chart.pie.fill", {"drive-harddisk-symbolic"}},
        {"checkmark", {"object-select-symbolic"}},
        {"checkmark.circle", {"emblem-ok-symbolic", "object-select-symbolic"}},
        {"checkmark.seal.fill", {"emblem-ok-symbolic", "object-select-symbolic"}},
        {"checkmark.shield.fill", {"security-high-symbolic"}},
        {"chevron.left", {"go-previous-symbolic"}},
        {"chevron.right", {"go-next-symbolic"}},
        {"circle", {":/symbols/circle.svg"}},
        {"clear", {"edit-clear-symbolic"}},
        {"clock.arrow.2.circlepath", {"document-open-recent-symbolic"}},
        {"clock.arrow.circlepath", {"document-open-recent-symbolic"}},
        {"cursorarrow.click", {"input-mouse-symbolic"}},
        {"desktopcomputer", {"computer-symbolic"}},
        {"desktopcomputer.and.arrow.down", {"computer-symbolic"}},
        {"doc.on.doc", {"edit-copy-symbolic"}},
        {"doc.text", {"text-x-generic-symbolic"}},
        {"doc.text.magnifyingglass", {"edit-find-symbolic"}},
        {"document.badge.plus", {"document-new-symbolic"}},
        {"document.badge.plus.fill", {"document-new-symbolic"}},
        {"document.on.document", {"edit-copy-symbolic"}},
        {"eject", {"media-eject-symbolic"}},
        {"externaldrive.fill", {"drive-harddisk-symbolic"}},
        {"exclamationmark.triangle.fill", {"dialog-warning-symbolic", "dialog-warning"}},
        {"externaldrive", {"drive-harddisk-symbolic"}},
        {"folder", {"folder-symbolic", "folder"}},
        {"folder.badge.questionmark", {":/symbols/folder.badge.questionmark.svg"}},
        {"gearshape", {"emblem-system-symbolic", "preferences-system-symbolic"}},
        {"globe", {"web-browser-symbolic", "network-workgroup-symbolic"}},
        {"heart", {"emblem-favorite-symbolic"}},
        {"internaldrive", {"drive-harddisk-symbolic"}},
        {"arrow.down.circle", {"folder-download-symbolic", "go-down-symbolic"}},
        {"arrow.up.circle", {"document-send-symbolic", "go-up-symbolic"}},
        {"photo.on.rectangle.angled", {"image-x-generic-symbolic"}},
        {"xmark.circle", {"process-stop-symbolic", "window-close-symbolic"}},
        {"key.fill", {"dialog-password-symbolic"}},
        {"key.slash", {"dialog-password-symbolic"}},
        {"number", {"input-dialpad-symbolic"}},
        {"plus.circle", {"list-add-symbolic"}},
        {"plus.circle.fill", {"list-add-symbolic"}},
        {"shield.lefthalf.filled", {"security-medium-symbolic"}},
        {"key.horizontal", {"dialog-password-symbolic", "auth-smartcard-symbolic"}},
        {"largecircle.fill.circle", {":/symbols/largecircle.fill.circle.svg"}},
        {"line.3.horizontal.decrease", {"view-sort-ascending-symbolic"}},
        {"link", {"insert-link-symbolic"}},
        {"list.bullet", {"view-list-symbolic"}},
        {"lock", {"changes-prevent-symbolic", "system-lock-screen-symbolic"}},
        {"lock.open", {"changes-allow-symbolic", "system-lock-screen-symbolic"}},
        {"lock.laptopcomputer", {"system-lock-screen-symbolic", "changes-prevent-symbolic"}},
        {"lock.shield", {"security-high-symbolic", "changes-prevent-symbolic"}},
        {"magnifyingglass", {"system-search-symbolic", "edit-find-symbolic"}},
        {"menubar.rectangle", {"open-menu-symbolic"}},
        {"mic.fill", {"audio-input-microphone-symbolic"}},
        {"minus.circle", {"list-remove-symbolic"}},
        {"network", {"network-wired-symbolic"}},
        {"network.slash", {"network-offline-symbolic", "network-wired-disconnected-symbolic"}},
        {"wifi.slash", {":/icons/network-off.svg"}},
        {"globe.americas.fill", {"web-browser-symbolic", "network-workgroup-symbolic"}},
        {"lock.shield.fill", {"security-high-symbolic", "changes-prevent-symbolic"}},
        {"square.grid.3x3.fill", {"view-app-grid-symbolic", "view-grid-symbolic"}},
        {"arrow.left.and.right", {"object-flip-horizontal-symbolic"}},
        {"arrow.left.arrow.right", {"network-transmit-receive-symbolic"}},
        {"arrow.right", {":/symbols/arrow.right.svg"}},
        {"6.circle.fill", {":/symbols/6.circle.fill.svg"}},
        {"opticaldiscdrive", {"drive-optical-symbolic", "media-optical-symbolic"}},
        {"paintpalette", {"color-select-symbolic", "applications-graphics-symbolic"}},
        {"pause.fill", {"media-playback-pause-symbolic"}},
        {"pencil", {"document-edit-symbolic"}},
        {"person.2.wave.2", {"system-users-symbolic", "avatar-default-symbolic"}},
        {"photo.stack", {"image-x-generic-symbolic"}},
        {"play.fill", {"media-playback-start-symbolic"}},
        {"play.circle", {"media-playback-start-symbolic"}},
        {"plus", {"list-add-symbolic"}},
        {"power", {"system-shutdown-symbolic"}},
        {"questionmark.circle", {":/symbols/questionmark.circle.svg"}},
        {"record.circle", {"media-record-symbolic"}},
        {"rectangle.3.group", {"view-grid-symbolic", "view-app-grid-symbolic"}},
        {"rectangle.dashed.badge.record", {"screen-shared-symbolic", "media-record-symbolic"}},
        {"rectangle.on.rectangle", {"view-dual-symbolic"}},
        {"restart", {"system-reboot-symbolic"}},
        {"safari", {"web-browser-symbolic"}},
        {"server.rack", {"network-server-symbolic"}},
        {"shield", {"security-low-symbolic"}},
        {"sparkles", {"starred-symbolic", "emblem-favorite-symbolic"}},
        {"square.and.arrow.up", {"document-send-symbolic"}},
        {"square.grid.2x2", {"view-grid-symbolic"}},
        {"star", {"non-starred-symbolic", "starred-symbolic"}},
        {"star.fill", {"starred-symbolic"}},
        {"sun.max", {"weather-clear-symbolic"}},
        {"stethoscope", {"dialog-information-symbolic"}},
        {"stop.fill", {"media-playback-stop-symbolic"}},
        {"tag", {":/symbols/tag.svg"}},
        {"terminal", {"utilities-terminal-symbolic"}},
        {"text.badge.plus", {"document-new-symbolic"}},
        {"text.document", {"x-office-document-symbolic", "text-x-generic-symbolic"}},
        {"trash", {"user-trash-symbolic", "edit-delete-symbolic"}},
        {"video", {"camera-video-symbolic"}},
        {"wand.and.stars", {"starred-symbolic"}},
        {"wrench.and.screwdriver", {"applications-engineering-symbolic"}},
        {"xmark.circle.fill", {"window-close-symbolic", "edit-clear-symbolic"}},
        // The machine list's rows, toolbar and batch bar.
        {"powersleep", {"weather-clear-night-symbolic", "media-playback-pause-symbolic"}},
        {"lock.fill", {"changes-prevent-symbolic", "system-lock-screen-symbolic"}},
        {"power.circle.fill", {"system-shutdown-symbolic"}},
        {"checklist", {"view-list-bullet-symbolic"}},
        {"checkmark.circle.fill", {"emblem-ok-symbolic", "object-select-symbolic"}},
        {"externaldrive.badge.timemachine", {"drive-harddisk-system-symbolic"}},
        {"folder.badge.plus", {"folder-new-symbolic"}},
        {"folder.badge.minus", {"list-remove-symbolic"}},
        // The configuration editor's page list.
        {"cpu", {"computer-symbolic"}},
        {"display", {"video-display-symbolic"}},
        {"speaker", {"audio-speakers-symbolic"}},
        {"keyboard", {"input-keyboard-symbolic"}},
        {"opticaldisc", {"media-optical-symbolic", "drive-optical-symbolic"}},
        {"autostartstop", {"system-run-symbolic"}},
        {"key", {"dialog-password-symbolic"}},
        {"person.badge.key", {"avatar-default-symbolic"}},
        // The machine window's toolbar and popovers.
        {"pin", {"view-pin-symbolic"}},
        {"pin.fill", {"view-pin-symbolic"}},
        {"memorychip", {":/symbols/memorychip.svg"}},
        {"record.circle.fill", {"media-record-symbolic"}},
        {"clipboard", {"edit-paste-symbolic"}},
        {"rectangle", {"window-maximize-symbolic", "video-display-symbolic"}},
        // A serial port and a USB device: our own pictures, since the icon theme has neither
        // (its USB symbol is a USB disk, its cable a network cable).
        {"serialport", {":/symbols/serialport.svg"}},
        {"usb", {":/symbols/usb.svg"}},
        // The disk analyzer's rows.
        {"bolt.circle", {":/symbols/bolt.svg"}},
        {"square.stack.3d.up", {"view-paged-symbolic", "edit-copy-symbolic"}},
        {"arrow.up.left.and.arrow.down.right", {"view-fullscreen-symbolic"}},
    };
    return map;
}

// `pixmap` filled with `color` where it is drawn. A theme may draw a symbol translucent (an
// empty star at a third of its strength): its most opaque pixel becomes fully opaque, so that
// the symbol has the colour's whole contrast.
void fillSymbol(QPixmap& pixmap, const QColor& color) {
    // A known 32-bit layout lets the loops below read and write each pixel as a QRgb, whatever
    // format the pixmap had.
    QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // First pass: the highest alpha in the picture, from 0 to 255. It is the measure for the
    // second pass, so it has to be complete before a pixel is changed.
    int strongest = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) strongest = std::max(strongest, qAlpha(line[x]));
    }
    // The colour's own alpha is kept, so a translucent colour gives a translucent symbol.
    const QRgb ink = color.rgba();
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Scales alpha so that the strongest pixel gets the ink's full alpha. With a strongest
            // alpha of 85 and opaque ink, 85 becomes 85 * 255 / 85 = 255 and 40 becomes 40 * 255 /
            // 85 = 120, so soft edges keep their proportion. A fully transparent picture has a
            // strongest alpha of 0 and stays transparent instead of dividing by zero.
            const int alpha = strongest == 0 ? 0 : qAlpha(line[x]) * qAlpha(ink) / strongest;
            // The old red, green and blue are dropped, so a picture in several colours ends as a
            // one-colour silhouette. The image format is premultiplied, hence the multiplication
            // before storing.
            line[x] = qPremultiply(qRgba(qRed(ink), qGreen(ink), qBlue(ink), alpha));
        }
    }
    // The ratio is carried over to the new pixmap. Without it a 32-pixel picture made for ratio 2
    // could count as 32 logical units wide instead of 16.
    const qreal ratio = pixmap.devicePixelRatio();
    pixmap = QPixmap::fromImage(std::move(image));
    pixmap.setDevicePixelRatio(ratio);
}

// A one-colour symbol drawn in the application palette's text colour of the moment, so that it
// follows the appearance and the item's enabled state.
class PaletteTintedEngine : public QIconEngine {
public:
    // Holds the untinted icon; the colour is chosen only when a pixmap is asked for.
    explicit PaletteTintedEngine(QIcon base) : base_(std::move(base)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        // Renders for the density of the device being painted on, so the symbol is sharp on a
        // high-density screen; a painter without a device counts as 1.0.
        const qreal ratio =
            painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap tinted = scaledPixmap(rect.size(), mode, state, ratio);
        // Drawn into the whole rectangle, so a pixmap of another size is stretched to fit it.
        painter->drawPixmap(rect, tinted);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        // This call carries no scale, so it renders at ratio 1; paint() passes the real one.
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        // The base is asked for its Normal look whatever the mode is. The mode is expressed by the
        // colour below, and a base already greyed for Disabled would be dimmed twice. The on/off
        // state is passed through.
        QPixmap pixmap = base_.pixmap(size, scale, QIcon::Normal, state);
        // With no picture from the base there is nothing to tint, and the caller sees the null
        // pixmap.
        if (pixmap.isNull()) return pixmap;
        // Read at each rendering and not stored, so after a switch between light and dark the next
        // repaint uses the new text colour.
        const QPalette palette = QGuiApplication::palette();
        // Disabled and Selected have their own colours; Normal and Active share the plain window
        // text colour.
        const QColor color = mode == QIcon::Disabled
                                 ? palette.color(QPalette::Disabled, QPalette::WindowText)
                             : mode == QIcon::Selected ? palette.color(QPalette::HighlightedText)
                                                       : palette.color(QPalette::WindowText);
        fillSymbol(pixmap, color);
        return pixmap;
    }

    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        // Tinting does not change the size, so the base's answer holds.
        return base_.actualSize(size, mode, state);
    }

    // QIcon asks for a clone when a shared icon has to be detached, and owns the result. The copy
    // shares the base's data, as QIcon is implicitly shared.
    QIconEngine* clone() const override { return new PaletteTintedEngine(base_); }
    // Names the kind of engine, not the symbol: the value is the same for each instance.
    QString key() const override { return QStringLiteral("brennix-tinted"); }

private:
    QIcon base_;
};

// Symbols drawn in their own colours are not tinted.
bool keepsItsColours(const QString& name) {
    // Tests resource paths, not symbol names. The exemption holds for icon() only: tinted()
    // recolours these two like the others, which is how the radio entry colours them.
    return name == ":/symbols/largecircle.fill.circle.svg" || name == ":/symbols/circle.svg";
}

}  // namespace

void SymbolIcon::installFallbackTheme() {
    // Platforms without a desktop theme (offscreen, a bare X server) search no icon folders.
    QStringList paths = QIcon::themeSearchPaths();
    // setThemeSearchPaths() replaces the list, so the folders are added to the current one. They
    // go at the end, leaving the existing paths their precedence, and a folder already listed is
    // skipped, so a repeated call does not add it twice.
    for (const QString& data :
         QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        const QString icons = QDir(data).filePath("icons");
        if (QDir(icons).exists() && !paths.contains(icons)) paths << icons;
    }
    QIcon::setThemeSearchPaths(paths);
    // The fallback serves icons that the current theme lacks. The theme itself is set only when
    // none is named, so a desktop's own choice stays in force.
    QIcon::setFallbackThemeName("Adwaita");
    if (QIcon::themeName().isEmpty()) QIcon::setThemeName("Adwaita");
}

// Returns the first candidate that can be found, or a null icon for an unknown name or when no
// candidate exists. For "exclamationmark.triangle.fill", a theme that has only "dialog-warning"
// fails the first test, and the second name gives the theme's icon in its own colours. "bolt"
// gives the compiled-in picture tinted, "circle" the picture as drawn.
QIcon SymbolIcon::icon(const QString& symbolName) {
    const auto& map = symbolMap();
    const auto found = map.find(symbolName);
    if (found == map.end()) return {};
    for (const QString& name : found->second) {
        if (name.startsWith(':')) {
            // QIcon accepts a missing path and then draws nothing, so the file is checked here and
            // the next candidate gets its turn.
            if (!QFile::exists(name)) continue;
            if (keepsItsColours(name)) return resource(name);
            // The QIcon takes ownership of the engine. Each call makes a new engine around the one
            // cached picture.
            return QIcon(new PaletteTintedEngine(resource(name)));
        }
        if (QIcon::hasThemeIcon(name)) {
            // Without the "-symbolic" ending the icon is taken as a full-colour one, which tinting
            // would flatten to a silhouette.
            if (!name.endsWith("-symbolic")) return QIcon::fromTheme(name);
            return QIcon(new PaletteTintedEngine(QIcon::fromTheme(name)));
        }
    }
    return {};
}

// Gives a fixed picture in `color`, unlike icon(), whose one-colour symbols follow the palette. A
// caller that wants a palette colour has to ask again after the palette changes. A null icon comes
// back when the name has no icon.
QIcon SymbolIcon::tinted(const QString& symbolName, const QColor& color, int size) {
    const QIcon base = icon(symbolName);
    if (base.isNull()) return {};
    // The application's ratio is the highest among its screens, so the pixmap is dense enough for
    // each of them: a size of 16 at ratio 2 asks for 32 pixels. Without an application object it
    // is 1.0.
    const qreal ratio = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap pixmap = base.pixmap(QSize(size, size), ratio);
    // If the icon cannot be rendered at this size, it is returned as it is, without the colour.
    if (pixmap.isNull()) return base;
    // The base may already be tinted in the text colour; that leaves no trace, because only the
    // shape in the alpha channel is taken over.
    fillSymbol(pixmap, color);
    return QIcon(pixmap);
}

QIcon SymbolIcon::resource(const QString& path) {
    // One icon per path, kept until the program ends, so repeated requests do not load the picture
    // again. It takes no lock: call it from the GUI thread, where pixmaps belong anyway.
    static std::map<QString, QIcon> made;
    const auto found = made.find(path);
    if (found != made.end()) return found->second;
    // The copy returned shares its data with the cached icon, so it costs little.
    return made.emplace(path, QIcon(path)).first->second;
}

QIcon SymbolIcon::machineIcon(const QString& asset) {
    // `asset` is the bare file name without folder or ending: "example" gives
    // ":/machine-icons/example.svg". The picture skips the symbol table, the existence check and
    // the tinting, so it shows its own colours.
    return resource(QString(":/machine-icons/%1.svg").arg(asset));
}

QStringList SymbolIcon::knownNames() {
    QStringList names;
    // The names come out sorted, since the table is a std::map. A listed name is one the table
    // knows; whether icon() finds a picture for it still depends on the theme.
    for (const auto& [name, themeNames] : symbolMap()) names << name;
    return names;
}

}  // namespace brennix
