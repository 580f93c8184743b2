/*
 * Takes a machine bundle opened from outside and either starts it, when it already lies in the
 * bundles folder, or copies it there on request. `receive` stores the path and sorts out the
 * cases, `startImport` checks the destination and hands the copy to a worker thread, and the
 * worker posts `finishImport` back to the main queue, where state, reports and hooks are handled.
 * Delayed work that needs the model holds a weak pointer to `alive_` and touches the model only
 * while that still locks.
 */
#include "ui/importer/model/ImportModel.h"

#include <exception>
#include <stdexcept>
#include <system_error>

#include "core/Alerts.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/OperationSource.h"
#include "core/PathNames.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "platform/fs/FolderMoves.h"
#include "platform/fs/TreeCopy.h"

namespace brennix {

namespace {

// The path without "." and ".." steps and without a trailing separator, so that its last
// component is the bundle's name.
std::filesystem::path tidy(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path result =
        path.is_absolute() ? path : std::filesystem::absolute(path, error);
    result = result.lexically_normal();
    // A trailing separator leaves an empty last component: "/a/b/../c/" normalises to "/a/c/",
    // whose parent path is "/a/c". The root has no relative part and stays as it is. This works on
    // the text alone, so symbolic links are not resolved.
    if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

}  // namespace

ImportModel::ImportModel(BrennixManager& library, Hooks hooks)
    : library_(library), hooks_(std::move(hooks)) {}

ImportModel::~ImportModel() {
    // Destroying a std::thread that is still joinable would terminate the program.
    if (copier_.joinable()) copier_.join();
}

bool ImportModel::canImport() const {
    return !isImported_ && !isImporting_ && library_.appURL().has_value();
}

void ImportModel::notifyChanged() {
    if (hooks_.changed) hooks_.changed();
}

void ImportModel::openMainWindowIfNeeded() {
    if (DockMenu::shared().mainView() == nullptr && hooks_.openMainWindow) hooks_.openMainWindow();
}

void ImportModel::later(std::function<void(ImportModel&)> work) {
    MainQueue::shared().postAfter(
        kCloseDelay, [alive = std::weak_ptr<bool>(alive_), this, work = std::move(work)] {
            if (alive.lock()) work(*this);
        });
}

void ImportModel::receive(const std::filesystem::path& url) {
    const std::filesystem::path bundle = tidy(url);
    path_ = bundle.string();
    url_ = bundle;
    notifyChanged();

    const auto folder = library_.appURL();
    if (!folder) {
        reportMessage(BrennixManager::noBundlesFolderMessage(), true);
        return;
    }
    // Both sides are tidied, so a trailing separator on either one does not hide the match.
    if (bundle == tidy(*folder)) {
        openMainWindowIfNeeded();
        later([](ImportModel& model) {
            if (model.hooks_.dismiss) model.hooks_.dismiss();
        });
        return;
    }
    if (isInsideFolder(*folder, bundle)) {
        // Already in the library: start it instead.
        openMainWindowIfNeeded();
        const std::string name = bundle.stem().string();
        // Not done through `later`: the machine has to start even if the import window was closed
        // during the delay. Only the dismiss hook needs the model, so only it is guarded by
        // `alive`.
        MainQueue::shared().postAfter(kCloseDelay,
                                      [alive = std::weak_ptr<bool>(alive_), this, name] {
                                          if (auto* view = DockMenu::shared().mainView()) {
                                              view->startVM(name, true, OperationSource::ui);
                                          }
                                          if (alive.lock() && hooks_.dismiss) hooks_.dismiss();
                                      });
    }
}

void ImportModel::startImport() {
    if (!url_ || isImporting_ || isImported_) return;
    const auto folder = library_.appURL();
    if (!folder) {
        reportMessage(BrennixManager::noBundlesFolderMessage(), true);
        return;
    }
    const std::filesystem::path source = *url_;
    const std::string fileName = source.filename().string();
    const std::filesystem::path destination = *folder / fileName;

    std::error_code error;
    // symlink_status does not follow links, so a dangling link with this name also counts as
    // taken.
    if (std::filesystem::exists(std::filesystem::symlink_status(destination, error))) {
        reportMessage("Virtual Machine with the name " + fileName + " already exists", true);
        openMainWindowIfNeeded();
        return;
    }
    // A folder that holds the bundles folder would be copied into itself.
    if (isInsideFolder(source, *folder)) {
        finishImport(source, "The bundles folder lies inside " + source.string());
        return;
    }

    // Set before the worker starts, so that a second "Import" returns at the top. Assigning to
    // `copier_` while it still held a joinable thread would terminate the program.
    isImporting_ = true;
    notifyChanged();
    LogManager::shared().log(fileName, LogType::info,
                             "Importing Virtual Machine from " + source.string());
    copier_ = std::thread([alive = std::weak_ptr<bool>(alive_), this, source, destination] {
        std::optional<std::string> failure;
        try {
            // Under a hidden temporary name until it is whole; removed when it fails; copied
            // and judged whole, as every copy is, by the list of files it came with, before it
            // takes its name and becomes a machine.
            buildFolderWhole(destination, [&source](const std::filesystem::path& staging) {
                copyTree(source, staging);
                if (auto notWhole = copyNotWholeReason(staging)) {
                    throw std::runtime_error(source.filename().string() + " is not whole: " +
                                             *notWhole);
                }
            });
        } catch (const std::exception& copyError) {
            failure = copyError.what();
        }
        // The worker changes no member of the model; the outcome travels by value to the main
        // queue, where an empty `failure` means success.
        MainQueue::shared().post([alive, this, source, failure] {
            if (alive.lock()) finishImport(source, failure);
        });
    });
}

void ImportModel::finishImport(const std::filesystem::path& source,
                               const std::optional<std::string>& error) {
    // The worker posts this call as its last step, so the join is short. When `startImport` calls
    // directly there is no thread to join.
    if (copier_.joinable()) copier_.join();
    const std::string fileName = source.filename().string();
    if (!error) {
        LogManager::shared().log(fileName, LogType::info,
                                 "Imported Virtual Machine from " + source.string());
        library_.loadItems();
        reportMessage("Virtual Machine imported successfully", false);
    } else {
        reportMessage("Failed to import Virtual Machine: " + *error, true, fileName);
    }
    isImporting_ = false;
    isImported_ = true;
    notifyChanged();
    openMainWindowIfNeeded();
    // Comes last because the hook closes the window that owns this model.
    if (hooks_.dismiss) hooks_.dismiss();
}

void ImportModel::showHelp() {
    openMainWindowIfNeeded();
    // The main view is looked up only when the delay is over, which gives a window opened just now
    // time to register. Nothing here uses the model, so no `alive` check is needed.
    MainQueue::shared().postAfter(kCloseDelay, [] {
        if (auto* view = DockMenu::shared().mainView()) view->openHelp(kHelpTopic);
    });
}

}  // namespace brennix
