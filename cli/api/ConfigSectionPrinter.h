#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/api/APIClient.h"
#include "cli/api/Output.h"

namespace zelk {

// One row of a configuration section: a key of the flat configuration answer (a dot names a
// member of a nested object, "inputDevice.keyboard") and its label.
struct ConfigSectionRow {
    std::string_view key;
    std::string_view label;
};

struct ConfigSection {
    std::string_view name;
    std::vector<ConfigSectionRow> rows;
};

// The thirteen sections in the order the configuration lists them.
const std::vector<ConfigSection>& configSections();

// The section names in ascending character order.
std::vector<std::string> configSectionNames();

// Fetches a whole configuration ("/vm/full-config" with "name", or "/vm/template/full-config"
// with "template") and prints the rows of `section` (matched exactly) as a detail block.
// "json" prints the whole answer. Never ends the process.
void callConfigSectionInfo(const std::string& url, const std::string& token,
                           const std::string& section, const std::string& format,
                           Output& output = Output::standard());
void printConfigSectionAnswer(const TransportResult& result, const std::string& section,
                              const std::string& format, Output& output);

}  // namespace zelk
