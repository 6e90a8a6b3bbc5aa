/*
 * Takes the machine-wide register lock by binding a Unix stream socket to an abstract name built
 * from the key. The bound, listening socket is the lock itself, and TImpl keeps it until the
 * TRegisterLock is destroyed. Take loops: a successful bind wins, and EADDRINUSE means another
 * process holds the name. The caller then connects as a waiter, records the holder's pid and uid
 * for the error text, and sleeps in poll until the connection ends or the time runs out, then
 * tries to bind again. Any other error ends the attempt at once.
 */
#include "platform/RegisterLock.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "platform/System.h"
#include "platform/UniqueFd.h"

namespace fr {

// Holding Fd open is holding the lock; closing it frees the abstract name.
struct TRegisterLock::TImpl {
    UniqueFd Fd;
};

namespace {

std::string SafeKey(const std::string& AKey) {
    std::string key = AKey.substr(0, 70);  // the abstract name fits sun_path
    for (char& c : key)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) c = '_';
    return key;
}

struct TAddress {
    sockaddr_un Addr{};
    socklen_t Length = 0;
};

TAddress AbstractAddress(const std::string& AName) {
    TAddress a;
    a.Addr.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace.
    std::memcpy(a.Addr.sun_path + 1, AName.data(), AName.size());
    // Length covers only the leading zero byte and the name, with no terminator, since abstract
    // names are matched on exactly these bytes; a 40-byte name gives 2 + 1 + 40 = 43 on Linux.
    a.Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + AName.size());
    return a;
}

int RemainingMillis(std::chrono::steady_clock::time_point ADeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - std::chrono::steady_clock::now());
    // Capped at 60000 so the value fits an int and poll returns within a minute to retry the bind;
    // 0 once the deadline has passed, which ends the loop.
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
}

}  // namespace

TRegisterLock::TRegisterLock(std::unique_ptr<TImpl> AImpl) : FImpl(std::move(AImpl)) {}
TRegisterLock::~TRegisterLock() = default;

std::string TRegisterLock::ObjectName(const std::string& AKey) {
    return fmt::format("{}/register/{}", kModuleBaseName, SafeKey(AKey));
}

std::unique_ptr<TRegisterLock> TRegisterLock::Take(const std::string& AKey,
                                                   std::chrono::steady_clock::time_point ADeadline,
                                                   std::string& AError) {
    const std::string name = ObjectName(AKey);
    const TAddress address = AbstractAddress(name);
    std::string holder;
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.Valid()) {
            AError = fmt::format("cannot create the lock socket @{}: {}", name, std::strerror(errno));
            return nullptr;
        }
        if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address.Addr), address.Length) == 0) {
            // Waiters connect to it to learn when it is let go.
            if (::listen(fd.Get(), 128) != 0) {
                AError = fmt::format("cannot listen on the lock socket @{}: {}", name, std::strerror(errno));
                return nullptr;
            }
            auto impl = std::make_unique<TImpl>();
            impl->Fd = std::move(fd);
            return std::unique_ptr<TRegisterLock>(new TRegisterLock(std::move(impl)));
        }
        // Only a name in use can be cured by waiting.
        if (errno != EADDRINUSE) {
            AError = fmt::format("cannot bind the lock socket @{}: {}", name, std::strerror(errno));
            return nullptr;
        }
        const int left = RemainingMillis(ADeadline);
        if (left == 0) break;
        UniqueFd waiter(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!waiter.Valid()) {
            AError = fmt::format("cannot create the lock socket @{}: {}", name, std::strerror(errno));
            return nullptr;
        }
        // A non-blocking connect succeeds only while the holder listens with room in its backlog;
        // otherwise the code falls through to the short pause.
        if (::connect(waiter.Get(), reinterpret_cast<const sockaddr*>(&address.Addr), address.Length) == 0) {
            ucred cred{};
            socklen_t len = sizeof cred;
            // On failure, holder keeps the text from an earlier round, or stays empty.
            if (::getsockopt(waiter.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
                holder = fmt::format(" (held by process {}, uid {})", cred.pid, cred.uid);
            // The holder never accepts: the connection is reset when it closes the socket or dies.
            pollfd p{waiter.Get(), POLLIN, 0};
            // Only EINTR repeats the wait; a hangup, data or a timeout all go back to the bind,
            // which decides.
            while (::poll(&p, 1, left) < 0 && errno == EINTR) {
            }
            continue;
        }
        // Between the holder's bind and listen, or its backlog full: a short pause, then again.
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, std::min(left, 5));
    }
    AError = fmt::format("the register is busy with another program of this computer{}; its lock @{} was not "
                         "released in time",
                         holder, name);
    return nullptr;
}

}  // namespace fr
