#pragma once
// The executor interface through which a runtime task hands results and progress to a foreground
// thread (the GUI thread in the application). Apart from the runtime, so that code which only
// posts to a foreground thread need not see it.

#include <functional>

namespace korvane::rt {

class Foreground {
public:
    virtual ~Foreground() = default;
    // Runs `fn` on the foreground thread after what was posted before it. Callable from any
    // thread.
    virtual void post(std::function<void()> fn) = 0;
};

}  // namespace korvane::rt
