#include "ui/components/view/PaletteColors.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <vector>

#include "ui/components/model/ColorContrast.h"
#include "ui/components/view/SymbolIcon.h"

namespace brennix {

namespace {

class PaletteFollower;
void repolishPaletteStyleSheets();

// Hears the application's palette switch (the application object receives it before any widget
// has repainted) and hands it to every follower.
class PaletteWatcher : public QObject {
public:
    static PaletteWatcher& shared() {
        static auto* watcher = new PaletteWatcher;
        return *watcher;
    }

    void add(PaletteFollower* follower) { followers_.push_back(follower); }
    void remove(PaletteFollower* follower) { std::erase(followers_, follower); }

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    PaletteWatcher() { qApp->installEventFilter(this); }

    std::vector<PaletteFollower*> followers_;
    bool refreshPending_ = false;
};

// Lives as a child of the widget it serves and holds what it recomputes.
class PaletteFollower : public QObject {
public:
    explicit PaletteFollower(QWidget& widget) : QObject(&widget) {
        PaletteWatcher::shared().add(this);
    }
    ~PaletteFollower() override { PaletteWatcher::shared().remove(this); }

    void set(const QString& key, std::function<void(const QPalette&)> apply) {
        appliers_[key] = std::move(apply);
    }

    void apply(const QPalette& palette) {
        if (palette == applied_) return;
        applied_ = palette;
        for (const auto& [key, apply] : appliers_) apply(palette);
    }

private:
    std::map<QString, std::function<void(const QPalette&)>> appliers_;
    QPalette applied_ = QApplication::palette();
};

bool PaletteWatcher::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
        const QPalette palette = QApplication::palette();
        // An applier may make or end followers: each one still present is served once.
        const std::vector<PaletteFollower*> followers = followers_;
        for (PaletteFollower* follower : followers) {
            if (std::find(followers_.begin(), followers_.end(), follower) != followers_.end()) {
                follower->apply(palette);
            }
        }
        // A widget with a style sheet keeps the palette it was polished with (the colours its
        // sheet names and those it leaves to the palette alike): once every widget has its new
        // palette, each is polished again.
        if (!refreshPending_) {
            refreshPending_ = true;
            QTimer::singleShot(0, this, [this] {
                refreshPending_ = false;
                repolishPaletteStyleSheets();
            });
        }
    }
    return false;
}

void repolishPaletteStyleSheets() {
    for (QWidget* widget : QApplication::allWidgets()) {
        const QString sheet = widget->styleSheet();
        if (sheet.isEmpty()) continue;
        widget->setStyleSheet(QString());
        widget->setStyleSheet(sheet);
    }
}

PaletteFollower& followerOf(QWidget& widget) {
    for (QObject* child : widget.children()) {
        if (auto* follower = dynamic_cast<PaletteFollower*>(child)) return *follower;
    }
    return *new PaletteFollower(widget);
}

// `text` over `background` at `alpha`, raised by steps until it reaches `minimum` against each
// of the backgrounds (or is opaque).
QColor strongEnough(QColor text, qreal alpha, std::initializer_list<QColor> backgrounds,
                    double minimum) {
    for (;; alpha = std::min(1.0, alpha + 0.05)) {
        text.setAlphaF(float(alpha));
        const bool readable =
            std::all_of(backgrounds.begin(), backgrounds.end(), [&](const QColor& background) {
                return contrastRatio(composited(text, background), background) >= minimum;
            });
        if (alpha >= 1.0 || readable) return text;
    }
}

}  // namespace

void watchApplicationPalette() { PaletteWatcher::shared(); }

QColor chosenRowTint(const QPalette& palette) {
    QColor tint = palette.color(QPalette::Highlight);
    tint.setAlphaF(0.22f);
    return tint;
}

QColor secondaryTextColor(const QPalette& palette, qreal alpha, double minimum) {
    const QColor window = palette.color(QPalette::Window);
    const QColor base = palette.color(QPalette::Base);
    const QColor tint = chosenRowTint(palette);
    return strongEnough(palette.color(QPalette::WindowText), alpha,
                        {window, base, composited(tint, window), composited(tint, base)}, minimum);
}

QColor selectedSecondaryTextColor(const QPalette& palette, qreal alpha) {
    const QColor selection = palette.color(QPalette::Highlight);
    // A little over the minimum, so that antialiased letters still reach it.
    return strongEnough(palette.color(QPalette::HighlightedText), alpha, {selection},
                        kTextContrast + 0.2);
}

