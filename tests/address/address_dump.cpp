// Reads typed addresses from standard input, each ended by a NUL byte, and prints for each one line: the host
// and the port the native parser reads ("host<TAB>port", the port empty when none was named), or "-" when it
// refuses the text. The page's own reading is compared with these lines.
#include <iostream>
#include <iterator>
#include <string>

#include "addr/address.hpp"

int main() {
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    std::size_t start = 0;
    while (start < input.size()) {
        const std::size_t end = input.find('\0', start);
        if (end == std::string::npos) break;
        const auto parsed = pellora::addr::parse_address(std::string_view(input).substr(start, end - start));
        if (parsed)
            std::cout << parsed->host << '\t' << (parsed->port ? std::to_string(*parsed->port) : std::string()) << '\n';
        else
            std::cout << "-\n";
        start = end + 1;
    }
    return 0;
}
