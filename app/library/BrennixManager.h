#pragma once

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/signals2/signal.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Outcome.h"
#include "common/StoredRead.h"
#include "common/UUID.h"
#include "core/MachineHandle.h"
#include "core/MachineLocks.h"
#include "core/MainQueue.h"
#include "core/OperationSource.h"
#include "library/ConfigStamp.h"
#include "library/HostNetworkAccess.h"
#include "library/LibraryHooks.h"
#include "library/MachineBuilder.h"
#include "library/MachineTarget.h"
#include "model/Checkpoint.h"
#include "model/LinkedCloneOrigin.h"
#include "model/LinkedCloneRecord.h"
#include "model/MachineState.h"
#include "model/OperatingSystemDistro.h"
#include "model/Snapshot.h"
#include "model/VirtualMachineConfig.h"
#include "platform/image/RasterImage.h"
#include "platform/search/SearchIndex.h"
#include "platform/search/SearchableItem.h"

namespace brennix {

class FileOperations;
struct RenameNote;
class UserDefaultManager;

// What stands against removing or resizing one disk of a machine.
// What shows a change of a file on disk: its size, modification time, file number and status
// change time.
struct ConfigFileStamp {
    std::uintmax_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    std::uint64_t inode = 0;
    // The last change of the file's status (nanoseconds): a change of its permissions or owner
    // leaves the content's stamp as it was and may make the file unreadable.
    std::int64_t statusChanged = 0;
    bool operator==(const ConfigFileStamp&) const = default;
};

struct DiskRemovalCheckResult {
    enum class Kind {
        free,                 // nothing
        inheritedFromParent,  // the machine is a linked clone without an image of its own
        usedByLinkedClones,   // linked clones stack on the disk; `cloneNames` names them
        ledgerUnreadable,  // a linked-clone record of the machine does not read; `reason` says why
    };
    DiskRemovalCheckResult(Kind kind = Kind::free, std::vector<std::string> cloneNames = {},
                           std::string reason = {})
        : kind(kind), cloneNames(std::move(cloneNames)), reason(std::move(reason)) {}

    Kind kind;
    std::vector<std::string> cloneNames;
    std::string reason;

    bool operator==(const DiskRemovalCheckResult&) const = default;
};

// The clones a parent's ledger records, read to decide a step that could take away what they rest
// on; `error` says why they cannot be told (and then nothing may be taken away).
struct LinkedCloneLedgerRead {
    std::vector<LinkedCloneRecord> records;
    std::optional<std::string> error;

    bool operator==(const LinkedCloneLedgerRead&) const = default;
};

// Where a parent's clones fork off its checkpoint list, read to decide a checkpoint restore or
// deletion: `index` as latestForkCheckpointIndex and earliestForkCheckpointIndex describe it,
// the clones it comes from, and why the ledger cannot be told when it does not read.
struct ForkCheckpoints {
    std::optional<int> index;
    std::vector<LinkedCloneRecord> clones;
    std::optional<std::string> ledgerError;
};

// The answer of an export or a diagnostics collection: the text for the person and, on
// success, what was written.
struct ArchiveResult {
    std::string message;
    std::optional<std::filesystem::path> file;

    bool operator==(const ArchiveResult&) const = default;
};

// The library of virtual machines: the bundles folder, the machines' bundles in it, their
// configurations and the run-time handles of machines prepared for running.
//
// Threads: one mutex guards every cache (items, virtualMachines, configs, icons,
// bundleIconCache, locks, pendingStartSource and the bundles folder); accessors answer
// copies, and no file work or callback runs under it. Configurations read for the main thread
// (preloadConfigs, whenConfigsRead) are read and parsed on four reading threads; the main
// thread does not wait for them. `items` and `virtualMachines` are
// assigned on the main thread only, where the change signals fire. File operations run on the
// caller's thread; clone, create from snapshot, export, diagnostics, reindex and clear of the
// search index also have asynchronous forms that run on the library's worker pool (two
// threads, joined at destruction) and call their completion on the main queue. Update, rename,
// delete, clone, create from snapshot and export mark the machines they touch busy
// (MachineLocks) until they have ended, completion included, and answer the busy message of a
// machine another operation holds without doing anything.
//
// Without a bundles folder nothing fails hard: queries answer none, false, empty or stopped,
// and operations that change files refuse with noBundlesFolderMessage().
class BrennixManager {
public:
    static constexpr std::string_view kBundlesFolderKey = "bundlesFolder";
    static constexpr std::string_view kScreenshotBackgroundKey = "screenshotBackground";
    static constexpr std::string_view kSpotlightIndexKey = "spotlightIndex";
    static constexpr std::string_view kLogSourceName = "Brennix";
    static constexpr std::string_view kNoBundlesFolderMessage = "App directory not available";
    // The refusal of what needs the bundles folder while there is none: kNoBundlesFolderMessage,
    // followed, while the settings file that names the folder does not read, by that failure
    // (the file named and why), which is also the listing's.
    static std::string noBundlesFolderMessage();
    // The refusals of changes that only a stopped machine allows (see notStoppedRefusal).
    static constexpr std::string_view kStopBeforeRenaming =
        "Please stop the virtual machine before renaming it.";
    static constexpr std::string_view kStopBeforeDeleting =
        "Please stop the virtual machine before deleting it.";
    static constexpr std::string_view kStopBeforeCloning =
        "Please stop the virtual machine before cloning it.";
    static constexpr std::string_view kStopBeforeTemplating =
        "Please stop the virtual machine before making a template of it.";
    static constexpr std::string_view kStopBeforeExporting =
        "Please stop the virtual machine before exporting it.";
    static constexpr std::string_view kStopBeforeConfigurationChange =
        "VM must be stopped before making configuration changes";
    static constexpr std::string_view kResumeBeforeConfigurationChange =
        "VM must not be suspended before making configuration changes";
    // "Virtual Machine "<name>" no longer exists.": the answer to a change of a machine whose
    // bundle went after the change was offered.
    static std::string noLongerExistsMessage(const std::string& name);
    // "Virtual Machine "<name>" was renamed or replaced while this window was open.": the
    // answer to an action of a window, sheet or job opened on a machine that no longer bears
    // the name it acts on.
    static std::string replacedWhileOpenMessage(const std::string& name);
    static constexpr std::chrono::milliseconds kNetworkResetDelay{2000};
    static constexpr std::string_view kDefaultZipProgram = "/usr/bin/zip";
    static constexpr std::string_view kCopiedConfigNotUpdated =
        "the copied configuration could not be updated.";

