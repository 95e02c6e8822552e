// The process ends while connections on the runtime's and the sessions' threads are still in the middle of their
// TLS work. That end is the program's own exit code, with what waits in its standard output written, never a
// crash in whatever the ending process has already taken apart under those threads.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "desktop/app.hpp"
#include "tls/client_config.hpp"

namespace {

// What a connection's thread keeps doing: a handshake's setup from the shared client configuration, and the
// sealing that every record takes.
void use_openssl_for_ever() {
    unsigned char bytes[64];
    for (;;) {
        if (SSL* ssl = SSL_new(pellora::tls::pin_client_config().native_handle())) SSL_free(ssl);
        if (EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)) EVP_CIPHER_free(cipher);
        if (EVP_MD* digest = EVP_MD_fetch(nullptr, "SHA2-256", nullptr)) EVP_MD_free(digest);
        RAND_bytes(bytes, sizeof bytes);
    }
}

std::string described(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

TEST(ProcessEnd, TheExitCodeAndTheWaitingOutputStandWhileOtherThreadsStillUseOpenSsl) {
    for (int round = 0; round < 40; ++round) {
        int output[2];
        ASSERT_EQ(::pipe(output), 0);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            ::close(output[0]);
            ::dup2(output[1], STDOUT_FILENO);
            // Into a pipe, standard output holds this in its buffer until it is flushed.
            std::fputs("the last words", stdout);
            for (int i = 0; i < 4; ++i) std::thread(use_openssl_for_ever).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            desktop::end_process(3);
        }
        ::close(output[1]);
        std::string said;
        char piece[256];
        for (ssize_t got; (got = ::read(output[0], piece, sizeof piece)) > 0;) said.append(piece, got);
        ::close(output[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(described(status), "exit code 3") << "round " << round;
        ASSERT_EQ(said, "the last words") << "round " << round;
    }
}

}  // namespace
