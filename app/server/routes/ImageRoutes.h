#pragma once

#include <string>

namespace brennix {

class DownloadManager;
class RouteTable;
struct RouteRequest;

// The image library: browsing the catalogs, downloading, cancelling and deleting images,
// adding and removing custom catalog entries, uploading an image and listing the images folder.
// Main thread; every answer is JSON with HTTP status 200.

// "/vm/images/browse": both catalogs with what the images folder holds.
std::string handleImagesBrowse(const RouteRequest& request);
// "/vm/images/get?q=": starts the download of a catalog image.
std::string handleImagesGet(const RouteRequest& request, DownloadManager& downloads);
// "/vm/images/status": every download of the last minute.
std::string handleImagesStatus(const RouteRequest& request, DownloadManager& downloads);
// "/vm/images/cancel?q=": stops a running download.
std::string handleImagesCancel(const RouteRequest& request, DownloadManager& downloads);
// "/vm/images/delete?q=": removes a catalog image's file.
std::string handleImagesDelete(const RouteRequest& request, DownloadManager& downloads);
// "/vm/images/add?name=&url=&type=&file=": a custom entry for a download address.
std::string handleImagesAdd(const RouteRequest& request);
// "/vm/images/remove?q=&deleteFile=": removes a custom entry (and with "1" its file, its
// download cancelled when one is under way).
std::string handleImagesRemove(const RouteRequest& request, DownloadManager& downloads);
// "/vm/images/upload?name=&type=&file=": the body becomes an image with a custom entry.
std::string handleImagesUpload(const RouteRequest& request);
// "/vm/images" and every other path under it: the image files of the images folder.
std::string handleImagesList(const RouteRequest& request);

// Rows 63-71 over `downloads`, which must outlive the table.
void registerImageRoutes(RouteTable& table, DownloadManager& downloads);

}  // namespace brennix
