#pragma once
// The HTTP relay of the proxy: a message's head goes first, its body follows through one fixed buffer, piece
// by piece as it arrives. The same relay carries the window's uploads to the device and the device's answers
// to the window; a body that must be held whole is gathered through the same buffer.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <span>
#include <string>
#include <type_traits>

#include "proxy/awaiting.hpp"

namespace pellora::proxy {

namespace http = boost::beast::http;

// How a relay ended: a failure on the side the body came from, or on the side it went to. The two mean
// different things to the proxy (the window abandoning an upload is not the device failing).
struct RelayEnd {
    boost::system::error_code from;
    boost::system::error_code to;
    bool ok() const { return !from && !to; }
};

// Writes what `serializer` holds now. A plain socket set not to block is handed it at once: when its send
// buffer takes it all, as it mostly does, nothing is queued on the event loop, where every completion queued
// costs the loop one more look at its sockets (a system call). What the socket does not take at once goes
// the asynchronous way.
template <class ToStream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> write_held(
    ToStream& to, http::serializer<isRequest, http::buffer_body>& serializer) {
    boost::system::error_code ec;
    if constexpr (std::is_same_v<ToStream, boost::asio::ip::tcp::socket>) {
        if (to.non_blocking()) {
            http::write(to, serializer, ec);
            if (ec != boost::asio::error::would_block) {
                if (ec == http::error::need_buffer) ec = {};
                co_return ec;
            }
            ec = {};
        }
    }
    co_await http::async_write(to, serializer, use_ec(ec));
    if (ec == http::error::need_buffer) ec = {};
    co_return ec;
}

// Reads the next piece of a message: at once, without a round of the event loop, when `arrived` says its
// bytes are there (the read then fails as would_block only when they were not all there); otherwise, or
// then, the asynchronous way.
template <class FromStream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> read_piece(FromStream& from, boost::beast::flat_buffer& buffer,
                                                             http::parser<isRequest, http::buffer_body>& parser,
                                                             bool arrived) {
    boost::system::error_code ec;
    if (arrived) {
        http::read_some(from, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec != boost::asio::error::would_block) co_return ec;
        ec = {};
    }
    co_await http::async_read_some(from, buffer, parser, use_ec(ec));
    if (ec == http::error::need_buffer) ec = {};
    co_return ec;
}

// Relays the body that `parser` reads from `from` to `to` through `serializer`, whose message's body is
// `out`. Whatever has arrived goes on at once, gathered while `more_ready()` says more can be read
// without waiting; the head, when not yet written, travels with the first piece. Before each piece after
// that, `more_due()` says whether it has arrived or came within a short wait. `on_read_done` runs once, as
// soon as the whole body is read and before its last piece is written.
template <class FromStream, bool fromRequest, class ToStream, bool toRequest, class MoreReady, class MoreDue,
          class OnReadDone>
boost::asio::awaitable<RelayEnd> relay_body(FromStream& from, boost::beast::flat_buffer& from_buffer,
                                            http::parser<fromRequest, http::buffer_body>& parser, ToStream& to,
                                            http::serializer<toRequest, http::buffer_body>& serializer,
                                            http::buffer_body::value_type& out, std::span<char> chunk,
                                            MoreReady more_ready, MoreDue more_due, OnReadDone on_read_done) {
    RelayEnd end;
    if (parser.is_done()) on_read_done();
    while (!parser.is_done()) {
        std::size_t filled = 0;
        bool arrived = more_due();
        do {
            parser.get().body().data = chunk.data() + filled;
            parser.get().body().size = chunk.size() - filled;
            end.from = co_await read_piece(from, from_buffer, parser, arrived);
            if (end.from) co_return end;
            filled = chunk.size() - parser.get().body().size;
        } while (!parser.is_done() && filled < chunk.size() && (arrived = more_ready()));
        if (parser.is_done()) on_read_done();
        out.data = chunk.data();
        out.size = filled;
        out.more = !parser.is_done();
        if (filled == 0 && out.more) continue;
        end.to = co_await write_held(to, serializer);
        if (end.to) co_return end;
    }
    if (!serializer.is_done()) {
        out.data = nullptr;
        out.size = 0;
        out.more = false;
        end.to = co_await write_held(to, serializer);
    }
    co_return end;
}

// Reads the whole body that `parser` reads from `from` into `body`, through `chunk`; a body over `limit`
// fails as body_limit, with what was read so far dropped.
template <class FromStream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> collect_body(FromStream& from, boost::beast::flat_buffer& buffer,
                                                               http::parser<isRequest, http::buffer_body>& parser,
                                                               std::span<char> chunk, std::size_t limit,
                                                               std::string& body) {
    boost::system::error_code ec;
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        co_await http::async_read(from, buffer, parser, use_ec(ec));
        if (ec == http::error::need_buffer) ec = {};
        auto got = chunk.size() - parser.get().body().size;
        if (!ec && body.size() + got > limit) ec = http::error::body_limit;
        if (ec) {
            body.clear();
            body.shrink_to_fit();
            co_return ec;
        }
        body.append(chunk.data(), got);
    }
    co_return ec;
}

}  // namespace pellora::proxy
