#pragma once
// How the GUI benchmarks time the GUI thread: each event it handles from the event loop, as wall
// time and as the thread's processor time, and the longest of them.

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>

#include <time.h>

#include <cstddef>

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

// Times each event the GUI thread handles from the event loop (nested sends are part of theirs).
class TimedApplication : public QApplication {
  public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool done = QApplication::notify(receiver, event);
            --depth_;
            return done;
        }
        ++events;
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
        }
        longest = longer(longest, stretch);
        --depth_;
        return done;
    }

    Stretch longest;
    // What the longest was: the event's type and its receiver's class.
    QEvent::Type longest_type = QEvent::None;
    const char* longest_receiver = "";
    std::size_t events = 0;

  private:
    int depth_ = 0;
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
