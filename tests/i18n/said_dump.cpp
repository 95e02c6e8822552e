// Prints every fixed native sentence with its page key, one per line as "key<TAB>sentence", so that the
// page's copies can be compared with them character for character.
#include <cstdio>

#include "said/said.hpp"

int main() {
    for (const auto& sentence : pellora::said::all()) {
        std::fwrite(sentence.key.data(), 1, sentence.key.size(), stdout);
        std::fputc('\t', stdout);
        std::fwrite(sentence.text.data(), 1, sentence.text.size(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}
