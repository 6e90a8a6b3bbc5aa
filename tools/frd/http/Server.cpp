/*
 * Serves HTTP through libmicrohttpd running its own epoll thread and hands each complete request
 * to a handler on one of two thread pools. The connection notice makes a TConn per socket, and the
 * URI log callback makes a TReq per request. Access is called for the head, each body chunk and
 * the end; at the end, Dispatch suspends the connection and posts a TExchangeImpl, whose Respond
 * queues the answer and resumes it. A keeper thread shuts down connections that read too slowly or
 * sit idle too long, using the phase and start time the callbacks keep in each TConn under
 * ConnLock. Bind must come before Start, and Stop answers whatever is still pending before
 * stopping the library.
 */
#include "Server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace frd::http {
namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string AText) {
    for (char& c : AText) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return AText;
}

// A few threads taking tasks in order.
class TPool {
public:
    // Starts at least one thread, even when asked for zero.
    explicit TPool(unsigned AThreads) {
        for (unsigned i = 0; i < std::max(1u, AThreads); ++i) FThreads.emplace_back([this] { Run(); });
    }
    // Run returns only once the queue is empty, so every task already posted runs before the
    // threads are joined; Stop relies on this to let handlers finish.
    ~TPool() {
        {
            std::lock_guard<std::mutex> g(FLock);
            FStopping = true;
        }
        FWake.notify_all();
        for (auto& t : FThreads) t.join();
    }
    void Post(std::function<void()> ATask) {
        {
            std::lock_guard<std::mutex> g(FLock);
            FTasks.push_back(std::move(ATask));
        }
        FWake.notify_one();
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> l(FLock);
                FWake.wait(l, [&] { return FStopping || !FTasks.empty(); });
                if (FTasks.empty()) return;
                task = std::move(FTasks.front());
                FTasks.pop_front();
            }
            task();
        }
    }
    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::function<void()>> FTasks;
    bool FStopping = false;
    std::vector<std::thread> FThreads;
};

// Idle between requests, Reading from the URI notice until the request is complete, Handling once
// it is dispatched; the keeper times only Idle and Reading.
enum class TPhase { Idle, Reading, Handling };

struct TReq;

// One connection, from the library's start notice to its close notice.
struct TConn {
    int Fd = -1;
    TPhase Phase = TPhase::Idle;
    // When the current phase began; the keeper measures both time-outs from it.
    Clock::time_point Since = Clock::now();
    // Set when this connection arrived past the cap and no idle connection could be closed; each
    // request copies it into its OverCap for the Quick check.
    bool OverCap = false;
    bool Cut = false;  // shut down by us; the library closes it on its next look
    // The request being read; freed here when the library refused it before we saw it (then no
    // completion notice comes).
    TReq* Req = nullptr;
};

class TExchangeImpl;

// One request, the library's per-request context.
struct TReq {
    TConn* Conn = nullptr;
    // False until the first Access call, which carries the head.
    bool Started = false;
    bool Answered = false;  // refused from its head
    bool TooLarge = false;  // its body passed the limit: the rest is dropped
    TRequest Request;
};

}  // namespace

struct TServer::TImpl {
    TLimits Limits;
    TQuick Quick;
    THandler Handler;
    TErrorBody Errors;
    int ListenFd = -1;
    MHD_Daemon* Daemon = nullptr;

    std::mutex ConnLock;
    std::set<TConn*> Conns;

    std::mutex PendingLock;
    // Holds each dispatched exchange until it is answered, so Stop can find and answer the ones
    // left.
    std::set<std::shared_ptr<TExchangeImpl>> Pending;
    bool Stopping = false;
    // Held while answering: once the library is stopped (Dead) a late answer is dropped.
    std::mutex RespondLock;
    bool Dead = false;

    std::mutex KeeperLock;
    std::condition_variable KeeperWake;
    bool KeeperStop = false;
    std::thread Keeper;

    // Reads runs requests of every method but POST, and Writes runs POST.
    std::unique_ptr<TPool> Reads, Writes;

    static void Queue(MHD_Connection* AConn, const TResponse& AResponse);
    // Closes connections that outstayed their time: a request that does not arrive whole within
    // the read time (slow senders), a connection idle past the idle time.
    void Keep();
    MHD_Result Access(MHD_Connection* AConn, const char* AUrl, const char* AMethod, const char* AData,
                      std::size_t* ASize, void** AContext);
    void Dispatch(MHD_Connection* AConn, TReq& AReq);
    void Finished(std::shared_ptr<TExchangeImpl> AExchange);
};

