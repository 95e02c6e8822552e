#include "os/error.hpp"

#include <cstring>

namespace pellora::os {

std::string error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r gives a pointer that may or may not be the buffer; it is thread-safe either way.
    const char* message = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace pellora::os
