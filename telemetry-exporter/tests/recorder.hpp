#pragma once
// An exporter that keeps what it is given, for the tests of the SDK layer. It can hold an export
// until released (or aborted), to show what callers do while an export is in flight.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "korvane/telemetry/sdk.hpp"

namespace korvane::testing {

template <typename Base, typename Item>
class Recorder final : public Base {
  public:
    void export_batch(std::vector<Item> batch, telemetry::Deadline) override {
        std::unique_lock lock(mutex_);
        ++started_;
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_ || aborted_; });
        sizes_.push_back(batch.size());
        for (auto& item : batch) items_.push_back(std::move(item));
        changed_.notify_all();
    }
    void abort() override {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        changed_.notify_all();
    }

    void hold(bool on) {
        std::lock_guard lock(mutex_);
        hold_ = on;
        changed_.notify_all();
    }
    // Waits until `n` items were exported (false after a generous hang guard).
    bool wait_items(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return items_.size() >= n; });
    }
    bool wait_started(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_ >= n; });
    }
    std::vector<Item> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::vector<std::size_t> batch_sizes() {
        std::lock_guard lock(mutex_);
        return sizes_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    bool aborted() {
        std::lock_guard lock(mutex_);
        return aborted_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Item> items_;
    std::vector<std::size_t> sizes_;
    std::vector<std::thread::id> threads_;
    std::size_t started_ = 0;
    bool hold_ = false;
    bool aborted_ = false;
};

using LogRecorder = Recorder<telemetry::LogExporter, telemetry::LogRecord>;

class SpanRecorder final : public telemetry::SpanExporter {
  public:
    void set_resource(const telemetry::Resource& resource) override {
        std::lock_guard lock(mutex_);
        resource_thread_ = std::this_thread::get_id();
        resource_ = resource;
    }
    void export_batch(std::vector<telemetry::FinishedSpan> batch, telemetry::Deadline d) override {
        {
            std::lock_guard lock(mutex_);
            resource_seen_before_export_ = resource_thread_ == std::this_thread::get_id();
        }
        inner_.export_batch(std::move(batch), d);
    }
    void abort() override { inner_.abort(); }

    Recorder<telemetry::SpanExporter, telemetry::FinishedSpan>& inner() { return inner_; }
    bool resource_seen_before_export() {
        std::lock_guard lock(mutex_);
        return resource_seen_before_export_;
    }
    telemetry::Resource resource() {
        std::lock_guard lock(mutex_);
        return resource_;
    }

  private:
    std::mutex mutex_;
    std::thread::id resource_thread_;
    telemetry::Resource resource_;
    bool resource_seen_before_export_ = false;
    Recorder<telemetry::SpanExporter, telemetry::FinishedSpan> inner_;
};

}  // namespace korvane::testing
