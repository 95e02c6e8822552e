// addressbook.json may be written by another process or by hand: any text is read without harm, and a book
// that reads is written back to a text that reads as the same book.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "book/book_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellora::book;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto lists = book_from_text(text);
    if (!lists) return 0;
    auto again = book_from_text(book_text(lists->entries, lists->workspaces));
    if (!again || again->entries != lists->entries || again->workspaces != lists->workspaces) std::abort();
    return 0;
}