QColor controlEdgeColor(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window);
    // A little over the minimum, so that antialiased edges still reach it.
    const QColor edge =
        strongEnough(palette.color(QPalette::WindowText), 0.3,
                     {window, palette.color(QPalette::Base)}, kControlContrast + 0.3);
    return composited(edge, window);
}

namespace {

// `tone` moved towards `towards` by steps until it stands `minimum` apart from every one of
// `backgrounds` (or has become `towards`).
QColor toneApart(const QColor& tone, std::initializer_list<QColor> backgrounds,
                 const QColor& towards, double minimum) {
    for (double step = 0; step <= 1.0; step += 0.05) {
        const QColor mixed =
            QColor::fromRgbF(float(tone.redF() + (towards.redF() - tone.redF()) * step),
                             float(tone.greenF() + (towards.greenF() - tone.greenF()) * step),
                             float(tone.blueF() + (towards.blueF() - tone.blueF()) * step));
        if (std::all_of(backgrounds.begin(), backgrounds.end(), [&](const QColor& background) {
                return contrastRatio(mixed, background) >= minimum;
            })) {
            return mixed;
        }
    }
    return towards;
}

}  // namespace

QColor readableTone(const QColor& tone, const QColor& background, const QPalette& palette,
                    double minimum) {
    // Over the window or over a field's base colour.
    return toneApart(tone,
                     {composited(background, palette.color(QPalette::Window)),
                      composited(background, palette.color(QPalette::Base))},
                     palette.color(QPalette::WindowText), minimum + 0.2);
}

QColor linkColor(const QPalette& palette) {
    return readableTone(palette.color(QPalette::Link), Qt::transparent, palette,
                        kSmallTextContrast);
}

QColor errorColor(const QPalette& palette) {
    // On the window, on fields and on buttons (a button that removes or cancels says it in red).
    return toneApart(QColor(0xD7, 0x00, 0x15),
                     {palette.color(QPalette::Window), palette.color(QPalette::Base),
                      palette.color(QPalette::Button)},
                     palette.color(QPalette::WindowText), kSmallTextContrast + 0.2);
}

QColor warningColor(const QPalette& palette) {
    // On the window, on fields, and on a chosen row over either.
    const QColor window = palette.color(QPalette::Window);
    const QColor base = palette.color(QPalette::Base);
    const QColor tint = chosenRowTint(palette);
    return toneApart(QColor(0xFF, 0x95, 0x00),
                     {window, base, composited(tint, window), composited(tint, base)},
                     palette.color(QPalette::WindowText), kControlContrast + 0.3);
}

QString textColorStyle(const QColor& color) {
    return QString("color: rgba(%1,%2,%3,%4);")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF());
}

void followPalette(QWidget& widget, const QString& key,
                   std::function<void(const QPalette&)> apply) {
    apply(QApplication::palette());
    followerOf(widget).set(key, std::move(apply));
}

void setPaletteStyleSheet(QWidget& widget, std::function<QString(const QPalette&)> style) {
    followPalette(widget, "styleSheet",
                  [&widget, style = std::move(style)](const QPalette& palette) {
                      const QString sheet = style(palette);
                      if (widget.styleSheet() != sheet) widget.setStyleSheet(sheet);
                  });
}

void showTintedSymbol(QLabel& label, const QString& symbol, int size,
                      std::function<QColor(const QPalette&)> tint) {
    followPalette(label, "symbol",
                  [&label, symbol, size, tint = std::move(tint)](const QPalette& palette) {
                      label.setPixmap(
                          SymbolIcon::tinted(symbol, tint(palette), size).pixmap(size, size));
                  });
}

void showTintedSymbol(QLabel& label, const QString& symbol, QPalette::ColorRole role, int size) {
    showTintedSymbol(label, symbol, size,
                     [role](const QPalette& palette) { return palette.color(role); });
}

void showTintedSymbol(QLabel& label, const QString& symbol, const QColor& tone, int size) {
    showTintedSymbol(label, symbol, size, [tone](const QPalette& palette) {
        return readableTone(tone, Qt::transparent, palette, kControlContrast);
    });
}

void setSecondaryTextStyle(QWidget& widget, qreal alpha, double minimum) {
    setPaletteStyleSheet(widget, [alpha, minimum](const QPalette& palette) {
        return textColorStyle(secondaryTextColor(palette, alpha, minimum));
    });
}

void setErrorTextStyle(QWidget& widget, const QString& more) {
    setPaletteStyleSheet(widget, [more](const QPalette& palette) {
        return textColorStyle(errorColor(palette)) + more;
    });
}

}  // namespace brennix
