#pragma once

#include <string>

namespace brennix {

// How the runtime tells about a machine's refusals and failures.
//
// While a remote request is being handled, or in server mode, nobody is at the screen: the
// message goes to the log under "Server". Otherwise it is shown in an alert.

// A refusal (the machine cannot do that now): an info line under "Server" while a remote
// request is being handled or in server mode; otherwise an "Information" alert and no log line.
void reportNotice(const std::string& message);

// A failure of an operation on the machine `machineName`:
// - `remote` (a remote client asked, or the caller was asked to stay quiet): an error line
//   under the machine's name, nothing shown;
// - otherwise, while a remote request is being handled or in server mode: an error line under
//   "Server";
// - otherwise an "Error" alert, then an error line under the machine's name.
void reportMachineError(const std::string& message, bool remote, const std::string& machineName);

}  // namespace brennix
