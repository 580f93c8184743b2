#include "ui/components/view/ListWindowParts.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QToolBar>

#include "ui/components/view/SymbolIcon.h"

namespace brennix {

QToolBar* addFixedToolbar(QMainWindow& window, const QString& objectName) {
    auto* toolbar = new QToolBar("Toolbar", &window);
    toolbar->setObjectName(objectName);
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->toggleViewAction()->setEnabled(false);
    window.addToolBar(Qt::TopToolBarArea, toolbar);
    return toolbar;
}

ListSearchBar::ListSearchBar(QWidget* parent) : QFrame(parent), field_(new QLineEdit(this)) {
    setObjectName("searchBar");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    auto* glass = new QLabel(this);
    glass->setPixmap(SymbolIcon::icon("magnifyingglass").pixmap(14, 14));
    layout->addWidget(glass);
    field_->setObjectName("searchField");
    field_->setPlaceholderText("Search");
    field_->setFrame(false);
    field_->setClearButtonEnabled(true);
    layout->addWidget(field_, 1);
    setStyleSheet("#searchBar { background: palette(base); border-radius: 8px; }");
}

}  // namespace brennix
