#pragma once
// The answer to one command call: resolves or rejects the page's promise. Copies share one answer;
// only the first takes effect. Safe to answer from any thread: the answer is carried to the loop's thread.
#include <memory>
#include <string>

namespace desktop {

class Reply {
public:
    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // json: the answer as JSON text (an object, a list, a string, a boolean or null).
    void resolve(std::string json) const;
    // The page's promise is rejected with this sentence as a plain string.
    void reject(std::string sentence) const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace desktop
