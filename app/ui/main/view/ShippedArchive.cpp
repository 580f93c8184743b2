#include "ui/main/view/ShippedArchive.h"

#include <system_error>

#include "common/UUID.h"
#include "platform/fs/TreeCopy.h"
#include "ui/components/model/Services.h"

namespace brennix {

namespace {

// Whether anything, a dangling symbolic link included, has the path.
bool pathTaken(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() !=
           std::filesystem::file_type::not_found;
}

}  // namespace

void copyFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::path temporary;
    do {
        temporary = to.parent_path() /
                    ("." + to.filename().string() + "." + common::UUID::random().toString() + ".part");
    } while (pathTaken(temporary));
    copyFile(from, temporary, CopyOptions{.allowReflink = false});
    std::error_code error;
    std::filesystem::rename(temporary, to, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw std::filesystem::filesystem_error("Cannot replace the file", to, error);
    }
}

void saveShippedArchive(Services& services, const std::optional<std::filesystem::path>& resource,
                        const std::string& fileName) {
    if (!resource) {
        services.report(fileName + " not found.", true);
        return;
    }
    PanelOptions options;
    options.title = "Export " + fileName;
    options.message = "Choose a destination folder to save " + fileName;
    options.prompt = "Save";
    options.canCreateFolders = true;
    const auto folder = services.chooseFolder(options);
    if (!folder) return;
    const auto target = *folder / resource->filename();
    if (pathTaken(target) &&
        !services.confirm("\"" + target.filename().string() +
                              "\" already exists in the chosen folder.",
                          "Do you want to replace it?")) {
        return;
    }
    try {
        copyFileReplacing(*resource, target);
    } catch (const std::filesystem::filesystem_error& error) {
        services.report("Failed to save " + fileName + ": " + error.code().message(), true);
        return;
    } catch (const std::exception& error) {
        services.report("Failed to save " + fileName + ": " + error.what(), true);
        return;
    }
    services.fileSuccess(target, fileName + " saved successfully!", false);
}

}  // namespace brennix
