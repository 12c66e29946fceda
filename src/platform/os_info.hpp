// Facts about this machine that the host reports.
#pragma once
#include <string>

namespace tovik::platform {

// The operating system as a user reads it: PRETTY_NAME of /etc/os-release (else NAME, else
// "Linux"), then " (kernel " and the kernel release ")".
std::string os_name();

// The same from given texts (for tests): an os-release document and a kernel release.
std::string os_name_from(const std::string& os_release, const std::string& kernel);

}  // namespace tovik::platform
