#pragma once
// For tests of code that must never wait on a named pipe put where a file belongs: should an open wait for the
// pipe's other end, the other end keeps coming and going, so that such a test ends with a failure, not a hang.
//
//   { testkit::PipeRescuer rescuer(pipe); result = open_the_file(pipe); }
//
// With a patience, the rescue begins only after it: code that waited shows it by taking that long.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace testkit {

class PipeRescuer {
public:
    explicit PipeRescuer(std::filesystem::path pipe, std::chrono::milliseconds patience = {})
        : pipe_(std::move(pipe)), thread_([this, patience] {
              const auto rescue_from = std::chrono::steady_clock::now() + patience;
              while (!done_) {
                  if (std::chrono::steady_clock::now() < rescue_from) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      continue;
                  }
                  for (int access : {O_RDONLY, O_WRONLY}) {
                      const int fd = ::open(pipe_.c_str(), access | O_NONBLOCK | O_CLOEXEC);
                      if (fd >= 0) ::close(fd);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~PipeRescuer() {
        done_ = true;
        thread_.join();
    }
    PipeRescuer(const PipeRescuer&) = delete;
    PipeRescuer& operator=(const PipeRescuer&) = delete;

private:
    std::filesystem::path pipe_;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

}  // namespace testkit
