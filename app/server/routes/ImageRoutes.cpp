/*
 * Answers the image library's requests by tying together three things: the catalogs with their
 * custom entries, the downloads under way and the files in the images folder. Except for the
 * status answer, which comes from the download manager alone, a handler first finds the bundles
 * folder, then checks its parameters, and changes something last, so a refused request leaves
 * catalog, downloads and disk as they were. The catalog and the folder are linked by file name
 * alone, and that name is checked before a file is deleted or an uploaded one is put in place.
 * Failures come back as the text of an error reply. The download manager is handed in by reference
 * and shared by the handlers that start, cancel or report downloads.
 */
#include "server/routes/ImageRoutes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "catalog/CustomCatalogStore.h"
#include "catalog/DownloadManager.h"
#include "catalog/ImageCatalog.h"
#include "catalog/ImageFiles.h"
#include "catalog/ImageURL.h"
#include "common/HostWords.h"
#include "common/UTF8.h"
#include "core/TextUtilities.h"
#include "server/http/ServerContext.h"
#include "server/routes/CatalogImageMatch.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"

namespace brennix {

using namespace machineroutes;

namespace {

constexpr std::string_view kMissingQuery = "Missing 'q' parameter (alias or name)";
constexpr std::string_view kMissingName = "Missing 'name' parameter";
// Serves for an absent type and for an unknown one alike. It names 'linux' alone because "macos"
// is recognised but then refused with its own message by typeRefusal.
constexpr std::string_view kInvalidType = "Missing or invalid 'type' parameter (use 'linux')";

// The bundles folder, reached while a main window exists.
std::optional<std::filesystem::path> bundlesFolderOf(const RouteRequest& request) {
    // The folder is asked for after the window check, so without a main window the handlers answer
    // with the no-folder message.
    if (!request.context->hasMainWindow()) return std::nullopt;
    return request.context->bundlesFolder();
}

// A query item that is present and not empty.
std::optional<std::string> given(const RouteRequest& request, std::string_view name) {
    auto value = request.text(name);
    // "q=" and a request without "q" end the same way, so callers test one condition. White space
    // still counts as a value here; the upload handler trims its fields itself for that reason.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::string notFoundMessage(const std::string& query) {
    return "No image found matching '" + query +
           "'. Run 'zelk images browse' to see available images.";
}

std::string invalidFileName(const std::string& file) { return "Invalid file name '" + file + "'"; }

// "Linux" or "macOS" for a "type" of "linux" or "macos" in any letter case.
std::optional<std::string> osTypeOf(const std::optional<std::string>& type) {
    if (!type) return std::nullopt;
    // "MacOS" becomes "macos" and gives "macOS", the spelling the catalog code compares against;
    // an empty text matches neither and gives nothing.
    const std::string lower = lowercasedText(*type);
    if (lower == "linux") return "Linux";
    if (lower == "macos") return "macOS";
    return std::nullopt;
}

// Why an image of `osType` is not taken, or nothing: a restore image installs a macOS guest,
// which this computer cannot run.
std::optional<std::string> typeRefusal(const std::optional<std::string>& osType) {
    // Callers dereference the type once this function has returned nothing, so an absent type must
    // be refused here. Of the two known types "Linux" is the one that passes.
    if (!osType) return std::string(kInvalidType);
    if (*osType == "macOS") return std::string(common::kMacGuestsUnsupported);
    return std::nullopt;
}

// The names of the items in the images folder, hidden ones included; empty when it cannot be
// listed.
std::set<std::string> folderNames(const std::filesystem::path& images) {
    std::set<std::string> names;
    std::error_code error;
    // The error_code forms keep a missing or unreadable folder from throwing. A failure part way
    // through ends the loop, and the names read so far are returned.
    for (std::filesystem::directory_iterator it(images, error), end; !error && it != end;
         it.increment(error)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

// The text after the last dot of a file name, lower-cased; empty without one.
std::string extensionOf(const std::string& file) {
    const auto dot = file.rfind('.');
    // "Disk.ISO" gives "iso" and "a.tar.gz" gives "gz"; a name ending in a dot gives an empty
    // text, the same as a name without one.
    return dot == std::string::npos ? std::string() : lowercasedText(file.substr(dot + 1));
}

// lstat does not follow links, so a symbolic link counts as present even when its target is gone.
// A path that cannot be examined counts as absent.
bool somethingAt(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Shared by adding and uploading, so both answers have the same fields. The alias is worked out
// from the entry by the store.
nlohmann::json entryAnswer(std::string message, const CustomCatalogEntry& entry) {
    return {{"result", "success"},
            {"message", std::move(message)},
            {"id", entry.id.toString()},
            {"alias", CustomCatalogStore::alias(entry)},
            {"file", entry.fileName}};
}

// Writes `bytes` to a new hidden staging file of the images folder, left open; the file, or the
// reason it failed (the partial file is removed then).
std::variant<StagingFile, std::string> stageUpload(const std::filesystem::path& images,
                                                   const std::string& bytes) {
    int error = 0;
    auto staging = createStagingFile(images, ".upload-", ".part", error);
    if (!staging) return std::string(std::strerror(error));
    std::size_t written = 0;
    // write may take fewer bytes than offered: with 100 bytes and a first call that takes 60, the
    // next call starts at offset 60 and offers 40. Empty input skips the loop and leaves an empty
    // file; the upload handler refuses a zero byte count beforehand.
    while (written < bytes.size()) {
        const ssize_t n =
            ::write(staging->descriptor, bytes.data() + written, bytes.size() - written);
        // An interrupted call wrote nothing, so the same range is offered again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The reason is taken before close and unlink, which may overwrite errno. A return of
            // 0 sets no errno, so EIO stands in for it and the loop cannot spin without progress.
            const std::string reason = std::strerror(n < 0 ? errno : EIO);
            ::close(staging->descriptor);
            ::unlink(staging->path.c_str());
            return reason;
        }
        written += static_cast<std::size_t>(n);
    }
    // From here the caller owns both the open descriptor and the path, and has to close the one
    // and move or unlink the other.
    return *staging;
}

}  // namespace

std::string handleImagesBrowse(const RouteRequest& request) {
    const auto folder = bundlesFolderOf(request);
    if (!folder) return errorReply(BrennixManager::noBundlesFolderMessage());
    const std::filesystem::path images = DownloadManager::imagesFolderURL(*folder);
    // The folder is listed once and the names serve both catalogs, so the two lists in an answer
    // agree on what is on disk.
    const std::set<std::string> downloaded = folderNames(images);
    const auto objects = [&](const std::vector<ImageCatalogEntry>& entries) {
        auto list = nlohmann::json::array();
        for (const auto& entry : entries) {
            nlohmann::json object{{"alias", entry.alias},
                                  {"shortName", entry.shortName},
                                  {"name", entry.name},
                                  {"file", entry.fileName},
                                  {"downloaded", downloaded.contains(entry.fileName)},
                                  {"custom", entry.isCustom},
                                  {"localFile", entry.isLocalFile}};
            // "fileSize" is left out when no size is found, so a reader of the answer must treat
            // it as optional.
            if (const auto size = imageFileSizeIfDownloaded(entry.fileName, downloaded, images)) {
                object["fileSize"] = *size;
            }
            list.push_back(std::move(object));
        }
        return list;
    };
    return jsonText(nlohmann::json{{"result", "success"},
                                   {"macos", objects(MacOSIPSWEntry::catalog(*folder))},
                                   {"linux", objects(LinuxISOEntry::catalog(*folder))}});
}

std::string handleImagesGet(const RouteRequest& request, DownloadManager& downloads) {
    const auto folder = bundlesFolderOf(request);
    if (!folder) return errorReply(BrennixManager::noBundlesFolderMessage());
    const auto query = given(request, "q");
    if (!query) return errorReply(kMissingQuery);
    const auto match = findCatalogImage(*query, *folder);
    if (!match) return errorReply(notFoundMessage(*query));
    DownloadStartResult started;
    // The name comes from a catalog entry, which may be a custom one, so it is checked before a
    // download could write under it. A bad name takes the same path as a refused start: the answer
    // has "error" as its result and still names the file.
    if (!isValidImageFileName(match->fileName)) {
        started = {false, invalidFileName(match->fileName)};
    } else if (match->os == "macOS") {
        started = downloads.startMacOSDownload(match->alias, *folder);
    } else {
        started = downloads.startLinuxDownload(match->alias, *folder);
    }
    return jsonText(nlohmann::json{{"result", started.success ? "success" : "error"},
                                   {"message", started.message},
                                   {"file", match->fileName}});
}

// Needs no bundles folder, so it answers even without a main window.
std::string handleImagesStatus(const RouteRequest&, DownloadManager& downloads) {
    auto statuses = downloadEntriesToStatusDicts(downloads.entries());
    downloadStatusArraySortByFile(statuses);
    return jsonText(nlohmann::json{{"result", "success"}, {"downloads", std::move(statuses)}});
}

std::string handleImagesCancel(const RouteRequest& request, DownloadManager& downloads) {
    const auto folder = bundlesFolderOf(request);
    if (!folder) return errorReply(BrennixManager::noBundlesFolderMessage());
    const auto query = given(request, "q");
    if (!query) return errorReply(kMissingQuery);
    const auto match = findCatalogImage(*query, *folder);
    // Without a catalog match the query itself is taken as the file name, so a download can be
    // cancelled by file name when no catalog entry matches it.
    const DownloadStartResult cancelled =
        downloads.cancelDownload(match ? match->fileName : *query);
    return cancelled.success ? successReply(cancelled.message) : errorReply(cancelled.message);
}

std::string handleImagesDelete(const RouteRequest& request, DownloadManager& downloads) {
    const auto folder = bundlesFolderOf(request);
    if (!folder) return errorReply(BrennixManager::noBundlesFolderMessage());
    const auto query = given(request, "q");
    if (!query) return errorReply(kMissingQuery);
    const auto match = findCatalogImage(*query, *folder);
    if (!match) return errorReply(notFoundMessage(*query));
    const std::string& file = match->fileName;
    const std::string extension = extensionOf(file);
    // Looked at in lower case, so "X.ISO" passes. This keeps a catalog entry that names some other
    // kind of file from being used to delete it.
    if (extension != "iso" && extension != "ipsw") {
        return errorReply("Only .iso and .ipsw files can be deleted");
    }
    // Checked before the name is joined to the images folder, since the joined path is what gets
    // examined and removed.
    if (!isValidImageFileName(file)) return errorReply(invalidFileName(file));
    const std::filesystem::path images = DownloadManager::imagesFolderURL(*folder);
    if (!somethingAt(images / file)) return errorReply("'" + file + "' is not downloaded");
    // Stopped before the file goes, so that a download of the same name does not put it back. The
    // result is ignored because having no download to cancel is the usual case.
    downloads.cancelDownload(file);
    const Outcome removed = removeImageFile(file, images);
    if (!removed.success) return errorReply("Failed to delete '" + file + "': " + removed.message);
    return successReply("Deleted '" + file + "'");
}

std::string handleImagesAdd(const RouteRequest& request) {
    const auto folder = bundlesFolderOf(request);
    if (!folder) return errorReply(BrennixManager::noBundlesFolderMessage());
    const auto name = given(request, "name");
    if (!name) return errorReply(kMissingName);
    const auto url = given(request, "url");
    if (!url || !isDownloadableURL(*url)) return errorReply("Missing or invalid 'url' parameter");
    const auto osType = osTypeOf(request.text("type"));
    // Past this line the type holds a value, which the dereferences below rely on.
    if (const auto refusal = typeRefusal(osType)) return errorReply(*refusal);
    std::string file;
    if (const auto chosen = given(request, "file")) {
        if (!isValidImageFileName(*chosen)) return errorReply(invalidFileName(*chosen));
        file = *chosen;
    } else {
        // Without a chosen name one is derived from the address, the entry's name and the type, so
        // "file" may be left out of the request.
        file = CustomCatalogStore::deriveFileName(*url, *name, *osType);
    }
    // The closing false goes with an entry that has an address to download from; an uploaded image
    // is stored with an empty address and true instead.
    const CustomCatalogEntry entry{common::UUID::random(), *name, *url, *osType, file, false};
    const Outcome added = CustomCatalogStore::shared().addEntry(entry, *folder);
    if (!added.success) return errorReply(added.message);
    return jsonText(entryAnswer("Custom entry '" + *name + "' added", entry));
}

std::string handleImagesRemove(const RouteRequest& request, DownloadManager& downloads) {
    const auto folder = bundlesFolderOf(request);
    if (!folder) return errorReply(BrennixManager::noBundlesFolderMessage());
    const auto query = given(request, "q");
    if (!query) return errorReply(kMissingQuery);
    // Exactly "1" asks for the file to go; an absent value, "true" or "yes" keeps it.
    const bool deleteFile = request.text("deleteFile") == "1";
    const CustomCatalogRemoval removal = CustomCatalogStore::shared().removeEntry(*query, *folder);
    // The store tells two failures apart: an error of its own, passed on as it is, and no matching
    // entry, which leaves `removed` empty and is answered below.
    if (removal.error) return errorReply(*removal.error);
    if (!removal.removed) {
        return errorReply("No custom catalog entry found matching '" + *query +
                          "'. Run 'zelk images browse' to see custom entries.");
    }
    // The message grows with each step done, for example "Custom entry 'A' removed from catalog
    // and the download of 'a.iso' cancelled and 'a.iso' deleted from disk".
    std::string message = "Custom entry '" + removal.removed->name + "' removed from catalog";
    const std::string& file = removal.removed->fileName;
    // The entry is already gone here. A file name that does not pass the check leaves the disk
    // alone, and the request still succeeds.
    if (deleteFile && isValidImageFileName(file)) {
        // A file still downloading would land after its entry is gone, where nothing names it.
        if (downloads.cancelDownload(file).success) {
            message += " and the download of '" + file + "' cancelled";
        }
        const std::filesystem::path images = DownloadManager::imagesFolderURL(*folder);
        // A file that was never downloaded is no failure; the message then just says nothing about
        // deleting.
        if (somethingAt(images / file)) {
            const Outcome removed = removeImageFile(file, images);
            if (!removed.success) {
                // The text begins with what has been done, so the caller learns that the entry is
                // gone although the file stayed.
                return errorReply(message + ", but '" + file +
                                  "' could not be deleted: " + removed.message);
            }
            message += " and '" + file + "' deleted from disk";
        }
    }
    return successReply(message);
}

std::string handleImagesUpload(const RouteRequest& request) {
    // A body staged by intake belongs to this route: it goes unless it becomes the image.
    std::optional<std::filesystem::path> staged =
        request.upload ? request.upload->stagingPath : std::nullopt;
    // Holds a reference to `staged`, not a copy, so resetting `staged` later switches the removal
    // off. It is set up ahead of the first check so that every early return below removes the
    // staged body.
    struct StagingCleanup {
        std::optional<std::filesystem::path>& path;
        ~StagingCleanup() {
            if (path) ::unlink(path->c_str());
        }
    } cleanup{staged};

    const auto folder = bundlesFolderOf(request);
    if (!folder) return errorReply(BrennixManager::noBundlesFolderMessage());
    // Trimmed before the test, so a name of nothing but spaces counts as missing.
    const std::string name = common::trimmedWhiteSpace(request.text("name").value_or(""));
    if (name.empty()) return errorReply(kMissingName);
    // The body arrives in one of two ways: already written to disk by intake, which then supplies
    // the count, or held in memory as the request's body.
    const std::uint64_t byteCount =
        request.upload ? request.upload->byteCount : request.body.size();
    if (byteCount == 0) return errorReply("No file data received");
    const auto osType = osTypeOf(request.text("type"));
    if (const auto refusal = typeRefusal(osType)) return errorReply(*refusal);
    std::string file = common::trimmedWhiteSpace(request.text("file").value_or(""));
    if (!file.empty()) {
        if (!isValidImageFileName(file)) return errorReply(invalidFileName(file));
    } else {
        // There is no address to derive from, so the name and the type alone decide the file name.
        file = CustomCatalogStore::deriveFileName("", name, *osType);
    }
    if (request.upload && request.upload->writeError) {
        return errorReply("Failed to save file: " + *request.upload->writeError);
    }
    auto& store = CustomCatalogStore::shared();
    // Asked before any file is moved: if the catalog cannot take a change, an older image of the
    // same name must not be replaced by one that would get no entry.
    if (const auto refusal = store.changeRefusal(*folder)) return errorReply(*refusal);

    const std::filesystem::path images = DownloadManager::makeImagesFolder(*folder);
    if (request.upload) {
        // Intake counted bytes but left no path, so there is nothing to move into place.
        if (!staged) return errorReply("Failed to save file: the upload was not stored");
        // Flushed by intake; replaces an older image only now that the new one is complete.
        if (::chmod(staged->c_str(), 0644) != 0 ||
            ::rename(staged->c_str(), (images / file).c_str()) != 0) {
            return errorReply(std::string("Failed to save file: ") + std::strerror(errno));
        }
        // The staging path no longer names anything after the rename, so the cleanup is switched
        // off.
        staged.reset();
    } else {
        // A body held in memory goes through a staging file as well, so a failed write leaves an
        // older image of that name untouched.
        const auto written = stageUpload(images, request.body);
        if (const auto* reason = std::get_if<std::string>(&written)) {
            return errorReply("Failed to save file: " + *reason);
        }
        // The descriptor stays open across the move, which takes it along with the path, and is
        // closed on both outcomes. The staging path is unlinked only when the move failed.
        const auto& staging = std::get<StagingFile>(written);
        const Outcome moved = moveStagedImage(staging.descriptor, staging.path, images, file);
        ::close(staging.descriptor);
        if (!moved.success) {
            ::unlink(staging.path.c_str());
            return errorReply(moved.message);
        }
    }
    // The answer is built from the entry the store hands back, not from this one, so its id and
    // alias are those the store holds for the file.
    const CustomCatalogEntry fresh{common::UUID::random(), name, "", *osType, file, true};
    const auto registered = store.entryForFileOrAdd(fresh, *folder);
    if (const auto* failure = std::get_if<std::string>(&registered)) return errorReply(*failure);
    return jsonText(entryAnswer("File '" + file + "' imported successfully",
                                std::get<CustomCatalogEntry>(registered)));
}

std::string handleImagesList(const RouteRequest& request) {
    const auto folder = bundlesFolderOf(request);
    if (!folder) return errorReply(BrennixManager::noBundlesFolderMessage());
    std::vector<std::string> iso;
    std::vector<std::string> ipsw;
    // Hidden names are included, but the staging files of an upload end in ".part" and so land in
    // neither list.
    for (const auto& name : folderNames(DownloadManager::imagesFolderURL(*folder))) {
        const std::string extension = extensionOf(name);
        if (extension == "iso") iso.push_back(name);
        if (extension == "ipsw") ipsw.push_back(name);
    }
    std::sort(iso.begin(), iso.end());
    std::sort(ipsw.begin(), ipsw.end());
    return jsonText(nlohmann::json{{"ipsw", ipsw}, {"iso", iso}, {"result", "success"}});
}

void registerImageRoutes(RouteTable& table, DownloadManager& downloads) {
    // Captures nothing, so each route keeps its own copy. `downloads` is captured by reference
    // instead, which is why it has to outlive the table.
    const auto json = [](std::string text) { return RouteReply::json(std::move(text)); };
    table.setRoute("/vm/images/browse", [json](const RouteRequest& request) {
        return json(handleImagesBrowse(request));
    });
    table.setRoute("/vm/images/get", [json, &downloads](const RouteRequest& request) {
        return json(handleImagesGet(request, downloads));
    });
    table.setRoute("/vm/images/status", [json, &downloads](const RouteRequest& request) {
        return json(handleImagesStatus(request, downloads));
    });
    table.setRoute("/vm/images/cancel", [json, &downloads](const RouteRequest& request) {
        return json(handleImagesCancel(request, downloads));
    });
    table.setRoute("/vm/images/delete", [json, &downloads](const RouteRequest& request) {
        return json(handleImagesDelete(request, downloads));
    });
    table.setRoute("/vm/images/add",
                   [json](const RouteRequest& request) { return json(handleImagesAdd(request)); });
    table.setRoute("/vm/images/remove", [json, &downloads](const RouteRequest& request) {
        return json(handleImagesRemove(request, downloads));
    });
    table.setRoute("/vm/images/upload", [json](const RouteRequest& request) {
        return json(handleImagesUpload(request));
    });
    table.setRoute("/vm/images",
                   [json](const RouteRequest& request) { return json(handleImagesList(request)); });
}

}  // namespace brennix
