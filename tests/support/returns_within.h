#pragma once
// A bounded wait on a call that may block.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace txtest {

// Runs fn on a thread and waits at most limit_ms for it. A call still blocked
// then is released with `release` (so that the test itself ends) and counts as
// not returned.
inline bool returns_within(const std::function<void()>& fn, int limit_ms,
                           const std::function<void()>& release) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread t([&] {
        fn();
        done.set_value();
    });
    const bool in_time =
        finished.wait_for(std::chrono::milliseconds(limit_ms)) == std::future_status::ready;
    if (!in_time)
        release();
    t.join();
    return in_time;
}

} // namespace txtest
