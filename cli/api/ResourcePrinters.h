#pragma once

#include <string>

#include "cli/api/APIClient.h"
#include "cli/api/Output.h"

namespace zelk {

// Detail printers of the stored resources. Each accepts only an answer whose values are all
// text (anything else prints raw); `format` "json" prints the body as it came. The snapshot and
// checkpoint blocks leave out rows whose value is "-" or empty. None of them ends the process.

// "/vm/template/info" with "template".
void callAPITemplateInfo(const std::string& url, const std::string& token,
                         const std::string& format, Output& output = Output::standard());
void printTemplateInfoAnswer(const TransportResult& result, const std::string& format,
                             Output& output);

// "/network/info" with "name".
void callAPINetworkInfo(const std::string& url, const std::string& token, const std::string& format,
                        Output& output = Output::standard());
void printNetworkInfoAnswer(const TransportResult& result, const std::string& format,
                            Output& output);

// "/vm/snapshot/info" with "name" and "snapshot".
void callAPISnapshotInfo(const std::string& url, const std::string& token,
                         const std::string& format, Output& output = Output::standard());
void printSnapshotInfoAnswer(const TransportResult& result, const std::string& format,
                             Output& output);

// "/vm/checkpoint/info" with "name" and "checkpoint".
void callAPICheckpointInfo(const std::string& url, const std::string& token,
                           const std::string& format, Output& output = Output::standard());
void printCheckpointInfoAnswer(const TransportResult& result, const std::string& format,
                               Output& output);

}  // namespace zelk
