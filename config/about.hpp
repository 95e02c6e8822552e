#pragma once
// What app_info tells beside the identity of config/identity.hpp (product name, version, build): the
// executable's file name, and the maker's copyright line and terms of use that the About tab shows.
#include <string_view>

namespace config {

// The executable's file name as built (a constant, not the name of the running file).
inline constexpr std::string_view file_name = "pellora";

inline constexpr std::string_view copyright = "\u00A9 2026 Kelvra Networks Corporation.";

inline constexpr std::string_view terms =
    "Kelvra Pellora is licensed, not sold. By installing, copying or using this program you accept these terms; "
    "if you do not accept them, do not install or use it.\n"
    "\n"
    "1. Use. You may install and use any number of copies of this program on computers that you own or control, "
    "to find, sign in to and manage network devices that run Kelvra OS.\n"
    "\n"
    "2. Restrictions. You may not sell, rent or lend the program, remove or change its notices, or work around "
    "the protections it applies to passwords, device keys and updates. The open-source components it contains "
    "remain under their own licences, listed under Third-party licences.\n"
    "\n"
    "3. No warranty. The program is provided \"as is\", without warranty of any kind, express or implied, "
    "including the warranties of merchantability, fitness for a particular purpose and non-infringement. You are "
    "responsible for the devices you manage with it and for keeping your passwords and backups safe.\n"
    "\n"
    "4. Limitation of liability. To the extent the law allows, Kelvra Networks is not liable for any indirect, "
    "incidental or consequential damage, loss of data or loss of service that results from the use of the "
    "program or from being unable to use it.\n";

}  // namespace config
