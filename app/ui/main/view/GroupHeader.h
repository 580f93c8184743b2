/*
 * Declares the strips of buttons that act on a whole group or on the current selection. Neither
 * touches a machine: clicks go to callbacks handed over at construction, and the owner decides
 * which buttons show by calling `setButtons` or `update`. The button and label pointers belong to
 * the Qt parent and must not be deleted by callers.
 */
#pragma once

#include <QWidget>
#include <functional>

#include "ui/components/model/ListQuery.h"
#include "ui/main/model/MainWindowModel.h"

class QLabel;

namespace brennix {

class IconButtonView;

// The header of a group section: its name, the rename button of a named group and the
// buttons that start, stop or shut down all its machines.
class GroupHeader : public QWidget {
    Q_OBJECT
public:
    // Any callback may be left empty. `rename` is given the group's name, the others the section's
    // id.
    struct Actions {
        std::function<void(QWidget& anchor, const std::string& group)> rename;
        std::function<void(const std::string& sectionId)> startAll;
        std::function<void(const std::string& sectionId)> stopAll;
        std::function<void(const std::string& sectionId)> shutdownAll;
    };

    GroupHeader(const ListSection& section, Actions actions, QWidget* parent = nullptr);

    void setButtons(const GroupHeaderButtons& buttons);
    const ListSection& section() const { return section_; }
    IconButtonView* renameButton() const { return rename_; }
    IconButtonView* startAllButton() const { return startAll_; }
    IconButtonView* stopAllButton() const { return stopAll_; }
    IconButtonView* shutdownAllButton() const { return shutdownAll_; }

private:
    // A copy, so the name passed on a rename stays valid after the caller's section is gone.
    ListSection section_;
    Actions actions_;
    IconButtonView* rename_;
    IconButtonView* startAll_;
    IconButtonView* stopAll_;
    IconButtonView* shutdownAll_;
};

// The bar under the list while two or more machines are selected.
class BatchBar : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> start;
        std::function<void()> stop;
        std::function<void()> shutdown;
        // `anchor` is the group button itself, so that a popover can be placed against it.
        std::function<void(QWidget& anchor)> assignGroup;
        std::function<void()> clear;
    };

    explicit BatchBar(Actions actions, QWidget* parent = nullptr);

    // Hides QWidget's own `update` overloads: a plain repaint request on a `BatchBar` has to be
    // written `QWidget::update()`.
    void update(std::size_t count, const BatchBarButtons& buttons);
    QLabel* countLabel() const { return count_; }
    IconButtonView* startButton() const { return start_; }
    IconButtonView* stopButton() const { return stop_; }
    IconButtonView* shutdownButton() const { return shutdown_; }
    IconButtonView* groupButton() const { return group_; }
    IconButtonView* clearButton() const { return clear_; }

private:
    Actions actions_;
    QLabel* count_;
    IconButtonView* start_;
    IconButtonView* stop_;
    IconButtonView* shutdown_;
    IconButtonView* group_;
    IconButtonView* clear_;
};

}  // namespace brennix