    // What the library works with; every member has a production default.
    struct Services {
        // The file work on bundles (disk images, copies, removal); nullptr: the real one.
        FileOperations* files = nullptr;
        // The search index; nullptr: a FileSearchIndex in its default folder.
        std::shared_ptr<SearchIndex> searchIndex;
        // The template copied as each new bundle's "NVRAM"; none: the host's firmware template.
        std::optional<std::filesystem::path> variableStoreTemplate;
        // The custom host networks; may also be installed later.
        std::shared_ptr<HostNetworkAccess> hostNetworks;
        // The zip program of the diagnostics archive.
        std::filesystem::path zipProgram{kDefaultZipProgram};
        // The current time; none: the system clock.
        std::function<std::chrono::system_clock::time_point()> clock;
        // Called with a machine's "config.json" after it was read and before it is parsed, on
        // the thread that parses it; none: nothing.
        std::function<void(const std::filesystem::path& file)> configParseStarting;
    };

    // Restores the bundles folder stored in the settings and lists it.
    BrennixManager();
    explicit BrennixManager(Services services);
    // Waits for the work of the worker pool to finish.
    ~BrennixManager();
    BrennixManager(const BrennixManager&) = delete;
    BrennixManager& operator=(const BrennixManager&) = delete;

    // --- Seams the application installs.
    void setMachineBuilder(MachineBuilder builder);
    // Also points the networks at the current bundles folder, when there is one.
    void setHostNetworkAccess(std::shared_ptr<HostNetworkAccess> access);
    LibraryHooks& hooks() { return hooks_; }
    // The file work on bundles, which the stores share.
    FileOperations& files() const;

    // --- Published state. Each signal fires on the main thread after its assignment;
    // `willChange` fires when running states changed (refreshRunningState) and before the
    // bundles folder changes.
    boost::signals2::signal<void()> itemsChanged;
    boost::signals2::signal<void()> virtualMachinesChanged;
    boost::signals2::signal<void()> willChange;

    std::vector<std::string> items() const;
    // The machine names, or why the library could not be listed: the settings file that names
    // the bundles folder did not read, or the bundles folder did not. No bundles folder chosen
    // yet (a fresh install) lists none.
    common::StoredRead<std::vector<std::string>> listing() const;
    std::map<std::string, std::shared_ptr<MachineHandle>> virtualMachines() const;
    std::shared_ptr<MachineHandle> virtualMachine(const std::string& name) const;
    std::optional<std::filesystem::path> appURL() const;

    // The cached lock flag of a machine (unlocking, and the runtime when a protected machine
    // stops).
    void setLocked(const std::string& name, bool locked);
    // The start source left for a machine window that is about to open.
    void setPendingStartSource(const std::string& name, OperationSource source);
    // Takes the entry out; none when there was none.
    std::optional<OperationSource> takePendingStartSource(const std::string& name);
    // A start that a machine's window carries out (it opens onto the machine, or is asked to
    // start it) is awaited here: the run-time notes it when it hands the start over, a request
    // waits for it, and the window answers every waiter with how its start ended.
    using StartWaiter = std::function<void(const Outcome&)>;
    void expectWindowStart(const std::string& name);
    // False when no window start was handed over for the machine (nothing will answer).
    bool whenWindowStartEnds(const std::string& name, StartWaiter waiter);
    // Takes the waiters out (none when no start was handed over).
    std::vector<StartWaiter> takeWindowStartWaiters(const std::string& name);

