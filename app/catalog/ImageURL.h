#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brennix {

// Whether `text` is a complete http or https address (libcurl's URL parser accepts it without
// a default scheme). Images are fetched from nothing else.
bool isDownloadableURL(std::string_view text);

// The percent-decoded last component of a downloadable address's path (trailing "/" removed);
// none for another text, an address without a path component, or one that decodes to nothing.
std::optional<std::string> lastPathComponentOfURL(std::string_view text);

}  // namespace brennix
