#pragma once
// Secrets on their way through the program, overwritten with zeros when they go: a password (Secret), secret
// bytes (SecretBytes: a blob from the credential store, a sealed file's plaintext), or any buffer by hand.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::cred {

// Overwrites the bytes with zeros in a way the compiler may not leave out.
void wipe_bytes(void* data, std::size_t size);
// The whole allocation of the text, not only the used part (a shorter text may follow a longer one in the same
// buffer), then empties it.
void wipe(std::string& text);

// Bytes that are wiped over their whole allocation before their memory is released.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }
    void wipe();
    std::vector<std::uint8_t>& bytes() { return bytes_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

private:
    std::vector<std::uint8_t> bytes_;
};

// A password or a passphrase. Its text lives on the heap at every length (a short text would otherwise sit inside
// the string object, wherever that object is: a coroutine frame, a thread's stack); the object itself holds
// only the handle, so moving it or passing it through a frame copies no byte of the text.
class Secret {
public:
    Secret() noexcept = default;
    explicit Secret(std::string_view text) : text_(std::make_unique<std::string>(text)) {}
    explicit Secret(const char* text) : Secret(std::string_view(text)) {}
    // Takes the text and wipes what the source still holds (a short text is copied, not moved).
    explicit Secret(std::string&& text) : text_(std::make_unique<std::string>(std::move(text))) { wipe(text); }
    Secret(Secret&& other) noexcept = default;
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            release();
            text_ = std::move(other.text_);
        }
        return *this;
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { release(); }

    Secret copy() const { return Secret(view()); }
    const std::string& text() const { return text_ ? *text_ : no_text(); }
    std::string_view view() const { return text(); }
    bool empty() const { return !text_ || text_->empty(); }

private:
    static const std::string& no_text();
    void release() noexcept {
        if (!text_) return;
        wipe(*text_);
        text_.reset();
    }

    std::unique_ptr<std::string> text_;
};

}  // namespace pellora::cred