    // --- Bundles folder and listing.
    void restoreBundlesFolder();
    // The person chose another folder: stores it under "bundlesFolder", empties the
    // configuration, icon and lock caches, lists the folder and points the networks at it.
    // A path that is not an existing folder is refused and nothing changes.
    Outcome changeBundlesFolder(const std::filesystem::path& folder);
    // Lists the bundles of the folder that hold a "config.json".
    void loadItems();
    bool containsItem(const std::string& name) const;
    // bundles folder / name + ".zelk"; none without a folder or for a name that cannot name a
    // machine (isValidMachineName).
    std::optional<std::filesystem::path> bundleURL(const std::string& name) const;
    // The application's resources "BrennixTools.img", "zelk.zip" and "RelocatePartition.zip":
    // their paths when the file is there, otherwise none.
    std::optional<std::filesystem::path> guestToolsImageURL() const;
    std::optional<std::filesystem::path> cliArchiveURL() const;
    std::optional<std::filesystem::path> relocatePartitionArchiveURL() const;

    // --- Configurations.
    // The largest "config.json" that is read; a larger one is refused without being parsed.
    static constexpr std::uintmax_t kConfigFileSizeLimit = 1024 * 1024;
    // The configuration, or why there is none: the file's own reason (missing, not a regular
    // file, unreadable) or why it did not decode. There is no "none" for a file that does not
    // read, so a step that decides on it refuses, and a display says why it shows nothing.
    // From the cache while the bundle's "config.json" is absent or as last read or written
    // here (size, modification time, file), else from that file (an identifier the file
    // lacked is written back once; a file that changed while it was read is read again). A
    // failed read is remembered until the file changes and reported once; with quiet true, it
    // is not reported.
    // While the file is read on a reading thread (preloadConfigs, whenConfigsRead), waits for
    // that read: what it answers decides starts, deletions and checks over every machine.
    // While a ShowingWithoutWaiting lives on the main thread, a file still being read on a
    // reading thread is not waited for: the configuration cached before, else the failure
    // kConfigStillBeingRead (library/ConfigUnreadable.h); itemsChanged fires once the reads
    // are in, and the windows ask again.
    common::StoredRead<VirtualMachineConfig> configRead(const std::string& name,
                                                        bool quiet = false);
    // While one lives on the main thread, every configuration asked for (directly or by the
    // library's own helpers: icons, locks, pictures) is not waited for while its file is read
    // on a reading thread: for building what a window shows, which is built again once the
    // reads are in.
    class ShowingWithoutWaiting {
    public:
        ShowingWithoutWaiting();
        ~ShowingWithoutWaiting();
        ShowingWithoutWaiting(const ShowingWithoutWaiting&) = delete;
        ShowingWithoutWaiting& operator=(const ShowingWithoutWaiting&) = delete;
    };
    // Reads the configurations of the listed machines that are not cached on the reading
    // threads, several at a time (start-up).
    // Once every configuration is in, machines that share an identifier (a bundle copied by
    // hand) are reported under "Brennix", once each.
    void preloadConfigs();
    // Reports every identifier that several listed machines share (see nameForId).
    void reportSharedIdentifiers();
    // Main thread. Runs `then` once configRead answers every named machine without reading its
    // file: cached as the file is now, or its failure remembered. The files that need it are
    // read on the reading threads and `then` runs on the main queue once they are in; at once
    // when none needs it.
    void whenConfigsRead(const std::vector<std::string>& names, std::function<void()> then);
    // Main thread. Runs `then` at once when no configuration is being read on the reading
    // threads, else on the main queue once the reads under way are in: for work that needs
    // every machine's configuration, such as planning the automatic starts.
    void whenConfigReadsEnd(std::function<void()> then);
    // Why the last load of `name` failed, while its file has not changed since.
    std::optional<std::string> configLoadFailure(const std::string& name);
    // The configuration in the "config.json" of any bundle as it is on disk now, without the
    // cache, or why it does not read (a file over the size limit is not read).
    static common::StoredRead<VirtualMachineConfig> readBundleConfig(
        const std::filesystem::path& bundle);
    // The configuration a configuration file's text holds; throws why it holds none (a text
    // over the size limit included).
    static VirtualMachineConfig configFromFileText(const std::string& text);
    // Forgets the cached configuration, so that the next load reads the bundle's file.
    void dropConfig(const std::string& name);
    // How many entries the per-machine caches hold (configurations and the states of their
    // files, failed loads, icons, locks, bundle icons, pending start sources).
    std::size_t cacheEntryCount() const;
    // Writes into the bundle of `general.name` and caches the value even when the write
    // failed, unless the file was refused (see writeConfig) or the machine is busy (its busy
    // message is reported; the mark "saving configuration" is held for the write); answers
    // whether it wrote.
    bool saveConfig(const VirtualMachineConfig& config);
    // Writes "config.json" into `bundle`; answers whether it wrote. Touches no configuration.
    // A file that changed on disk since it was last read or written here and no longer reads
    // is never overwritten: the write is refused with the reading error.
    bool writeConfig(const std::filesystem::path& bundle, const VirtualMachineConfig& config);
    // Creates missing disk images, imports boot files picked outside the bundle and writes
    // the configuration; answers whether it wrote.
    bool applyConfigToBundle(const std::filesystem::path& bundle,
                             const VirtualMachineConfig& config);
    // applyConfigToBundle with the text of what stopped it, which it logs and leaves the caller
    // to show.
    Outcome applyConfigToBundleWithOutcome(const std::filesystem::path& bundle,
                                           const VirtualMachineConfig& config);

