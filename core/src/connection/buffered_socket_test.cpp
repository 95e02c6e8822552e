// The buffered socket used without waiting, over a real loopback connection: reads that hand out only what
// has arrived, writes that keep what the socket does not take and send it before anything else, and the
// hand-over of a connection to another event loop.
#include "connection/buffered_socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "testkit/testkit.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using pellora::connection::BufferedSocket;

// A connected pair on loopback: `near` wrapped in the buffered layer, `far` a plain socket.
struct Pair {
    explicit Pair(asio::io_context& io) : far(io) {
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        acceptor.accept(far);
        near.emplace(std::move(client));
    }
    tcp::socket far;
    std::optional<BufferedSocket> near;
};

// Whether bytes (or the end) have arrived at the socket within the limit: loopback hands them over soon, though
// not at once, and later still on a busy machine. The wait ends as soon as they are there.
bool readable_within(BufferedSocket& socket, std::chrono::milliseconds limit) {
    pollfd polled{socket.lowest_layer().native_handle(), POLLIN, 0};
    return ::poll(&polled, 1, static_cast<int>(limit.count())) == 1 && (polled.revents & POLLIN);
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

TEST(BufferedSocket, ReadsWithoutWaitingHandOutOnlyWhatHasArrived) {
    asio::io_context io;
    Pair pair(io);
    char got[64];
    boost::system::error_code ec;
    EXPECT_EQ(pair.near->read_some(asio::buffer(got), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);

    asio::write(pair.far, asio::buffer(std::string("hello")));
    ASSERT_TRUE(readable_within(*pair.near, std::chrono::seconds(60)));
    std::size_t n = pair.near->read_some(asio::buffer(got), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(got, n), "hello");

    pair.far.shutdown(tcp::socket::shutdown_send);
    do n = pair.near->read_some(asio::buffer(got), ec);
    while (ec == asio::error::would_block);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST(BufferedSocket, WhatTheSocketDoesNotTakeGoesOutFirstAndInOrder) {
    asio::io_context io;
    Pair pair(io);
    // Far more than a socket's buffers hold while nobody reads: most of it must be kept.
    const auto first = pattern(16 << 20), second = std::string("and then this");
    boost::system::error_code ec;
    EXPECT_EQ(pair.near->write_some(asio::buffer(first), ec), first.size());
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(pair.near->has_pending());
    // A read must not wait for an answer while the question has not all gone out.
    char byte;
    EXPECT_EQ(pair.near->read_some(asio::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);

    std::string arrived(first.size() + second.size(), '\0');
    std::thread reader([&] { asio::read(pair.far, asio::buffer(arrived)); });
    // An asynchronous write waits for what was kept before it; a flush sends the kept bytes alone.
    auto written = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::size_t> {
            co_return co_await asio::async_write(*pair.near, asio::buffer(second), asio::use_awaitable);
        },
        asio::use_future);
    io.run();
    reader.join();
    EXPECT_EQ(written.get(), second.size());
    EXPECT_FALSE(pair.near->has_pending());
    EXPECT_TRUE(arrived == first + second);
}

TEST(BufferedSocket, AWriteToAConnectionThePeerResetFails) {
    asio::io_context io;
    Pair pair(io);
    // Closed with bytes it never read, the peer resets the connection.
    asio::write(*pair.near, asio::buffer(std::string("unread")));
    pair.far.close();
    boost::system::error_code ec;
    // The reset comes back soon on loopback, later on a busy machine: the writes end as soon as one fails.
    testkit::eventually([&] {
        pair.near->write_some(asio::buffer(std::string("more")), ec);
        return bool(ec);
    });
    EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe) << ec.message();
    EXPECT_FALSE(pair.near->has_pending());
}

TEST(BufferedSocket, AConnectionHandedToAnotherLoopCompletesThere) {
    asio::io_context first, second;
    Pair pair(first);
    pair.near->move_to(second.get_executor());
    ASSERT_TRUE(pair.near->lowest_layer().is_open());
    asio::write(pair.far, asio::buffer(std::string("moved")));
    auto got = asio::co_spawn(
        second,
        [&]() -> asio::awaitable<std::string> {
            std::string text(5, '\0');
            co_await asio::async_read(*pair.near, asio::buffer(text), asio::use_awaitable);
            co_return text;
        },
        asio::use_future);
    second.run();
    EXPECT_EQ(got.get(), "moved");
    EXPECT_EQ(first.poll(), 0u);  // nothing of the connection is left on the first loop
}

}  // namespace