namespace {

class TExchangeImpl : public TExchange, public std::enable_shared_from_this<TExchangeImpl> {
public:
    TExchangeImpl(TServer::TImpl& AServer, MHD_Connection* AConn, TRequest ARequest)
        : FServer(AServer), FConn(AConn), FRequest(std::move(ARequest)) {}
    const TRequest& Request() const override { return FRequest; }
    void Respond(TResponse AResponse) override {
        std::lock_guard<std::mutex> g(FServer.RespondLock);
        // FDone lets only the first Respond through; a later call, or one after the library was
        // stopped, does nothing.
        if (FServer.Dead || FDone.exchange(true)) return;
        // The connection is suspended until now: the library neither reads nor closes it.
        TServer::TImpl::Queue(FConn, AResponse);
        MHD_resume_connection(FConn);
        // Finished may drop the last other owner, and the shared_ptr passed to it keeps the
        // exchange alive until the call returns.
        FServer.Finished(shared_from_this());
    }

private:
    TServer::TImpl& FServer;
    MHD_Connection* const FConn;
    const TRequest FRequest;
    std::atomic<bool> FDone{false};
};

struct THeaders {
    TRequest& Request;
    std::size_t Count = 0;
};

// Header names are lowercased, and a repeated header is joined with ", ". Count counts every
// header line, repeats included, and Access compares it with the header limit.
MHD_Result CollectHeader(void* ACls, MHD_ValueKind, const char* AKey, const char* AValue) {
    auto& h = *static_cast<THeaders*>(ACls);
    std::string& v = h.Request.Headers[Lower(AKey ? AKey : "")];
    if (!v.empty()) v += ", ";
    v += AValue ? AValue : "";
    ++h.Count;
    return MHD_YES;
}

// A repeated query parameter keeps its last value.
MHD_Result CollectParam(void* ACls, MHD_ValueKind, const char* AKey, const char* AValue) {
    static_cast<TRequest*>(ACls)->Params[AKey ? AKey : ""] = AValue ? AValue : "";
    return MHD_YES;
}

// Runs when the request line is in, before the first Access call. The returned TReq becomes the
// request's context, and its TConn comes from the socket context that the start notice set.
void* UriLog(void* ACls, const char*, MHD_Connection* AConn) {
    (void)ACls;
    auto* req = new TReq;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(AConn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    req->Conn = info ? static_cast<TConn*>(info->socket_context) : nullptr;
    return req;
}

}  // namespace

void TServer::TImpl::Queue(MHD_Connection* AConn, const TResponse& AResponse) {
    // MUST_COPY makes the library copy the body, so AResponse may go away after this returns;
    // destroying the response after queuing it drops only this reference.
    MHD_Response* r = MHD_create_response_from_buffer(AResponse.Body.size(), const_cast<char*>(AResponse.Body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r) return;
    MHD_add_response_header(r, "Content-Type", AResponse.ContentType.c_str());
    for (const auto& [name, value] : AResponse.Headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    if (AResponse.Close) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_queue_response(AConn, static_cast<unsigned>(AResponse.Status), r);
    MHD_destroy_response(r);
}

void TServer::TImpl::Keep() {
    // Looks four times per shorter time-out, within 5 to 250 ms: a read time of 10 s and an idle
    // time of 60 s give 2.5 s, which is clamped to 250 ms.
    const auto step = std::clamp(std::min(Limits.ReadTimeout, Limits.IdleTimeout) / 4, std::chrono::milliseconds(5),
                                 std::chrono::milliseconds(250));
    std::unique_lock<std::mutex> l(KeeperLock);
    while (!KeeperWake.wait_for(l, step, [&] { return KeeperStop; })) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> g(ConnLock);
        for (TConn* c : Conns) {
            if (c->Cut) continue;
            // A connection in Handling is never cut, however long its handler takes.
            const bool late = (c->Phase == TPhase::Reading && now - c->Since > Limits.ReadTimeout) ||
                              (c->Phase == TPhase::Idle && now - c->Since > Limits.IdleTimeout);
            if (late) {
                // Closed under the table's lock: the library closes the descriptor only after
                // telling us, so it cannot be another connection's by now.
                ::shutdown(c->Fd, SHUT_RDWR);
                c->Cut = true;
            }
        }
    }
}

MHD_Result TServer::TImpl::Access(MHD_Connection* AConn, const char* AUrl, const char* AMethod, const char* AData,
                                  std::size_t* ASize, void** AContext) {
    auto* req = static_cast<TReq*>(*AContext);
    // Without a context from the URI log, the library is told to drop the request.
    if (!req) return MHD_NO;
    TRequest& r = req->Request;
    if (!req->Started) {
        // The head is in: refuse what can be refused before reading the body.
        req->Started = true;
        r.Method = AMethod ? AMethod : "";
        r.Path = AUrl ? AUrl : "";
        r.OverCap = req->Conn && req->Conn->OverCap;
        THeaders headers{r};
        MHD_get_connection_values(AConn, MHD_HEADER_KIND, CollectHeader, &headers);
        const std::size_t count = headers.Count;
        MHD_get_connection_values(AConn, MHD_GET_ARGUMENT_KIND, CollectParam, &r);
        TResponse refusal;
        bool refused = false;
        const std::string encoding = Lower(r.Header("content-encoding"));
        const std::string length = r.Header("content-length");
        // For Content-Length, empty gives 0 and more than 12 characters counts as over any limit.
        // Otherwise the leading digits are read, and the "0" prefix keeps stoull from throwing
        // when there are none: "123abc" gives 123 and "abc" gives 0.
        const std::size_t declared = length.empty() ? 0
                                     : length.size() > 12 ? SIZE_MAX
                                                          : std::stoull("0" + length.substr(0, length.find_first_not_of("0123456789")));
        // The checks run in order and the first refusal wins: header count gives 431, any encoding
        // but identity gives 415, then the declared size is checked, and only then Quick.
        if (count > Limits.MaxHeaders) {
            refusal = Errors(431, "too_many_headers", fmt::format("Не больше {} заголовков", Limits.MaxHeaders));
            refused = true;
        } else if (!encoding.empty() && encoding != "identity") {
            refusal = Errors(415, "unsupported_media_type", "Сжатые тела запросов не принимаются");
            refused = true;
        } else if (declared > Limits.MaxBody) {
            // A client that waits for "100 Continue", or would send more than a few times the
            // limit, is answered now; a smaller excess is read and dropped, so that a client
            // that sends first and reads later sees the 413 rather than a reset connection.
            if (!r.Header("expect").empty() || declared > 4 * Limits.MaxBody) {
                refusal = Errors(413, "too_large", "Тело запроса больше 1 МиБ");
                refused = true;
            } else {
                req->TooLarge = true;
            }
        } else {
            refused = Quick(r, refusal);
        }
        if (refused) {
            req->Answered = true;
            // Every refusal from the head asks the library to close the connection after the
            // answer.
            refusal.Close = true;
            Queue(AConn, refusal);
        }
        return MHD_YES;
    }
    // A body chunk; setting *ASize to 0 tells the library it was consumed. With MaxBody 1048576,
    // keeping 1000000 bytes and then receiving a 100000-byte chunk goes past the limit, so the
    // buffer is freed and later chunks are dropped.
    if (*ASize) {
        if (!req->Answered && !req->TooLarge) {
            if (r.Body.size() + *ASize > Limits.MaxBody) {
                // Past the limit (chunked, so not known before): keep nothing more; the library
                // takes an answer only once the body is in, and the read time bounds the rest.
                req->TooLarge = true;
                r.Body.clear();
                r.Body.shrink_to_fit();
            } else {
                r.Body.append(AData, *ASize);
            }
        }
        *ASize = 0;
        return MHD_YES;
    }
    // Refused from its head: the refusal already queued stands.
    if (req->Answered) return MHD_YES;
    if (req->TooLarge) {
        req->Answered = true;
        TResponse refusal = Errors(413, "too_large", "Тело запроса больше 1 МиБ");
        refusal.Close = true;
        Queue(AConn, refusal);
        return MHD_YES;
    }
    Dispatch(AConn, *req);
    return MHD_YES;
}

void TServer::TImpl::Dispatch(MHD_Connection* AConn, TReq& AReq) {
    {
        std::lock_guard<std::mutex> g(ConnLock);
        // Handling keeps the keeper from cutting the connection while the handler works.
        if (AReq.Conn) AReq.Conn->Phase = TPhase::Handling;
    }
    AReq.Answered = true;
    // The request is moved out of the TReq, which the completion notice deletes later.
    auto ex = std::make_shared<TExchangeImpl>(*this, AConn, std::move(AReq.Request));
    std::lock_guard<std::mutex> g(PendingLock);
    // Once Stop has begun, a new request gets 503 at once and its connection is never suspended.
    if (Stopping) {
        Queue(AConn, Errors(503, "stopping", "Служба останавливается"));
        return;
    }
    // Registered before the connection is suspended and the task is posted, so Stop always finds
    // it.
    Pending.insert(ex);
    MHD_suspend_connection(AConn);
    TPool& pool = ex->Request().Method == "POST" ? *Writes : *Reads;
    pool.Post([this, ex] { Handler(ex); });
}

void TServer::TImpl::Finished(std::shared_ptr<TExchangeImpl> AExchange) {
    std::lock_guard<std::mutex> g(PendingLock);
    Pending.erase(AExchange);
}

TServer::TServer(TLimits ALimits, TQuick AQuick, THandler AHandler, TErrorBody AErrors)
    : FLimits(ALimits), FImpl(std::make_unique<TImpl>()) {
    FImpl->Limits = ALimits;
    FImpl->Quick = std::move(AQuick);
    FImpl->Handler = std::move(AHandler);
    FImpl->Errors = std::move(AErrors);
}

TServer::~TServer() {
    Stop();
    if (FImpl->ListenFd >= 0) ::close(FImpl->ListenFd);
}

int TServer::Bind(const std::string& AHost, int APort) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // Only the first address that getaddrinfo returns is tried.
    if (::getaddrinfo(AHost.c_str(), std::to_string(APort).c_str(), &hints, &found) != 0 || !found)
        throw std::runtime_error(fmt::format("cannot listen on {}:{}", AHost, APort));
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    // SO_REUSEADDR lets a restarted service bind the port while old connections still linger.
    const bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
                    ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0;
    ::freeaddrinfo(found);
    if (!ok) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(fmt::format("cannot listen on {}:{}", AHost, APort));
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    FImpl->ListenFd = fd;
    return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

void TServer::Start() {
    TImpl& s = *FImpl;
    // Needs a socket from Bind, and does nothing when the library already runs.
    if (s.Daemon || s.ListenFd < 0) return;
    s.Reads = std::make_unique<TPool>(s.Limits.ReadThreads);
    s.Writes = std::make_unique<TPool>(s.Limits.WriteThreads);
    const auto longest = std::max(s.Limits.ReadTimeout, s.Limits.IdleTimeout);
    // The library's own inactivity time-out is a backstop behind the keeper's.
    const unsigned timeout = static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(longest).count()) + 1;
    MHD_AccessHandlerCallback access = [](void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                          const char* data, std::size_t* size, void** ctx) {
        return static_cast<TImpl*>(cls)->Access(c, url, method, data, size, ctx);
    };
    // Called when a request ends: the connection goes back to Idle with its idle clock restarted,
    // and the TReq is unlinked from its TConn and deleted.
    MHD_RequestCompletedCallback completed = [](void* cls, MHD_Connection*, void** ctx, MHD_RequestTerminationCode) {
        auto* req = static_cast<TReq*>(*ctx);
        if (!req) return;
        auto& self = *static_cast<TImpl*>(cls);
        if (req->Conn) {
            std::lock_guard<std::mutex> g(self.ConnLock);
            req->Conn->Phase = TPhase::Idle;
            req->Conn->Since = Clock::now();
            if (req->Conn->Req == req) req->Conn->Req = nullptr;
        }
        delete req;
        *ctx = nullptr;
    };
    MHD_NotifyConnectionCallback notify = [](void* cls, MHD_Connection* c, void** socketContext,
                                             MHD_ConnectionNotificationCode code) {
        auto& self = *static_cast<TImpl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* conn = new TConn;
            const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            conn->Fd = info ? info->connect_fd : -1;
            const int yes = 1;
            // One write per response: nothing waits for an acknowledgement to go out.
            ::setsockopt(conn->Fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            *socketContext = conn;
            std::lock_guard<std::mutex> g(self.ConnLock);
            self.Conns.insert(conn);
            // The library admits up to MaxConnections plus ReserveConnections, so the reserve is
            // the room in which this eviction or the 503 takes place.
            if (self.Conns.size() > self.Limits.MaxConnections) {
                // Past the cap: make room by closing the connection idle the longest; with none
                // idle this one is answered 503 (but /healthz).
                TConn* oldest = nullptr;
                for (TConn* o : self.Conns) {
                    // Keeps the idle connection with the earliest Since, skipping this connection
                    // and any already cut.
                    if (o == conn || o->Cut || o->Phase != TPhase::Idle || (oldest && o->Since >= oldest->Since)) continue;
                    // Bytes waiting to be read are a request on its way, not idleness.
                    int waiting = 0;
                    if (::ioctl(o->Fd, FIONREAD, &waiting) == 0 && waiting == 0) oldest = o;
                }
                if (oldest) {
                    ::shutdown(oldest->Fd, SHUT_RDWR);
                    oldest->Cut = true;
                } else {
                    conn->OverCap = true;
                }
            }
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto* conn = static_cast<TConn*>(*socketContext);
            if (!conn) return;
            {
                std::lock_guard<std::mutex> g(self.ConnLock);
                self.Conns.erase(conn);
            }
            // Frees a TReq left when the library refused a request without sending a completion
            // notice.
            delete conn->Req;
            delete conn;
            *socketContext = nullptr;
        }
    };
    auto uriLog = [](void* cls, const char* uri, MHD_Connection* c) -> void* {
        auto* req = static_cast<TReq*>(UriLog(cls, uri, c));
        if (req->Conn) {
            auto& self = *static_cast<TImpl*>(cls);
            std::lock_guard<std::mutex> g(self.ConnLock);
            req->Conn->Phase = TPhase::Reading;
            req->Conn->Since = Clock::now();
            // A request still attached from before, with no completion notice, is freed before the
            // new one takes its place.
            delete req->Conn->Req;
            req->Conn->Req = req;
        }
        return req;
    };
    s.Daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, access, &s,
        MHD_OPTION_LISTEN_SOCKET, s.ListenFd,
        MHD_OPTION_CONNECTION_LIMIT, s.Limits.MaxConnections + s.Limits.ReserveConnections,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, s.Limits.ConnectionMemory,
        MHD_OPTION_CONNECTION_TIMEOUT, timeout,
        MHD_OPTION_NOTIFY_COMPLETED, completed, &s,
        MHD_OPTION_NOTIFY_CONNECTION, notify, &s,
        MHD_OPTION_URI_LOG_CALLBACK, static_cast<void* (*)(void*, const char*, MHD_Connection*)>(uriLog), &s,
        MHD_OPTION_END);
    if (!s.Daemon) throw std::runtime_error("cannot start the HTTP server");
    // The library owns the socket now, so the destructor must not close it.
    s.ListenFd = -1;  // the library's now
    s.Keeper = std::thread([&s] { s.Keep(); });
}

