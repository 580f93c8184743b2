#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "cli/api/APIClient.h"
#include "cli/api/Output.h"

namespace zelk {

// Printers of the image-catalog and host-network routes. Each `callAPI...` sends one GET of
// `url` with `token`; the matching `print...` prints an answer already received. `format`
// "json" prints the body as it came. The HTTP status is not looked at; none ends the process.

// "/vm/images": the downloaded ISO and IPSW files.
void callAPIImages(const std::string& url, const std::string& token, const std::string& format,
                   Output& output = Output::standard());
void printImagesAnswer(const TransportResult& result, const std::string& format, Output& output);

// "/vm/images/browse": the catalogue table.
void callAPIImagesBrowse(const std::string& url, const std::string& token,
                         const std::string& format, Output& output = Output::standard());
void printImagesBrowseAnswer(const TransportResult& result, const std::string& format,
                             Output& output);

// "/vm/images/status": downloads that are resolving or downloading.
void callAPIImagesStatus(const std::string& url, const std::string& token,
                         const std::string& format, Output& output = Output::standard());
void printImagesStatusAnswer(const TransportResult& result, const std::string& format,
                             Output& output);

// "/network/sources": the numbered host interfaces.
void callAPINetworkSources(const std::string& url, const std::string& token,
                           const std::string& format, Output& output = Output::standard());
void printNetworkSourcesAnswer(const TransportResult& result, const std::string& format,
                               Output& output);

// The catalogue rows of one system: type, alias, name and file fitted to their columns, then
// "✓ Downloaded" or "Not Downloaded" and " [custom]" for custom entries.
void printRows(const nlohmann::json::array_t& rows, const std::string& typeText, Output& output);

}  // namespace zelk
