#pragma once
// A test update source: a real HTTPS (or plain HTTP) server on loopback with a certificate from a test CA
// made at start, answering scripted answers per request target and counting what it was asked. The tests
// trust the CA through SSL_CERT_FILE only (write_ca), so nothing outside a test ever trusts it.
//
//   update_source::Server source;                       // https://127.0.0.1:<port>, names localhost, 127.0.0.1, ::1
//   source.write_ca(dir / "ca.pem");                    // then SSL_CERT_FILE=dir/ca.pem
//   source.answer("/manifest", {.body = manifest});
//   source.answer("/moved", {.status = 302, .headers = {{"Location", "/manifest"}}});
//   source.requests("/manifest");                        // how many times it was asked
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace update_source {

// A chunked answer whose framing never ends, sent until `flood_bytes` have gone or the client stops reading.
enum class Flood {
    none,
    chunk_extension,   // one chunk line whose extension never ends
    chunk_extensions,  // chunks of one byte, each with an extension of 4000 bytes
    trailer,           // a short body, then trailer fields without end
};

// How each chunk's size line is written; every form is one HTTP/1.1 allows.
enum class ChunkLine {
    minimal,     // the size in the fewest lower-case hex digits
    padded,      // the size padded with zeros to 8 digits
    extension,   // the fewest digits, then the extension ";a=b"
    upper_case,  // the fewest upper-case hex digits
};

struct Answer {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};    // before the head is sent
    bool hang = false;                     // never answer: the connection stays open until the server stops
    bool stall_body = false;               // send the head and half the body, then nothing more
    std::chrono::milliseconds trickle{0};  // the body one byte at a time, this long before each
    Flood flood = Flood::none;             // instead of the body
    std::size_t chunk = 0;                 // the body sent chunked, in chunks of this many bytes (the last shorter)
    ChunkLine chunk_line = ChunkLine::minimal;
    std::size_t extension = 0;  // each chunk's size line ends with an extension of this many bytes (";xx…")
    std::size_t flood_bytes = 64 << 20;
};

// One request as it arrived.
struct Seen {
    std::string method;
    std::string target;
    std::string head;                            // the whole request head, as sent
    std::map<std::string, std::string> headers;  // names in lower case
};

struct Options {
    std::string listen = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    bool tls = true;
    // The names the certificate is issued for: DNS names, and IP addresses written as such.
    std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
    // The certificate's subject common name; it names a host only where a client wrongly looks there.
    std::string common_name = "update source";
    // The certificate comes from a CA that write_ca does not give out, so no test trusts it.
    bool untrusted = false;
};

class Server {
public:
    explicit Server(Options options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" and the target.
    std::string url(const std::string& target) const;
    // The CA certificate (PEM) that the tests trust.
    std::string ca_pem() const;
    void write_ca(const std::filesystem::path& path) const;

    // The answer for requests whose target is exactly this one; others get 404 with an empty body.
    void answer(const std::string& target, Answer answer);
    std::vector<Seen> seen() const;
    std::size_t requests(const std::string& target) const;
    std::size_t requests() const;
    // How long ago each stalled body of this target stopped (stall_body), in the order they did: a test can
    // tell what a client did during a stall from what it did once it gave up waiting.
    std::vector<std::chrono::milliseconds> stalled_for(const std::string& target) const;

    struct State;  // the server's own, shared with its thread

private:
    std::unique_ptr<State> state_;
};

}  // namespace update_source
