#pragma once
// The HTTP server under frd: libmicrohttpd on one epoll thread, with every resource bounded.
// Requests that are complete are handed to two small pools (reads and writes, so that a read never
// queues behind a journal commit); the connection is suspended meanwhile and holds no thread, so a
// long poll costs a table entry, not a thread. Knows nothing of the journal or the registers.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace frd::http {

// Every bound in one place; tests shorten the times.
struct TLimits {
    std::size_t MaxBody = 1 << 20;              // 413 beyond, whatever the transfer coding
    std::size_t ConnectionMemory = 32 * 1024;   // request line and headers must fit in it
    std::size_t MaxHeaders = 64;                // 431 beyond
    unsigned MaxConnections = 512;              // past it idle ones are closed, else 503
    unsigned ReserveConnections = 64;           // accepted past the cap to answer 503 or /healthz
    std::chrono::milliseconds ReadTimeout{10000};  // a request's head and body, from its first byte
    std::chrono::milliseconds IdleTimeout{30000};  // a connection with no request in progress
    unsigned ReadThreads = 2, WriteThreads = 4;  // several writes at once share one commit
};

struct TRequest {
    std::string Method, Path, Query;
    std::map<std::string, std::string> Params;   // of the query, decoded
    std::map<std::string, std::string> Headers;  // names in lower case; repeated ones joined by ", "
    std::string Body;
    bool OverCap = false;  // came in past the connection cap

    std::string Header(const std::string& ALowerName) const {
        const auto it = Headers.find(ALowerName);
        return it == Headers.end() ? std::string() : it->second;
    }
    bool HasParam(const std::string& AName) const { return Params.count(AName) != 0; }
    std::string Param(const std::string& AName) const {
        const auto it = Params.find(AName);
        return it == Params.end() ? std::string() : it->second;
    }
};

struct TResponse {
    int Status = 200;
    std::string ContentType = "application/json; charset=utf-8";
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers;
    bool Close = false;
};

// One request being answered; Respond once, from any thread.
class TExchange {
public:
    virtual ~TExchange() = default;
    virtual const TRequest& Request() const = 0;
    virtual void Respond(TResponse AResponse) = 0;
};
using TExchangePtr = std::shared_ptr<TExchange>;

class TServer {
public:
    // AQuick answers on the server's own thread (it must not block): a response, or nullopt to
    // pass the request on. AHandler runs on a pool thread and answers through the exchange, now or
    // later (it may keep the exchange). AErrors shapes the server's own refusals (status, code,
    // message).
    using TQuick = std::function<bool(const TRequest&, TResponse&)>;
    using THandler = std::function<void(const TExchangePtr&)>;
    using TErrorBody = std::function<TResponse(int, const std::string&, const std::string&)>;

    TServer(TLimits ALimits, TQuick AQuick, THandler AHandler, TErrorBody AErrors);
    ~TServer();
    TServer(const TServer&) = delete;
    TServer& operator=(const TServer&) = delete;

    // Binds and listens (no SO_REUSEPORT: a second process cannot share the port); returns the
    // port. Throws std::runtime_error.
    int Bind(const std::string& AHost, int APort);
    // Serves on its own thread from now until Stop.
    void Start();
    // Answers the requests still in a handler's hands with 503, then stops and closes everything.
    void Stop();

    const TLimits& Limits() const { return FLimits; }

    struct TImpl;

private:
    TLimits FLimits;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace frd::http