void TServer::Stop() {
    TImpl& s = *FImpl;
    if (!s.Daemon) return;
    {
        std::lock_guard<std::mutex> g(s.PendingLock);
        s.Stopping = true;
    }
    // Handlers already given a request finish it; what is still unanswered then (nothing, when
    // the owner answered its long polls first) gets 503: the library must not stop with a
    // connection suspended.
    s.Reads.reset();
    // Resetting each pool joins its threads after every queued handler has run.
    s.Writes.reset();
    std::vector<std::shared_ptr<TExchangeImpl>> pending;
    {
        std::lock_guard<std::mutex> g(s.PendingLock);
        pending.assign(s.Pending.begin(), s.Pending.end());
    }
    // The library is still running here, so each 503 is queued and its connection resumed.
    for (auto& ex : pending) ex->Respond(s.Errors(503, "stopping", "Служба останавливается"));
    {
        std::lock_guard<std::mutex> g(s.RespondLock);
        // Setting Dead under RespondLock means a Respond racing with the stop either finishes
        // before the library stops or drops its answer.
        s.Dead = true;
    }
    MHD_stop_daemon(s.Daemon);
    s.Daemon = nullptr;
    {
        std::lock_guard<std::mutex> g(s.KeeperLock);
        s.KeeperStop = true;
    }
    s.KeeperWake.notify_all();
    // The keeper stops last, after the library has been stopped.
    s.Keeper.join();
}

}  // namespace frd::http