    // --- Creating, updating, deleting.
    // Creates the bundle of `general.name`. The answer covers the file work done during the
    // call: a failure there is logged and answered, not shown, so the caller shows it once;
    // `completion` runs exactly once, later, on the main queue: true once the machine is
    // written and listed (a failure after the call is reported by the library).
    Outcome createVirtualMachine(const VirtualMachineConfig& config,
                                 std::function<void(bool created)> completion);
    // Applies an edited configuration, moving the bundle when `general.name` changed. A machine
    // that runs or has a saved state is refused (notStoppedRefusal), and so is one that no
    // longer exists. The configuration's id is the machine it was read from: when another
    // machine bears `name` by now, the save is refused (replacedWhileOpenMessage).
    // `read` is the stamp of the configuration the writer read: when the stored one changed since,
    // the save is refused (configChangedRefusal) and nothing changes.
    Outcome updateVirtualMachine(const std::string& name, const VirtualMachineConfig& config,
                                 const ConfigStamp& read);
    // The stamp of the machine `name`'s configuration file as it is now.
    ConfigStamp configStamp(const std::string& name, std::string readBy = "it was read") const;
    // The stamp of the configuration file in `bundle` as it is now.
    static ConfigStamp storedConfigStamp(const std::filesystem::path& bundle,
                                         std::string readBy = "it was read");
    // The refusal of a save over the configuration in `bundle`, of the machine or template
    // `name`, when it is no longer the one its writer read (`read`): "The configuration of
    // '<name>' changed since <read.readBy>"; none when it is the same. Called under the lease of
    // the machine or template, so that no write comes between the check and the save.
    static std::optional<std::string> configChangedRefusal(const std::filesystem::path& bundle,
                                                           const std::string& name,
                                                           const ConfigStamp& read);
    // Removes the machine with its bundle and snapshots; success "Deleted <name>". A machine that
    // runs is refused (notStoppedRefusal), and so is one that another machine replaced since the
    // target was opened (targetRefusal).
    Outcome deleteVirtualMachine(const MachineTarget& target);
    // Moves every trace of the machine to the new name. A machine that runs is refused
    // (notStoppedRefusal), and so is one that no longer exists. A window or sheet opened on the
    // machine `expected` is refused when another machine bears `name` by now
    // (identityRefusal); a request that resolved the name just now passes none.
    Outcome renameVirtualMachine(const std::string& name, const std::string& newName,
                                 const std::optional<common::UUID>& expected = std::nullopt);
    // Rewrites the linked-clone files of parent and clones after `name` became the machine's
    // name in place of `previousName`; failures are ignored. Only the clones whose origin names
    // `previousName` follow: a copy of a parent's bundle shares its ledger, not its clones.
    void syncLinkedCloneNames(const std::string& name, const std::string& previousName);
    // What follows a machine's move to its new name once its folders and config.json have it:
    // the linked-clone files of its parent and clones, its log records, the recent-machines
    // list and the search item.
    void followRename(const std::string& name, const std::string& newName);
    // The part of followRename that every rename path shares: the log records, the idle
    // handles and the linked-clone files.
    void followNameChange(const std::string& name, const std::string& newName);
    // The token scopes and followRename for the renames that start-up finished from their
    // notes (see recoverRename), then the list is read again.
    void finishRenamesAtStartUp(const std::vector<RenameNote>& renames);
    // The lease of `names` and of the machines whose linked-clone files a rename or deletion of
    // them rewrites: a linked clone's parent, a parent's clones. The relatives are looked up
    // again once held, so that a relative renamed meanwhile is not missed.
    MachineLease leaseWithLinkedRelatives(const std::vector<std::string>& names,
                                          std::string_view operation);

    // A full copy of a machine under a new name ("Clone successful!"). A machine that runs is
    // refused (notStoppedRefusal), and so is a source that another machine replaced since the
    // target was opened (targetRefusal).
    Outcome cloneVirtualMachine(const MachineTarget& source, const std::string& newName,
                                bool generateMacAddress);
    void cloneVirtualMachineAsync(const MachineTarget& source, const std::string& newName,
                                  bool generateMacAddress, std::function<void(Outcome)> completion);
    // A new machine from a snapshot of `vmName`.
    Outcome createFromSnapshot(const std::string& vmName, const Snapshot& snapshot,
                               const std::string& name, bool generateMacAddress);
    void createFromSnapshotAsync(const std::string& vmName, const Snapshot& snapshot,
                                 const std::string& name, bool generateMacAddress,
                                 std::function<void(Outcome)> completion);

