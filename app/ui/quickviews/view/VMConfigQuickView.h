#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

// The configuration's headers use names the code generator's preprocessor treats as macros.
#ifndef Q_MOC_RUN
#include "common/StoredRead.h"
#include "model/NetworkConfig.h"
#include "model/Stats.h"
#include "model/VirtualMachineConfig.h"
#include "ui/quickviews/model/ActivityBars.h"
#endif

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace brennix {

class BrennixManager;
class Popover;
class StatsPopoverView;
struct UiContext;

// What the showing window hands the quick information; fixed while the view lives.
struct QuickViewInputs {
    std::string title;
    // None while no configuration is at hand: the view shows only a progress indicator, or
    // `configFailure` when the configuration does not read.
    std::optional<VirtualMachineConfig> config;
    std::optional<std::string> configFailure;
    // Takes what a read of the configuration gave: the configuration, or why it does not read.
    void takeConfig(const common::StoredRead<VirtualMachineConfig>& read);
    std::optional<std::int64_t> snapshotCount;
    std::optional<std::int64_t> templateCount;
    // The machine's statistics, read afresh each time they are needed; empty outside a
    // machine's context (snapshots, templates, checkpoints).
    std::function<Stats()> readStats;
    // The bundle whose disk images and checkpoint files are measured; none: not measured.
    std::optional<std::filesystem::path> diskBaseURL;
    // Stores the notes; answers whether they were stored. Empty: the notes are read-only.
    std::function<bool(const std::string&)> onSaveNotes;
    // The custom host networks, for reserved addresses.
    common::StoredRead<std::vector<NetworkConfig>> networks = std::vector<NetworkConfig>{};
    // The host's ARP table (the system's by default).
    std::function<std::map<std::string, std::string>()> readArp;
    std::function<TimePoint()> now;
    // Shows a shared folder in the file manager.
    std::function<void(const std::filesystem::path&)> reveal;
};

// The inputs of a machine of the library: its configuration, snapshot and template counts,
// statistics, bundle and a notes action that stores `general.descr` through the library.
QuickViewInputs machineQuickViewInputs(UiContext& context, const std::string& name);

// The quick information of one configuration: system, processors and memory, disks with the
// space they take, adapters with their addresses, shared folders, flags, schedule and notes,
// and for a machine that has run, its uptime with the last day's activity. "View Full Stats →"
// replaces the summary by the statistics until their "Back".
class VMConfigQuickView : public QWidget {
    Q_OBJECT
public:
    explicit VMConfigQuickView(QuickViewInputs inputs, QWidget* parent = nullptr);
    ~VMConfigQuickView() override;

    // The summary's values by label, as now shown ("Disks" -> "Disk 1 (40 GB, VirtIo, Fixed)").
    std::map<QString, QString> shownValues() const;
    bool loaded() const { return loaded_; }
    bool showsStatistics() const { return stats_ != nullptr; }
    StatsPopoverView* statsView() const { return stats_; }
    QPushButton* fullStatsButton() const { return fullStats_; }
    QToolButton* editButton() const { return edit_; }
    Popover* notesEditor() const { return editor_; }
    QPlainTextEdit* notesField() const { return notesField_; }
    QString notesText() const;
    // Measures the disks and reads the ARP table now (also done once after the view appears).
    void load();

    void showFullStats();
    void showSummary();
    void openNotesEditor();
    void saveNotes();

private:
    void rebuild();
    void dropContent();
    void fitWindow();
    void showNotes();
    QWidget* buildBody();
    QWidget* valueLabel(const QString& text, QWidget* parent);

    QuickViewInputs inputs_;
    std::map<common::UUID, std::int64_t> diskSizes_;
    double checkpointTotal_ = 0;
    std::map<std::string, std::string> arpTable_;
    std::string currentDescr_;
    bool loaded_ = false;
    bool loadQueued_ = false;

    QVBoxLayout* column_ = nullptr;
    QWidget* content_ = nullptr;
    StatsPopoverView* stats_ = nullptr;
    QPushButton* fullStats_ = nullptr;
    QToolButton* edit_ = nullptr;
    QLabel* notesLabel_ = nullptr;
    QPointer<Popover> editor_;
    QPlainTextEdit* notesField_ = nullptr;
    std::map<QString, QLabel*> values_;
};

}  // namespace brennix
