#pragma once

#include <string>

#include "cli/api/APIClient.h"
#include "cli/api/Output.h"

namespace zelk {

// The machine detail printers. Each `callAPI...` sends one GET of `url` with `token` and prints
// the answer; the matching `print...` prints an answer already received. `format` "json" prints
// the body as it came. None of them ends the process.

// "/vm/info": name, system, resources, state, disks, networks, addresses and more.
void callAPIInfo(const std::string& url, const std::string& token, const std::string& format,
                 Output& output = Output::standard());
void printInfoAnswer(const TransportResult& result, const std::string& format, Output& output);

// "/vm/stats": uptime statistics; an answer with any value that is not text is printed raw.
void callAPIStats(const std::string& url, const std::string& token, const std::string& format,
                  Output& output = Output::standard());
void printStatsAnswer(const TransportResult& result, const std::string& format, Output& output);

// "/vm/balloon": whether the machine has a memory balloon, its target and its maximum.
void callAPIBalloonInfo(const std::string& url, const std::string& token, const std::string& format,
                        Output& output = Output::standard());
void printBalloonAnswer(const TransportResult& result, const std::string& format, Output& output);

}  // namespace zelk
