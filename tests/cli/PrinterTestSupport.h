#pragma once

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <sstream>
#include <string>

#include "cli/api/APIClient.h"
#include "cli/api/Output.h"

namespace zelk::testing {

// Captures what a printer writes on standard output and standard error.
struct CapturedOutput {
    std::ostringstream out;
    std::ostringstream err;
    Output output{out, err};
};

inline TransportResult answer(long status, std::string body,
                              std::string contentType = "application/json") {
    return TransportResult{std::nullopt,
                           HttpResponse{status, std::move(contentType), std::move(body)}};
}

inline TransportResult ok(std::string body) { return answer(200, std::move(body)); }

inline TransportResult transportError(std::string message) {
    return TransportResult{std::move(message), std::nullopt};
}

// Dates are formatted in en_US and in the given zone for the lifetime of the object.
class PinnedLocale {
public:
    explicit PinnedLocale(const char* zone = "UTC") {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
    }
};

}  // namespace zelk::testing
