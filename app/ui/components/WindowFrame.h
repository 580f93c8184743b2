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

    // Keeps a top-level window, frame included, inside the available area of its screen: a
    // larger one is made smaller and moved in. Its minimum (and the size of a fixed one) comes
    // down to what fits, but never below what its content needs. Before the window manager has
    // framed the window, room is kept for a title bar. Full-screen and maximized windows are
    // left alone.
    static void keepOnScreen(QWidget& window);
};

}  // namespace brennix
