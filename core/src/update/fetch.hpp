#pragma once
// The updater's only road to the network: one GET to an update source, the whole body back or one sentence.
// Each fetch makes one connection and at most one TLS handshake, judged the ordinary web way (a root the
// system trusts, the host's name in the certificate); nothing is reused or followed, a redirect included.
//
//   auto body = co_await update::fetch_update(source, update::manifest_limit);
//   if (!body) co_return fail(body.error());      // "the update source answered 404 Not Found", "TLS: …"
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace pellora::update {

// How long each stage of a fetch may take, and the whole fetch; connecting has its own 2500 ms per address.
// A stage ends at the whole fetch's limit when that comes first, the name's look-up and connecting to each
// address included, so neither a source that sends a byte now and then, nor a name with many silent addresses,
// nor a resolver that never answers keeps a fetch going beyond it.
struct FetchLimits {
    std::chrono::milliseconds handshake{10'000};  // the TLS handshake
    std::chrono::milliseconds head{15'000};       // from sending the request to the answer's head
    std::chrono::milliseconds body_idle{30'000};  // between two pieces of the body
    std::chrono::milliseconds whole{60'000};      // from the first dial to the body's end: a manifest's
};

// How long a release file's download may take in all: `base`, and one second more for every `least_rate`
// bytes of its signed size, so a download slower than that rate is given up.
struct DownloadPace {
    std::chrono::milliseconds base{60'000};
    std::uint64_t least_rate = 32 * 1024;  // bytes per second
};

// The limits of a download of `size` bytes: the stages' as for any fetch, the whole one by the pace (never more
// than a day).
FetchLimits download_limits(std::uint64_t size, DownloadPace pace = {});

// What may be read besides the body: the answer's head at most this long...
inline constexpr std::uint32_t head_limit = 8 * 1024;
// ...and after it, the body's limit and, for everything besides the body's bytes, the framing each chunk read
// needs (its size line and two line ends) with this much more for each chunk that carries bytes (its size padded
// to 16 digits, a short chunk extension), and as many bytes again as the chunk carries (an extension as long as
// its chunk)...
inline constexpr std::uint64_t chunk_line_slack = 32;
// ...and this much more: longer extensions on short chunks, the last chunk, trailers, what waits unparsed. So any
// honest chunking of a body within its limit is read, while the framing read is bounded by the body read with it.
inline constexpr std::uint64_t framing_allowance = 256 * 1024;

// The TLS client configuration of every secure fetch: TLS 1.2 and 1.3 with OpenSSL's default suites and groups,
// the peer's chain verified, no session kept or resumed, no client certificate, no ALPN. Made on first use and
// safe from any thread; it holds nothing of any fetch. Each connection gets the roots read anew for it
// (trust_roots_read_now) and the host's name to check.
boost::asio::ssl::context& update_tls_config();

// A fetch's sentence for a body longer than its limit, or for more framing around it than allowed: callers
// that must tell it apart compare with this.
inline constexpr std::string_view answer_too_long = "the answer is longer than allowed";

// A way to end fetches from outside, from any thread: once stop() is called, the fetch under way that was
// given it ends at once, whatever it waits for (the name's look-up included), with `fetch_stopped`, and so does
// every later one.
class FetchStop {
public:
    void stop();
    bool stopped() const;
    // For the fetch under way: `end` runs when stop() comes (at once when it already came); nullptr lets go.
    void on_stop(std::function<void()> end);

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::function<void()> end_;
};

// The sentence of a fetch that was stopped.
inline constexpr std::string_view fetch_stopped = "the fetch was stopped";

// One GET of the address, accepting a body of at most `limit` bytes. The body is held in one block of `limit`
// bytes made before it arrives, so it is never copied as it grows: the limit must be an answer's real bound
// (a manifest's, a release's signed size). Runs on a strand of its own, so any task may await it on any
// executor.
boost::asio::awaitable<Result<std::string>> fetch_update(std::string address, std::uint64_t limit,
                                                         FetchLimits limits = {},
                                                         std::shared_ptr<FetchStop> stop = nullptr);

// "404 Not Found": the code and its standard reason phrase, or "<unknown status code>" in its place.
std::string status_words(unsigned code);

}  // namespace pellora::update
