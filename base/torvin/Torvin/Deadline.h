// A time limit counted from its making, for a wait made of several steps
// (connect, send, receive; polls interrupted by signals) that must end
// within one time as a whole.
#pragma once

#include <chrono>
#include <climits>

namespace torvin {

class Deadline {
public:
    // Negative milliseconds: none.
    explicit Deadline(int ms)
        : unlimited_(ms < 0),
          end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}

    // What is left, rounded up, for poll(): -1 without limit, 0 when passed.
    int Remaining() const {
        if (unlimited_) {
            return -1;
        }
        auto left = end_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return 0;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

private:
    bool unlimited_;
    std::chrono::steady_clock::time_point end_;
};

}  // namespace torvin
