#pragma once
// The keys a simulated device keeps across its starts, as a real router keeps its own: the HTTPS key and the
// device key, each in a file of a folder of its own ("keys" beside the devsim program unless another is named).
// A key file is written whole or not at all (a temporary file, synced, then renamed into place), readable by its
// owner only. Anything but a regular file at a key's name is neither read nor replaced: the device then runs with
// a key it does not keep. A damaged file is said and replaced by a new key.
#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "device_key.hpp"
#include "identity.hpp"

namespace devsim {

// The folder "keys" beside the running program.
std::filesystem::path default_key_folder();

class KeptKeys {
public:
    // Opens the folder, making it when it is missing; nothing, with the reason, when it cannot be used.
    static std::optional<KeptKeys> open(const std::filesystem::path& folder, std::string& why);
    ~KeptKeys();
    KeptKeys(KeptKeys&& other) noexcept;
    KeptKeys& operator=(KeptKeys&& other) noexcept;
    KeptKeys(const KeptKeys&) = delete;
    KeptKeys& operator=(const KeptKeys&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

    // The kept HTTPS key; a new one, kept from now on, when there is none, when it is damaged, or when `asked`
    // names another type (a new key is of type `asked`, else `otherwise`).
    std::shared_ptr<EVP_PKEY> https_key(std::optional<KeyType> asked, KeyType otherwise);
    // The kept device key, or `given` in its place, or a new one; kept from now on.
    DeviceKey device_key(std::optional<DeviceKey> given);

    // Keeps the key the device has now, when it is not the one kept.
    void keep_https(EVP_PKEY* key);
    void keep_device(const DeviceKey& key);

private:
    KeptKeys(std::filesystem::path folder, int fd) : folder_(std::move(folder)), fd_(fd) {}

    // What stands at one key's name: its text as last read or written, and whether the name is refused.
    struct Slot {
        const char* name;
        std::string text;
        bool refused = false;
    };
    // Writes the text at the slot's name; `replace` false keeps a file another start wrote meanwhile (then the
    // text is not written and false is answered, with `lost` set).
    bool write(Slot& slot, const std::string& text, bool replace, bool& lost);
    template <typename Kind>
    auto load_or_make(Slot& slot, const Kind& kind);
    void remove_leftovers();

    std::filesystem::path folder_;
    int fd_ = -1;
    Slot https_{"https-key.pem", {}};
    Slot device_{"device-key", {}};
};

}  // namespace devsim
