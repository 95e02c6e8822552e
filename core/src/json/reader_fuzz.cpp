// Fuzz target for the strict reader and the writers: any bytes either parse or are refused with a message that
// carries a position; whatever parses is written back and must read again as the same value.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using namespace pellora;

struct Sample {
    std::string id;
    std::vector<std::string> list;
    std::map<std::string, std::uint16_t> ports;
    std::int32_t x = 0;
    bool flag = false;
};

Result<void> read_value(const json::Value& v, Sample& s) {
    return json::read_record(v, "struct Sample",
                             {json::field("id", s.id), json::optional_field("list", s.list),
                              json::optional_field("ports", s.ports), json::optional_field("x", s.x),
                              json::optional_field("flag", s.flag)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json::parse(text);
    if (!parsed) {
        if (parsed.error().find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    Sample sample;
    (void)read_value(*parsed, sample);
    const std::string compact = json::to_compact(*parsed);
    auto again = json::parse(json::to_pretty(*parsed));
    if (!again || json::to_compact(*again) != compact) std::abort();
    auto as_arguments = json::parse(text, json::Source::arguments);
    if (!as_arguments || json::to_compact(*as_arguments) != compact) std::abort();
    (void)read_value(*as_arguments, sample);
    return 0;
}
