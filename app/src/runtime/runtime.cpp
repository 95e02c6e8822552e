#include "runtime/runtime.hpp"

#include <algorithm>
#include <thread>

namespace pellora::runtime {
namespace {

unsigned worker_count(unsigned asked) {
    if (asked) return asked;
    return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : workers_(worker_count(workers)), blocking_(std::max(1u, blocking_threads)) {}

Runtime::~Runtime() {
    workers_.stop();
    blocking_.stop();
    workers_.join();
    blocking_.join();
}

}  // namespace pellora::runtime
