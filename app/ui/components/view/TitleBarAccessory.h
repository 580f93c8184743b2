#pragma once

#include <QHBoxLayout>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

namespace brennix {

// One view a window offers in its title row: a builder for the view, whether it shows, and a
// flag for its owner. Any change re-renders the rows that show it.
class TitleBarViewConfig : public QObject {
    Q_OBJECT
public:
    using ViewProvider = std::function<QWidget*()>;

    explicit TitleBarViewConfig(ViewProvider provider, bool isVisible = true,
                                QObject* parent = nullptr);

    QWidget* makeView() const { return provider_ ? provider_() : nullptr; }
    void setViewProvider(ViewProvider provider);
    bool isVisible() const { return isVisible_; }
    void setVisible(bool visible);
    bool isChanged() const { return isChanged_; }
    void setChanged(bool changed);

signals:
    void changed();

private:
    ViewProvider provider_;
    bool isVisible_;
    bool isChanged_ = false;
};

// The configurations of one title row, in order. Assigning them drops the watch on the old ones,
// so a configuration no longer in the list affects nothing.
class TitleBarViewModel : public QObject {
    Q_OBJECT
public:
    explicit TitleBarViewModel(QObject* parent = nullptr) : QObject(parent) {}

    void setViewConfigs(std::vector<QPointer<TitleBarViewConfig>> configs);
    const std::vector<QPointer<TitleBarViewConfig>>& viewConfigs() const { return configs_; }

signals:
    void changed();

private:
    std::vector<QPointer<TitleBarViewConfig>> configs_;
    std::vector<QMetaObject::Connection> connections_;
};

// The row a window places above its content: the views of the visible configurations, in order,
// with 5-px side margins, built anew whenever the model changes.
class TitleBarAccessoryView : public QWidget {
    Q_OBJECT
public:
    explicit TitleBarAccessoryView(TitleBarViewModel& model, QWidget* parent = nullptr);

    // How many times the row was built (for tests and diagnostics).
    int renderCount() const { return renderCount_; }
    // The views shown now, in order.
    std::vector<QWidget*> shownViews() const;

private:
    void render();

    TitleBarViewModel& model_;
    QHBoxLayout* layout_;
    int renderCount_ = 0;
};

}  // namespace brennix
