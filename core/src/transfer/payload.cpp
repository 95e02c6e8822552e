/*
 * Turns a Payload into JSON text and back: going out, the entries are written apart and then
 * joined with the passwords in one reserved buffer; coming in, a record reader fills both fields.
 */
#include "transfer/payload.hpp"

#include "book/book_file.hpp"
#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "sealed/seal.hpp"

namespace pellora::transfer {
namespace {

// The most bytes a text can take as a JSON string: each byte written as \u00xx at worst, and the quotes.
std::size_t string_bound(std::string_view text) { return 6 * text.size() + 2; }

// The order of these two fields is also the order of the values in the array form.
Result<void> read_payload_record(const json::Value& v, Payload& out) {
    return json::read_record(v, "struct Payload",
                             {json::optional_field("entries", out.entries),
                              json::optional_field("passwords", out.passwords, sealed::read_passwords)});
}

}  // namespace

std::string payload_text(const Payload& payload) {
    json::Writer entries;
    entries.begin_array();
    for (const book::Entry& entry : payload.entries) book::write_entry(entry, entries);
    entries.end_array();
    const std::string& list = entries.text();

    // The fixed text takes 27 of these 32 bytes, and the 2 per password are a colon and a comma. A
    // five-byte password counts 32 bytes. Too small a bound would make the text move while it
    // grows.
    std::size_t bound = list.size() + 32;
    for (const auto& [id, password] : payload.passwords) bound += string_bound(id) + string_bound(password.text()) + 2;
    std::string text;
    text.reserve(bound);
    text += R"({"entries":)";
    text += list;
    text += R"(,"passwords":{)";
    bool first = true;
    for (const auto& [id, password] : payload.passwords) {
        if (!first) text += ',';
        first = false;
        json::append_string(text, id);
        text += ':';
        json::append_string(text, password.text());
    }
    text += "}}";
    return text;
}

Result<Payload> read_payload(std::string_view plaintext) {
    return json::parse_as<Payload>(plaintext, read_payload_record, sealed::wipe_strings);
}

}  // namespace pellora::transfer
