#pragma once

#include <QFontMetrics>
#include <QString>

#include "ui/components/view/MiddleElidedLabel.h"

namespace brennix {

// `text` shortened to `width` at the end of its last whole word that fits, followed by "…";
// the text itself when it fits, and a cut inside the first word when not even that fits.
inline QString elideAtWord(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    const QString ellipsis(QChar(0x2026));
    for (qsizetype space = text.lastIndexOf(' '); space > 0;
         space = text.lastIndexOf(' ', space - 1)) {
        const QString kept = text.left(space).trimmed();
        if (kept.isEmpty()) break;
        if (metrics.horizontalAdvance(kept + ellipsis) <= width) return kept + ellipsis;
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

// An elided label shortened at a word.
class WordElidedLabel : public ElidedLabel {
public:
    using ElidedLabel::ElidedLabel;

protected:
    QString elided(const QString& text, const QFontMetrics& metrics, int width) const override {
        return elideAtWord(text, metrics, width);
    }
};

}  // namespace brennix