    // --- Export and diagnostics, into the folder `destination`.
    // A machine that another machine replaced since the target was opened is refused
    // (targetRefusal).
    ArchiveResult exportItem(const MachineTarget& target, const std::filesystem::path& destination);
    void exportItemAsync(const MachineTarget& target, const std::filesystem::path& destination,
                         std::function<void(ArchiveResult)> completion);
    ArchiveResult collectDiagnostics(const std::string& name,
                                     const std::filesystem::path& destination);
    void collectDiagnosticsAsync(const std::string& name, const std::filesystem::path& destination,
                                 std::function<void(ArchiveResult)> completion);

    // --- Run-time manager.
    // Why this host cannot run the machine `name` described by `config` (a macOS guest); none
    // when it can.
    static std::optional<std::string> hostCannotRunRefusal(const std::string& name,
                                                           const VirtualMachineConfig& config);
    // Builds a new handle through the installed builder and registers it under the name
    // (main thread); none, and the entry removed, when nothing was built: the reason goes to
    // the machine's log.
    std::shared_ptr<MachineHandle> makeVirtualMachineManager(const std::string& name,
                                                             OperationSource source);
    // Drops the handle registered under the name, if any (main thread): the run-time manager's
    // work after a final stop.
    void removeVirtualMachine(const std::string& name);

    // --- Favourites, tags, groups and icons.
    void setFavorite(const std::string& name, bool favorite);
    void setTagColor(const std::string& name, const std::optional<std::string>& tagColor);
    void setGroup(const std::string& name, const std::optional<std::string>& group);
    std::vector<std::string> allGroups();
    void renameGroup(const std::string& oldName, const std::string& newName);
    std::string osIconName(const std::string& name);
    static std::string distroIconName(OperatingSystemDistro distro);
    std::optional<RasterImage> bundleIcon(const std::filesystem::path& bundle);
    // Stores the picture stretched to 256 x 256 pixels as the bundle's "icon.png". A machine's
    // bundle is marked busy ("changing icon") meanwhile: a busy machine refuses with its busy
    // message and keeps its icon. A window opened on the machine `expected` is refused, under
    // that lease, when the bundle is no longer that machine's (identityRefusal); a caller that
    // resolved the bundle just now, or one of a bundle that is no machine's, passes none.
    Outcome setBundleIcon(const std::filesystem::path& bundle, const RasterImage& image,
                          const std::optional<common::UUID>& expected);
    Outcome removeBundleIcon(const std::filesystem::path& bundle,
                             const std::optional<common::UUID>& expected);
    // The machine whose bundle `bundle` is (by its place in the bundles folder), if any.
    std::optional<std::string> bundleOwner(const std::filesystem::path& bundle) const;

    // --- Run state.
    MachineState machineState(const std::string& name) const;
    // `notStopped` while the machine's emulator is there (running, paused, starting, stopping,
    // saving its state, ...); none for a stopped machine or one whose emulator ended on its own.
    // Every operation that changes a machine's files only a stopped machine allows asks it once
    // it holds the machine's lease, whoever called it: a start takes the lease too, so none can
    // come between the answer and the change, and one under way holds the machine busy.
    std::optional<std::string> notStoppedRefusal(const std::string& name,
                                                 std::string_view notStopped) const;
    // Why an action opened on the machine `expected` must not act on the machine named `name`
    // now: another machine bears the name (replacedWhileOpenMessage), or its configuration does
    // not read, so that it cannot be told. Asked under the machine's lease.
    std::optional<std::string> identityRefusal(const std::string& name,
                                               const common::UUID& expected);
    // Why an operation on `target` must not act on the machine that bears its name now: for a
    // target opened on a machine, identityRefusal of the identifier it read; one opened while the
    // configuration did not read is refused once a configuration reads under the name (another
    // machine's, or one that cannot be told from another). None for a name resolved just now.
    // Asked under the machine's lease.
    std::optional<std::string> targetRefusal(const MachineTarget& target);
    // The target of a window, sheet, menu or job that opens on the machine named `name` now.
    MachineTarget openedTarget(const std::string& name);
    bool hasSuspendState(const std::string& name) const;
    bool hasRunningVirtualMachine() const;
    // The system stops the application: from now on no machine's emulator starts (a start that
    // waits for its snapshot or for the host's probe included); each is answered
    // kStartCancelledBySystemStop. Any thread.
    void cancelStartsForSystemStop() { systemStopping_ = true; }
    bool startsCancelledForSystemStop() const { return systemStopping_; }
    static constexpr const char* kStartCancelledBySystemStop =
        "The start was cancelled: Brennix is stopping with the system.";
    bool isLocked(const std::string& name);
    // Tells observers, updates the running-count badge (later, on the main queue) and the
    // widget data.
    void refreshRunningState();

    // --- Lists and pictures.
    std::vector<std::string> favoriteItems();
    std::vector<std::string> recentItems();
    // "<baseName>.png" of the bundle ("thumbnail" or "screenshot"), when previews are shown.
    std::optional<RasterImage> bundleImage(const std::string& name, const std::string& baseName);
    std::optional<RasterImage> thumbnail(const std::string& name);

