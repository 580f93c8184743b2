#pragma once

#include <string>
#include <vector>

namespace brennix {

struct MachineSpec;
struct VirtualMachineConfig;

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

// What a person is told when the image of the disk `diskName` cannot be opened, `reason` being
// the system's words: "The disk \"Disk 1\" could not be opened: Permission denied." The host's
// paths are not said: the person may be a remote operator.
std::string diskNotOpenedMessage(const std::string& diskName, std::string reason);

// The names of the configured disks behind the storage devices of `spec`, by each device's
// place in its list; empty for a device that is no disk of `config` (an optical medium, a
// network block device, a Linux root file system).
std::vector<std::string> storageDiskNames(const MachineSpec& spec,
                                          const VirtualMachineConfig& config);

// What a person is told when the emulator would not start. When it could not open an image
// node of a storage device whose disk `diskNames` names (storageDiskNames of the machine's
// spec), diskNotOpenedMessage of that disk with the emulator's reason, and nothing of its text.
// For the other causes recognised in its error text (a missing firmware, firmware variables,
// disk, kernel or initial RAM disk file, a file it may not open, a file locked by another
// program), one sentence that names the cause and the file, then an empty line and the
// emulator's own text as detail; otherwise the emulator's text unchanged.
std::string describeStartFailure(const std::string& emulatorText,
                                 const std::vector<std::string>& diskNames = {});

}  // namespace brennix
