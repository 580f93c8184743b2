#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "common/FileDescriptor.h"

namespace brennix {

using common::FileDescriptor;

// The names in the open folder `folderFd` ("." and ".." left out), sorted. The descriptor
// stays open and usable. Fills `error` and answers an empty list on failure.
std::vector<std::string> listFolder(int folderFd, std::error_code& error);

// The text of a system error number ("File exists").
std::string systemErrorText(int error);

}  // namespace brennix