    // --- Linked-clone and disk queries.
    // The machine's linked-clone record ("origin.json"): none when it has none (it is no linked
    // clone), else the record, or why it does not read (empty, undecodable, a folder, a named
    // pipe, a link: Brennix never puts one in a bundle). Whether a machine is a linked clone is
    // told by this read alone, so that a record that does not read is never taken for "no
    // clone".
    common::StoredRead<std::optional<LinkedCloneOrigin>> linkedCloneOrigin(
        const std::string& name) const;
    // The same of any bundle (a machine's, a snapshot's, a template's).
    static common::StoredRead<std::optional<LinkedCloneOrigin>> bundleLinkedCloneOrigin(
        const std::filesystem::path& bundle);
    // The ledger's records: none yet when it is missing (no clone was ever made), or why it
    // does not read. A guard reads guardedLinkedCloneRecords, which also asks the clones.
    common::StoredRead<std::vector<LinkedCloneRecord>> linkedCloneRecords(
        const std::string& name) const;
    // Who stands on the machine's disks, for a guard: every clone that any record names, the
    // ledger's records first, then the clones whose own "origin.json" names the machine, then
    // the holders of images in the bundles folder whose backing file lies in its bundle. A
    // clone that is away keeps its ledger record. A record that is there but does not read (a
    // ledger or an "origin.json" empty, undecodable, a record without a key, a folder, a named
    // pipe, a link; an image whose header does not read) is an error naming the file and why.
    // Clones the ledger does not name while their own records do are written into it.
    LinkedCloneLedgerRead guardedLinkedCloneRecords(const std::string& name);
    // The machine's "checkpoints/checkpoints.json", or why it did not read; none yet when it is
    // missing (a machine that never had a checkpoint).
    common::StoredRead<std::vector<Checkpoint>> checkpoints(const std::string& name) const;
    // The machine with the identifier: the one called `name` when it has it (a record keeps
    // the name it last knew), else the only machine that has it. None when no machine has it,
    // or when several do and none of them is called `name`: machines that share an identifier
    // (a bundle copied by hand) are reported in the log, once, and never guessed between.
    std::optional<std::string> nameForId(const common::UUID& id, const std::string& name = {});
    // Every listed machine with the identifier, in list order.
    std::vector<std::string> namesForId(const common::UUID& id);
    // Whether the machine may be copied whole into a snapshot or a template (no linked clone,
    // every disk and boot file inside its bundle), or why that cannot be told: its record of
    // origin or its configuration does not read. Take it with common::refusalUnless.
    common::StoredRead<bool> isSnapshotAllowed(const std::string& name);
    // Whether a disk image lies inside the bundle, or why the configuration does not tell.
    common::StoredRead<bool> hasDiskInsideBundle(const std::string& name);
    common::StoredRead<bool> supportsCheckpoints(const std::string& name);
    common::StoredRead<bool> supportsLinkedClones(const std::string& name);
    // The bundle folder that holds the disk's image, following linked-clone parents.
    std::filesystem::path resolveDiskImageURL(const common::UUID& diskId,
                                              const std::filesystem::path& bundle, int depth = 0);
    ForkCheckpoints earliestForkCheckpointIndex(const std::string& name);
    // None without linked-clone records; else the highest position in the checkpoint list of a
    // clone's fork checkpoint, or the newest checkpoint's position (0 for an empty list) when a
    // clone's fork checkpoint is not in the list. Checkpoints at or before it cannot be
    // restored without discarding a layer a clone rests on.
    ForkCheckpoints latestForkCheckpointIndex(const std::string& name);
    DiskRemovalCheckResult diskRemovalCheck(const std::string& name, const common::UUID& diskId);

    // --- Search-index entries.
    SearchableItem makeSearchableItem(const VirtualMachineConfig& config);
    void updateSpotlightItem(const VirtualMachineConfig& config);
    void removeSpotlightItem(const std::string& name);
    void reindexSpotlight();
    void reindexSpotlightAsync(std::function<void()> completion = {});
    void clearSpotlightIndex();
    void clearSpotlightIndexAsync(std::function<void()> completion = {});

    // --- Network changes.
    bool isNetworkInUse(const std::string& network);
    void applyNetworkChanges(const VirtualMachineConfig& config, bool delayed);
    // Moves every adapter on `network` to `renamedTo` (when given) and, with `clearForwarding`,
    // strips its port-forwarding rules. Every machine's configuration is read before any is
    // written: one that does not read refuses the whole change, naming its file; a write that
    // fails puts back the configurations written before it. Nothing is written when no adapter
    // changes.
    Outcome moveNetworkAdapters(const std::string& network,
                                const std::optional<std::string>& renamedTo, bool clearForwarding);

