/*
 * Two independent helpers for serving packed files: one inflates a brotli stream wholly in memory,
 * the other maps a key's ending to a MIME type. Neither keeps state between calls.
 */
#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include <memory>

namespace desktop {

// The whole input is offered at once, so a decoder asking for more means a truncated stream;
// output gathered so far is then dropped.
std::optional<std::string> unpack_brotli(const unsigned char* data, std::size_t size) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>
        state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::string out;
    const uint8_t* next_in = data;
    std::size_t avail_in = size;
    unsigned char chunk[16384];
    for (;;) {
        uint8_t* next_out = chunk;
        std::size_t avail_out = sizeof chunk;
        BrotliDecoderResult r =
            BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // Appended before the result is judged, since the last call also yields bytes: 40,000
        // arrive as 16384, 16384 and 7232.
        out.append(reinterpret_cast<char*>(chunk), sizeof chunk - avail_out);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the table was built wrong.
            if (avail_in != 0) return std::nullopt;
            return out;
        }
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        return std::nullopt;  // an error, or a stream cut short
    }
}

std::string content_type_for(std::string_view key) {
    struct Kind {
        std::string_view extension, type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
    };
    // Case counts: "/A.PNG" gets the fallback. "/a.mjs" cannot match ".js", as its last three
    // characters are "mjs".
    for (const Kind& k : kinds)
        if (key.size() >= k.extension.size() && key.substr(key.size() - k.extension.size()) == k.extension)
            return std::string(k.type);
    return "application/octet-stream";
}

}  // namespace desktop
