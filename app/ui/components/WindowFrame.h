#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "ui/components/WindowKinds.h"

namespace brennix {

// A top-level window of one kind with its title and frame and, until its family fills it, no
// content.
class WindowFrame : public QWidget {
    Q_OBJECT
public:
    WindowFrame(const WindowKind& kind, const std::optional<nlohmann::json>& value,
                QWidget* parent = nullptr);

    // Applies the kind's frame (fixed or minimum size, default size) to any top-level widget.
    static void applyFrame(QWidget& window, const WindowKind& kind);
};

}  // namespace brennix