    // The diagnostics archive's "diagnostics.txt" for the machine at the given time.
    std::string diagnosticsSummary(const std::string& name,
                                   std::chrono::system_clock::time_point generated);

private:
    // Why an icon change asked by a window opened on the machine `expected` must not touch
    // `bundle`, whose machine is `owner` now (none: no machine's); asked under the lease.
    std::optional<std::string> iconChangeRefusal(const std::filesystem::path& bundle,
                                                 const std::optional<std::string>& owner,
                                                 const std::optional<common::UUID>& expected);
    // The parts of guardedLinkedCloneRecords: add to `records` the clones that the clones' own
    // records, or the images' backing files, say stand on `name`; answer why they cannot be
    // told when a record does not read.
    std::optional<std::string> addClonesByOrigin(const std::string& name,
                                                 std::vector<LinkedCloneRecord>& records);
    std::optional<std::string> addClonesByBackingFile(const std::string& name,
                                                      const std::filesystem::path& bundle,
                                                      std::vector<LinkedCloneRecord>& records);
    // Runs `body` on the worker pool and hands its answer to `completion` on the main queue.
    template <class Result>
    void runInBackground(std::function<Result()> body, std::function<void(Result)> completion) {
        boost::asio::post(pool_, [body = std::move(body), completion = std::move(completion)] {
            Result result = body();
            if (completion) {
                MainQueue::shared().post(
                    [completion, result = std::move(result)] { completion(result); });
            }
        });
    }
    // The same with the machines of `lease` busy until `completion` has returned; `body` works
    // under the lease. A refused lease answers its refusal through `completion` (posted), and
    // `body` does not run.
    template <class Result>
    void runInBackground(MachineLease lease, std::function<Result()> body,
                         std::function<void(Result)> completion) {
        if (!lease) {
            Result refused{};
            refused.message = lease.refusal();
            if (completion)
                MainQueue::shared().post([completion, refused] { completion(refused); });
            return;
        }
        boost::asio::post(
            pool_, [lease, body = std::move(body), completion = std::move(completion)]() mutable {
                std::optional<Result> answer;
                {
                    const MachineLocks::Scope scope(lease);
                    answer.emplace(body());
                }
                if (!completion) return;
                MainQueue::shared().post(
                    [lease = std::move(lease), completion, result = std::move(*answer)] {
                        const MachineLocks::Scope scope(lease);
                        completion(result);
                    });
            });
    }

    // Posts work for this library on the main queue; it is dropped when the library is gone.
    void postToMain(std::function<void()> work);

    std::chrono::system_clock::time_point now() const;
    UserDefaultManager& settings() const;
    std::shared_ptr<HostNetworkAccess> hostNetworks() const;
    std::filesystem::path variableStoreTemplate() const;

    // Assignments of the published state; main thread only.
    void assignItems(std::vector<std::string> items);
    void assignVirtualMachine(const std::string& name, std::shared_ptr<MachineHandle> handle);
    // Cache maintenance.
    void dropIcon(const std::string& name);
    void dropLock(const std::string& name);
    void dropBundleIcon(const std::filesystem::path& bundle);
    // Everything cached under a name that no longer names a machine (deleted, or renamed to
    // another name): its configuration, the state of its file and a failed load of it, icon,
    // lock, bundle icon and pending start source. The caches hold only names in use.
    void forgetName(const std::string& name);

    // The bundle of a name that may become a path, or a failure with the message to give.
    std::optional<std::filesystem::path> checkedBundle(const std::string& name,
                                                       std::string& failure) const;
    // checkedBundle for a name given to a new machine, which holds no comma (newNameRefusal).
    std::optional<std::filesystem::path> checkedNewBundle(const std::string& name,
                                                          std::string& failure) const;

    // Creation chain.
    Outcome createPlatformFiles(const VirtualMachineConfig& config,
                                const std::filesystem::path& bundle);
    Outcome createBundleDisks(const VirtualMachineConfig& config,
                              const std::filesystem::path& bundle);
    void finishBundleCreation(const VirtualMachineConfig& config,
                              const std::filesystem::path& bundle, MachineLease lease,
                              std::function<void(bool)> completion);
    // Copies the boot files of a Linux configuration into the bundle and points the entries
    // at the copies; a failure stops the caller. At creation a boot file's bookmark may also
    // come from the settings and nothing in the bundle is replaced; otherwise only entries
    // with a bookmark are imported, replacing an older copy.
    // Why `file` must not be overwritten: it changed since it was last read or written here
    // and no longer reads.
    std::optional<std::string> configOverwriteRefusal(const std::filesystem::path& file,
                                                      const std::string& vmName);
    // writeConfig without that check.
    bool writeConfigUnchecked(const std::filesystem::path& bundle,
                              const VirtualMachineConfig& config);
    // The same, answering why it did not write (logged, not shown).
    Outcome writeConfigFile(const std::filesystem::path& bundle,
                            const VirtualMachineConfig& config);
    void recordConfigStamp(const std::filesystem::path& file);
    // The configuration of `name` when it is cached as its file `file` is now (`stamp`), or
    // cached while the file is absent. Under mutex_.
    std::optional<VirtualMachineConfig> currentConfigLocked(
        const std::string& name, const std::string& file,
        const std::optional<ConfigFileStamp>& stamp) const;
    // Whether configRead answers `name` without reading its file. Main thread.
    bool configIsRead(const std::string& name);
    // Reads the configuration of `name` on the reading threads unless a read of it is under
    // way; `then`, when set, runs on the main queue once the read is in. Main thread.
    void readConfigInBackground(const std::string& name, std::function<void()> then);
    std::optional<VirtualMachineConfig> loadConfigAs(const std::string& name, bool quiet,
                                                     bool waitForRead);
    // The reading part of configRead, one thread at a time for each machine.
    std::optional<VirtualMachineConfig> readConfig(const std::string& name,
                                                   const std::filesystem::path& bundle, bool quiet);
    // Answers (and logs) what stopped the import; the caller shows it.
    Outcome importBootFiles(VirtualMachineConfig& config, const std::filesystem::path& bundle,
                            bool atCreation);

