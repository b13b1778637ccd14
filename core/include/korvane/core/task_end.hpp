#pragma once
// How a runtime task ended when it did not return a value, apart from the runtime itself, so that
// records that carry a task's failure need not see the runtime.

#include <expected>
#include <string>

namespace korvane::rt {

struct TaskEnd {
    enum class Kind { Aborted, Panicked };
    Kind kind;
    std::string message;  // the escaped exception's text, for Panicked

    bool aborted() const { return kind == Kind::Aborted; }
    // "the task was cancelled", "the task panicked" or "the task panicked: <message>".
    std::string text() const {
        if (aborted()) return "the task was cancelled";
        if (message.empty()) return "the task panicked";
        return "the task panicked: " + message;
    }
    bool operator==(const TaskEnd&) const = default;
};

template <typename T>
using TaskResult = std::expected<T, TaskEnd>;

}  // namespace korvane::rt
