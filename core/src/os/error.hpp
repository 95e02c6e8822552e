#pragma once
// The system's error text as sentences carry it: the system's message for an error number followed by
// " (os error N)", e.g. "No such file or directory (os error 2)".
//
//   return fail("cannot read " + path.string() + ": " + os::error_text(errno));
#include <string>

namespace pellora::os {

std::string error_text(int error_number);

}  // namespace pellora::os
