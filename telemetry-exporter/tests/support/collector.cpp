/*
 * Records what a test HTTPS server receives and pulls log messages, span names and resource-span
 * counts out of the recorded JSON bodies. The POST handler runs on server threads while tests call
 * the accessors, so the recorded requests, the scripted statuses, the reply body and the hold flag
 * share one mutex. A request is stored and waiters are woken before its reply is chosen, so even a
 * held request can be waited for and inspected.
 */
#include "collector.hpp"

#include <fmt/format.h>

namespace korvane::testing {

namespace {

// The strings found under `key` anywhere in the document, in document order.
void collect(const json::Value& v, std::string_view key, std::vector<std::string>& out) {
    for (const json::Member& m : v.members()) {
        if (m.key == key) {
            if (auto s = m.value.as_string()) out.emplace_back(*s);
        }
        // Descends even below a matching key, so {"message":"a","x":[{"message":"b"}]} yields a,
        // then b. A match that is not a string adds nothing itself.
        collect(m.value, key, out);
    }
    for (const json::Value& e : v.elements()) collect(e, key, out);
}

std::vector<std::string> strings_under(const std::string& body, std::string_view list,
                                       std::string_view key) {
    std::vector<std::string> out;
    auto doc = json::parse(body);
    // An unparsable body gives an empty list, just like one without the `list` section.
    if (!doc) return out;
    if (const json::Value* part = doc->find(list)) collect(*part, key, out);
    return out;
}

}  // namespace

std::vector<std::string> CollectorRequest::log_messages() const {
    return strings_under(body, "logs", "message");
}

std::vector<std::string> CollectorRequest::span_names() const {
    std::vector<std::string> out;
    auto doc = json::parse(body);
    if (!doc) return out;
    const json::Value* traces = doc->find("traces");
    if (traces == nullptr || traces->find("resourceSpans") == nullptr) return out;
    for (const json::Value& rs : traces->find("resourceSpans")->elements()) {
        for (const json::Value& ss : rs.find("scopeSpans")->elements()) {
            for (const json::Value& span : ss.find("spans")->elements()) {
                // A name that is not a string becomes "", so the span still counts in the result.
                out.emplace_back(span.find("name")->as_string().value_or(""));
            }
        }
    }
    return out;
}

std::size_t CollectorRequest::resource_spans() const {
    auto doc = json::parse(body);
    if (!doc || doc->find("traces") == nullptr) return 0;
    return doc->find("traces")->find("resourceSpans")->elements().size();
}

Collector::Collector() : server_(pki_.trusted_server()) {
    // One request per connection: the exporters' client outlives the collector in some tests, and
    // a connection it keeps open would hold the server's stop for the keep-alive time.
    server_.routes().set_keep_alive_max_count(1);
    server_.routes().Post(
        R"(/collect/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            requests_.push_back({req.path, req.get_header_value("Content-Type"),
                                 req.get_header_value("x-faro-session-id"), req.body});
            arrived_.notify_all();
            if (hold_) {
                // Waiting with the mutex held would block the accessors and every other request.
                lock.unlock();
                release_.wait(std::chrono::minutes(5));
                res.status = 503;
                return;
            }
            res.status = 200;
            // With the script {503, 200}, the third request gets a plain 200 without `body_`.
            if (!statuses_.empty()) {
                res.status = statuses_.front();
                statuses_.pop_front();
                res.set_content(body_, "text/plain");
            }
        });
    server_.start();
}

Collector::~Collector() {
    // Held handlers must be let go first, or stopping the server could wait on them.
    release_.open();
    server_.stop();
}

std::string Collector::url() const {
    return server_.url(fmt::format("/collect/{}", kTestAppKey));
}

http::BlockingOptions Collector::client_options() const {
    http::BlockingOptions options;
    options.ca_file = pki_.ca_file();
    return options;
}

void Collector::respond_with(std::vector<std::uint16_t> statuses, std::string body) {
    std::lock_guard lock(mutex_);
    // Replaces what is left of an earlier script; `body` goes with each status in the new one.
    statuses_.assign(statuses.begin(), statuses.end());
    body_ = std::move(body);
}

void Collector::never_answer() {
    std::lock_guard lock(mutex_);
    // The handler tests this before the script, so held requests use up no statuses.
    hold_ = true;
}

std::vector<CollectorRequest> Collector::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t Collector::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool Collector::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Counts all requests since construction, so ones that arrived before the call satisfy it at
    // once.
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

}  // namespace korvane::testing