    // Moves the bundle and the snapshot folder from `name` to `newName`; a failed snapshot
    // move puts the bundle back. The failure carries the error's description.
    Outcome moveMachineFolders(const std::string& name, const std::string& newName);
    // moveMachineFolders after the access tokens that name `name` were given `newName`: tokens
    // that cannot be changed refuse the move; a failed move gives back the name it took from them.
    Outcome moveMachineWithTokens(const std::string& name, const std::string& newName);
    // Rewrites the machine name in the log records on the worker pool.
    void renameLogsInBackground(const std::string& name, const std::string& newName);
    // After a rename (main thread): a run-time handle kept under either name for a machine that
    // does not run was built from the files as they were (bundle, disk layers), so it is
    // forgotten, with the pending start source; the next start builds a new one.
    void forgetIdleHandles(const std::string& name, const std::string& newName);
    // The same for one name; a delete forgets the handle of the machine it deletes.
    void forgetIdleHandle(const std::string& name);

    // Clone and create-from-snapshot: copies the bundle `from` as the new machine `name`,
    // built whole beside its bundle `destination` (buildFolderWhole), which takes its name only
    // once the copy has its own identity (new identifier and name, new MAC addresses on
    // request) and fresh statistics; with `withoutLedger`, its "linked-clones.json" goes. The
    // failure carries the error's text, or kCopiedConfigNotUpdated when the copied
    // configuration could not be updated.
    Outcome copyAsNewMachine(const std::filesystem::path& from,
                             const std::filesystem::path& destination, const std::string& name,
                             bool generateMacAddress, bool withoutLedger);
    // lastStartedAt of the machine's "stats.json"; none when none was recorded, or the file is
    // missing or does not read.
    std::optional<std::chrono::system_clock::time_point> lastStartedAt(const std::string& name);

    Services services_;
    LibraryHooks hooks_;
    // Expires with the library, so that work posted for it is dropped afterwards.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::atomic<bool> systemStopping_{false};

    mutable std::mutex mutex_;  // guards everything below up to loadMutexes_
    std::vector<std::string> items_;
    std::map<std::string, std::shared_ptr<MachineHandle>> virtualMachines_;
    std::optional<std::filesystem::path> appURL_;
    // Why the library could not be listed, while it cannot.
    std::optional<common::ReadFailure> listingFailure_;
    std::map<std::string, VirtualMachineConfig> configs_;
    std::map<std::string, std::string> icons_;
    std::map<std::string, RasterImage> bundleIconCache_;
    std::map<std::string, bool> locks_;
    std::map<std::string, OperationSource> pendingStartSource_;
    std::map<std::string, std::vector<StartWaiter>> windowStartWaiters_;
    // Identifiers already reported as shared by several machines.
    std::vector<common::UUID> reportedSharedIds_;
    // `names`, then the linked relatives of each (see leaseWithLinkedRelatives).
    std::vector<std::string> withLinkedRelatives(std::vector<std::string> names);
    // Logs under "Brennix" that the machines share the identifier, once per identifier.
    void reportSharedIdentifier(const common::UUID& id, const std::vector<std::string>& names);
    MachineBuilder builder_;
    std::shared_ptr<HostNetworkAccess> hostNetworks_;

    // The state of a configuration file as last read or written, by file path.
    std::map<std::string, ConfigFileStamp> configStamps_;
    struct ConfigLoadFailure {
        ConfigFileStamp stamp;
        std::string message;
        bool reported = false;
    };
    // The last failed load of each machine, until its file changes.
    std::map<std::string, ConfigLoadFailure> configFailures_;

    // The machines whose configuration is read on the reading threads, with the work waiting
    // for each read.
    std::map<std::string, std::vector<std::function<void()>>> configReads_;
    // A load on the main thread answered without waiting for a read: itemsChanged is due once
    // the reads are in.
    bool configReadPassed_ = false;
    // Work waiting for the reads under way to end (whenConfigReadsEnd).
    std::vector<std::function<void()>> afterConfigReads_;
    // Serialises the reading of each machine's configuration, so that an identifier is written
    // back once.
    std::map<std::string, std::shared_ptr<std::mutex>> loadMutexes_;

    // Last, so that their work finishes before the members it uses go away.
    boost::asio::thread_pool pool_{2};
    // Reads configurations off the main thread.
    boost::asio::thread_pool readPool_{4};
};

}  // namespace brennix
