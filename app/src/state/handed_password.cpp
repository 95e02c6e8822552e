#include "state/handed_password.hpp"

#include <string.h>

namespace pellora::state {

void HandedPassword::wipe(std::string& text) {
    // The capacity, not the size: bytes past the end may still hold an earlier, longer content.
    text.resize(text.capacity());
    explicit_bzero(text.data(), text.size());
    text.clear();
}

}  // namespace pellora::state
