#pragma once

#include <functional>

#include "cli/api/APIClient.h"

namespace zelk {

// How the list, watch, download and log functions send a request: the real transport by
// default, a scripted one in tests.
using RequestSender = std::function<TransportResult(const HttpRequest& request)>;

// The libcurl transport of APIClient.
inline RequestSender defaultRequestSender() { return RequestSender(&sendRequest); }

}  // namespace zelk
