#pragma once
// How the GUI benchmarks time the GUI thread: each event it handles from the event loop, as wall
// time and as the thread's processor time, and the longest of them.

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>

#include <cxxabi.h>
#include <time.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <typeinfo>

namespace korvane::bench {

inline qint64 thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A stretch of the GUI thread: its wall time and the processor time it took.
struct Stretch {
    qint64 wall_ns = 0;
    qint64 cpu_ns = 0;
};

inline Stretch longer(Stretch a, Stretch b) {
    return a.wall_ns >= b.wall_ns ? a : b;
}

// Where a posted callable was made, from its type: the functions whose lambdas it nests, inner
// last, less the job helpers that wrap every result ("AllDevices::start_check"); the whole type
// when it names none.
inline std::string origin_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
    std::free(demangled);
    std::string origin;
    // Each "NAME(ARGS)::{lambda" names the function NAME that made a lambda.
    for (std::size_t at = name.find(")::{lambda"); at != std::string::npos;
         at = name.find(")::{lambda", at + 1)) {
        int depth = 0;
        std::size_t open = at;
        for (; open > 0; --open) {
            if (name[open] == ')') ++depth;
            if (name[open] == '(' && --depth == 0) break;
        }
        std::size_t end = open;
        if (end > 0 && name[end - 1] == '>') {  // a template's arguments
            int angle = 0;
            for (; end > 0; --end) {
                if (name[end - 1] == '>') ++angle;
                if (name[end - 1] == '<' && --angle == 0) break;
            }
            --end;
        }
        std::size_t begin = end;
        while (begin > 0 && (std::isalnum(static_cast<unsigned char>(name[begin - 1])) ||
                             name[begin - 1] == '_' || name[begin - 1] == ':')) {
            --begin;
        }
        std::string function = name.substr(begin, end - begin);
        if (function.starts_with("korvane::")) function.erase(0, 9);
        if (function.empty() || function.ends_with("operator") || function == "app::run_job" ||
            function == "app::post_to") {
            continue;
        }
        // Which of the function's lambdas: "{lambda(ARGS)#N}".
        const std::size_t close = name.find('}', at);
        const std::size_t hash = name.rfind('#', close);
        if (close != std::string::npos && hash != std::string::npos && hash > at) {
            function += " lambda " + name.substr(hash + 1, close - hash - 1);
        }
        if (origin.find(function) != std::string::npos) continue;
        if (!origin.empty()) origin += " > ";
        origin += function;
    }
    return origin.empty() ? name.substr(0, 200) : origin;
}

// Times each event the GUI thread handles from the event loop (nested sends are part of theirs),
// and, with `run_posted` given to the Qt UI, each piece of posted work an event runs.
class TimedApplication : public QApplication {
  public:
    using QApplication::QApplication;

    // Runs one piece of posted work and keeps it when it is the longest of its event.
    static void run_posted(const std::type_info& origin, std::function<void()>& fn) {
        auto* self = static_cast<TimedApplication*>(QCoreApplication::instance());
        QElapsedTimer timer;
        timer.start();
        const qint64 cpu = thread_cpu_ns();
        fn();
        const Stretch stretch{timer.nsecsElapsed(), thread_cpu_ns() - cpu};
        ++self->items_in_event_;
        if (stretch.wall_ns >= self->item_.wall_ns) {
            self->item_ = stretch;
            self->item_origin_ = &origin;
        }
    }

    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool done = QApplication::notify(receiver, event);
            --depth_;
            return done;
        }
        ++events;
        item_ = Stretch{};
        item_origin_ = nullptr;
        items_in_event_ = 0;
        QElapsedTimer timer;
        timer.start();
        const qint64 cpu = thread_cpu_ns();
        const QEvent::Type type = event->type();  // the event may be gone once handled
        const char* what = receiver->metaObject()->className();
        const bool done = QApplication::notify(receiver, event);
        const Stretch stretch{timer.nsecsElapsed(), thread_cpu_ns() - cpu};
        if (stretch.wall_ns >= longest.wall_ns) {
            longest_type = type;
            longest_receiver = what;
            longest_items = items_in_event_;
            longest_item = item_;
            longest_item_origin = item_origin_;
        }
        longest = longer(longest, stretch);
        --depth_;
        return done;
    }

    Stretch longest;
    // What the longest was: the event's type and its receiver's class.
    QEvent::Type longest_type = QEvent::None;
    const char* longest_receiver = "";
    // The posted work the longest event ran: how many pieces, and the longest of them.
    std::size_t longest_items = 0;
    Stretch longest_item;
    const std::type_info* longest_item_origin = nullptr;
    std::size_t events = 0;

  private:
    int depth_ = 0;
    Stretch item_;
    const std::type_info* item_origin_ = nullptr;
    std::size_t items_in_event_ = 0;
};

// Runs the event loop until it has nothing left to do (lazy layout and painting included).
inline void run_until_idle() {
    QElapsedTimer guard;
    guard.start();
    int idle = 0;
    while (idle < 3 && guard.elapsed() < 60'000) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        idle = QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents)
                   ? 0
                   : idle + 1;
    }
}

}  // namespace korvane::bench
