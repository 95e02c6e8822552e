#include "plain_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace opentest {
namespace {

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string lower(std::string text) {
    // Taken as unsigned char, since tolower is undefined for negative values, which a plain char
    // can have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// The name asked for must already be in lower case; of repeated headers the first is given.
std::optional<std::string> PlainAnswer::header(const std::string& lower_name) const {
    for (const auto& [name, value] : headers)
        if (lower(name) == lower_name) return value;
    return std::nullopt;
}

std::vector<std::uint16_t> listening_ports() {
    // Other tests may listen in the same namespace at the same time: only this process's sockets count.
    std::set<std::string> own;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        // "socket:[123]" has 12 characters: from the 8th on, 12 - 9 = 3 of them give the inode
        // "123".
        if (!error && target.starts_with("socket:[")) own.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::uint16_t> ports;
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state != "0A" || !own.contains(inode)) continue;  // LISTEN
        // The port is the hexadecimal part after the colon: "0100007F:1F90" gives 8080.
        ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
    return ports;
}

bool port_open(std::uint16_t port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

PlainAnswer plain_get(std::uint16_t port, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
    PlainAnswer answer;
    const int fd = connect_loopback(port);
    if (fd < 0) return answer;
    std::string request = "GET " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // Asks the server to close after its answer, as the reading below goes on until the connection
    // ends.
    request += "Connection: close\r\n\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        // A peer that has closed must give an error here and not a SIGPIPE that ends the test
        // process. A part sent is followed by the rest.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);

    const auto head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos || bytes.compare(0, 9, "HTTP/1.1 ") != 0) return answer;
    answer.status = static_cast<unsigned>(std::stoul(bytes.substr(9, 3)));
    std::size_t line = bytes.find("\r\n") + 2;
    while (line < head_end) {
        const auto end = bytes.find("\r\n", line);
        const std::string field = bytes.substr(line, end - line);
        const auto colon = field.find(':');
        if (colon != std::string::npos) {
            std::string value = field.substr(colon + 1);
            // Takes the blanks after the colon away; a value of nothing but blanks becomes empty.
            value.erase(0, value.find_first_not_of(' '));
            answer.headers.emplace_back(field.substr(0, colon), value);
        }
        line = end + 2;
    }
    answer.body = bytes.substr(head_end + 4);
    if (auto chunked = answer.header("transfer-encoding"); chunked && lower(*chunked) == "chunked") {
        std::string body;
        std::size_t at = 0;
        while (at < answer.body.size()) {
            const auto size_end = answer.body.find("\r\n", at);
            if (size_end == std::string::npos) break;
            const std::size_t size = std::stoul(answer.body.substr(at, size_end - at), nullptr, 16);
            if (size == 0) break;
            body += answer.body.substr(size_end + 2, size);
            // For "5\r\nhello\r\n0\r\n" the size ends at 1, five characters are taken from 3, and
            // the next size is read at 1 + 2 + 5 + 2 = 10, where the 0 ends the loop.
            at = size_end + 2 + size + 2;
        }
        answer.body = std::move(body);
    }
    return answer;
}

}  // namespace opentest
