#pragma once
// A machine-wide lock on one register reached over the network: every process of the machine,
// whatever its OS user, that talks to the register holds it, so two hosts never interleave their
// commands. It dies with its holder, and no file backs it that another user could pre-create,
// restrict or replace with a link.
//
// Linux: a listening socket bound to the abstract name "\0fr_tarvikonline1c83/register/<key>"
// (no file; freed by the kernel when the holder closes it or dies). A waiter connects to it and
// sleeps in poll until the connection is reset by the holder's close, so nothing polls a timer.
// Windows: the mutex "Global\fr_tarvikonline1c83-register-<key>" (an abandoned mutex is taken over),
// created with a DACL that lets everybody wait on it and nobody but the system change it.

#include <chrono>
#include <memory>
#include <string>

namespace fr {

class TRegisterLock {
public:
    ~TRegisterLock();
    TRegisterLock(const TRegisterLock&) = delete;
    TRegisterLock& operator=(const TRegisterLock&) = delete;

    // Takes the lock for AKey (letters, digits, '.', '_', '-'; other characters are replaced),
    // waiting until ADeadline. nullptr when it could not be had; AError then says why, naming the
    // holder when the system can tell it (process id and user).
    static std::unique_ptr<TRegisterLock> Take(const std::string& AKey,
                                               std::chrono::steady_clock::time_point ADeadline,
                                               std::string& AError);
    // The system object's name, for the texts and the documentation.
    static std::string ObjectName(const std::string& AKey);

    struct TImpl;

private:
    explicit TRegisterLock(std::unique_ptr<TImpl> AImpl);
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace fr
