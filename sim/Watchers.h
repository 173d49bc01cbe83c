#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

// Control connections that asked to `watch`: each gets every published event as one JSON line.
// Writing never waits for a watcher; one whose unsent output passes MAX_PENDING is dropped, so
// a watcher that does not read costs a bounded amount of memory and nobody else any time.
class TWatchers {
public:
    // Takes over a control connection after its command `watch`; First is sent before any event.
    void Add(asio::ip::tcp::socket Socket, std::string First);
    void Publish(const nlohmann::json& Event);
    void Stop();
    size_t Count() const { return Watchers.size(); }

    static constexpr size_t MAX_PENDING = 1024 * 1024;

private:
    struct TWatcher;
    using PWatcher = std::shared_ptr<TWatcher>;

    void Queue(const PWatcher& Watcher, const std::string& Text);
    void StartWrite(const PWatcher& Watcher);
    void StartRead(const PWatcher& Watcher);
    void Drop(const PWatcher& Watcher, bool Reset);

    std::vector<PWatcher> Watchers;
};
