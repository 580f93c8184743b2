#pragma once

#include <string>

namespace brennix {

// How the runtime tells about a machine's refusals and failures.
//
// While a remote request is being handled, or in server mode, nobody is at the screen: the
// message goes to the log under "Server". Otherwise it is shown in an alert.

// A refusal (the machine cannot do that now): an error line under "Server" while a remote
// request is being handled or in server mode; otherwise an "Error" alert and no log line.
void reportNotice(const std::string& message);

// A failure of an operation on the machine `machineName`:
// - `remote` (a remote client asked, or the caller was asked to stay quiet): an error line
//   under the machine's name, nothing shown;
// - otherwise, while a remote request is being handled or in server mode: an error line under
//   "Server";
// - otherwise an "Error" alert, then an error line under the machine's name.
void reportMachineError(const std::string& message, bool remote, const std::string& machineName);

// What a person is told when the emulator would not start: for the causes recognised in its
// error text (a missing firmware, firmware variables, disk, kernel or initial RAM disk file, a
// file it may not open, a file locked by another program), one sentence that names the cause
// and the file, then an empty line and the emulator's own text as detail; otherwise the
// emulator's text unchanged.
std::string describeStartFailure(const std::string& emulatorText);

}  // namespace brennix
