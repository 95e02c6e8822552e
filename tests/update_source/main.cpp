// update-source: the test update source as a program, for tests written in other languages (the browser
// tests). It prints "listening <port>" once it accepts connections, then reads one JSON command per line on
// standard input and answers each with one JSON line:
//   {"answer":"/manifest","status":200,"body":"…"}          the answer for that target ("file": a path to
//                                                             serve instead of "body"; "delay_ms"; "hang";
//                                                             "stall_body": half the body, then nothing;
//                                                             "chunk": the body in chunks of this size;
//                                                             "headers": {"Location": "…"})        -> {"ok":true}
//   {"count":"/manifest"}                                     -> {"count":N}
//   {"seen":true}                                             -> {"seen":[{"method":…,"target":…,"host":…},…]}
//   {"stalled":"/file"}                                       -> {"stalled_ms":[N,…]}: how long ago each
//                                                             stalled body of that target stopped, oldest first
// Options: --listen ADDRESS (127.0.0.1), --port N (any), --ca-out FILE (the CA to trust, PEM), --plain (HTTP),
// --untrusted (a certificate from a CA never written out), --names a,b,… (what the certificate names).
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "update_source/server.hpp"

namespace {

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    update_source::Options options;
    std::string ca_out;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << word << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (word == "--listen")
            options.listen = value();
        else if (word == "--port")
            options.port = static_cast<std::uint16_t>(std::stoi(value()));
        else if (word == "--ca-out")
            ca_out = value();
        else if (word == "--plain")
            options.tls = false;
        else if (word == "--untrusted")
            options.untrusted = true;
        else if (word == "--names")
            options.names = split(value());
        else {
            std::cerr << "update-source: unknown option " << word << "\n";
            return 2;
        }
    }
    update_source::Server server(options);
    if (!ca_out.empty()) server.write_ca(ca_out);
    std::cout << "listening " << server.port() << std::endl;

    for (std::string line; std::getline(std::cin, line);) {
        if (line.empty()) continue;
        nlohmann::json command = nlohmann::json::parse(line, nullptr, false);
        nlohmann::json reply;
        if (command.is_object() && command.contains("answer")) {
            update_source::Answer answer;
            answer.status = command.value("status", 200u);
            answer.body = command.contains("file") ? file_bytes(command["file"].get<std::string>())
                                                   : command.value("body", std::string());
            answer.delay = std::chrono::milliseconds(command.value("delay_ms", 0));
            answer.hang = command.value("hang", false);
            answer.stall_body = command.value("stall_body", false);
            answer.chunk = command.value("chunk", std::size_t{0});
            if (command.contains("headers")) {
                for (auto& [name, value] : command["headers"].items())
                    answer.headers.emplace_back(name, value.get<std::string>());
            }
            server.answer(command["answer"].get<std::string>(), std::move(answer));
            reply = {{"ok", true}};
        } else if (command.is_object() && command.contains("count")) {
            reply = {{"count", server.requests(command["count"].get<std::string>())}};
        } else if (command.is_object() && command.contains("stalled")) {
            reply["stalled_ms"] = nlohmann::json::array();
            for (auto age : server.stalled_for(command["stalled"].get<std::string>()))
                reply["stalled_ms"].push_back(age.count());
        } else if (command.is_object() && command.contains("seen")) {
            reply["seen"] = nlohmann::json::array();
            for (const auto& s : server.seen()) {
                auto host = s.headers.find("host");
                reply["seen"].push_back({{"method", s.method},
                                         {"target", s.target},
                                         {"host", host == s.headers.end() ? "" : host->second}});
            }
        } else {
            reply = {{"error", "unknown command"}};
        }
        std::cout << reply.dump() << std::endl;
    }
    return 0;
}
