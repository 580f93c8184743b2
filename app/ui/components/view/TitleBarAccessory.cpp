/*
 * Keeps a title row in step with a list of view configurations. A configuration emits changed()
 * from its setters, the model passes that on for the configurations in its list, and the row
 * answers by throwing its widgets away and asking the visible configurations for new ones. Nothing
 * is updated in place, so a provider has to build a new widget on every call.
 */
#include "ui/components/view/TitleBarAccessory.h"

namespace brennix {

TitleBarViewConfig::TitleBarViewConfig(ViewProvider provider, bool isVisible, QObject* parent)
    : QObject(parent), provider_(std::move(provider)), isVisible_(isVisible) {}

void TitleBarViewConfig::setViewProvider(ViewProvider provider) {
    provider_ = std::move(provider);
    emit changed();
}

void TitleBarViewConfig::setVisible(bool visible) {
    isVisible_ = visible;
    emit changed();
}

void TitleBarViewConfig::setChanged(bool changed) {
    isChanged_ = changed;
    // The parameter hides the signal of the same name, hence this->.
    emit this->changed();
}

void TitleBarViewModel::setViewConfigs(std::vector<QPointer<TitleBarViewConfig>> configs) {
    // Without this a configuration in both the old and the new list would be connected twice and
    // render the row twice per change.
    for (const auto& connection : connections_) disconnect(connection);
    connections_.clear();
    configs_ = std::move(configs);
    for (const auto& config : configs_) {
        if (config) {
            connections_.push_back(
                connect(config, &TitleBarViewConfig::changed, this, &TitleBarViewModel::changed));
        }
    }
    emit changed();
}

TitleBarAccessoryView::TitleBarAccessoryView(TitleBarViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model), layout_(new QHBoxLayout(this)) {
    setObjectName("titleBarAccessory");
    layout_->setContentsMargins(5, 0, 5, 0);
    connect(&model_, &TitleBarViewModel::changed, this, &TitleBarAccessoryView::render);
    render();
}

void TitleBarAccessoryView::render() {
    ++renderCount_;
    while (QLayoutItem* item = layout_->takeAt(0)) {
        // The change may come from a click inside this widget, so it has to outlive the current
        // event.
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    for (const auto& config : model_.viewConfigs()) {
        if (!config || !config->isVisible()) continue;
        if (QWidget* view = config->makeView()) {
            view->setParent(this);
            layout_->addWidget(view, 0, Qt::AlignVCenter);
        }
    }
    layout_->addStretch();
}

std::vector<QWidget*> TitleBarAccessoryView::shownViews() const {
    std::vector<QWidget*> views;
    for (int i = 0; i < layout_->count(); ++i) {
        // The trailing stretch is a layout item without a widget and is skipped.
        if (QWidget* widget = layout_->itemAt(i)->widget()) views.push_back(widget);
    }
    return views;
}

}  // namespace brennix
