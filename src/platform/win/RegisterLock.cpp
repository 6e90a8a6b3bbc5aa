#include "platform/RegisterLock.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/System.h"
#include "platform/win/WinText.h"

namespace fr {

struct TRegisterLock::TImpl {
    HANDLE Mutex = nullptr;
    ~TImpl() {
        if (!Mutex) return;
        ::ReleaseMutex(Mutex);
        ::CloseHandle(Mutex);
    }
};

namespace {

std::string SafeKey(const std::string& AKey) {
    std::string key = AKey.substr(0, 70);
    for (char& c : key)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) c = '_';
    return key;
}

// Everybody may wait on it and release what they hold; only the system and administrators may
// change it, so no user can take the right to wait away from the others.
constexpr const wchar_t* kMutexRights = L"D:(A;;0x00100001;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)";

}  // namespace

TRegisterLock::TRegisterLock(std::unique_ptr<TImpl> AImpl) : FImpl(std::move(AImpl)) {}
TRegisterLock::~TRegisterLock() = default;

std::string TRegisterLock::ObjectName(const std::string& AKey) {
    return fmt::format("Global\\{}-register-{}", kModuleBaseName, SafeKey(AKey));
}

std::unique_ptr<TRegisterLock> TRegisterLock::Take(const std::string& AKey,
                                                   std::chrono::steady_clock::time_point ADeadline,
                                                   std::string& AError) {
    const std::string name = ObjectName(AKey);
    const std::wstring wname = win::Wide(name);
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(kMutexRights, SDDL_REVISION_1, &sd, nullptr))
        sa.lpSecurityDescriptor = sd;
    auto impl = std::make_unique<TImpl>();
    impl->Mutex = ::CreateMutexW(&sa, FALSE, wname.c_str());
    if (sd) ::LocalFree(sd);
    // Made by another process: opened with just the rights to wait and release.
    if (!impl->Mutex && ::GetLastError() == ERROR_ACCESS_DENIED)
        impl->Mutex = ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, wname.c_str());
    if (!impl->Mutex) {
        const DWORD err = ::GetLastError();
        AError = fmt::format("cannot open the lock {}: {}", name, win::ErrorText(err));
        return nullptr;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - std::chrono::steady_clock::now());
    const DWORD wait = left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), 0x7FFFFFFF));
    const DWORD r = ::WaitForSingleObject(impl->Mutex, wait);
    // An abandoned mutex: its holder died; the register is ours now.
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return std::unique_ptr<TRegisterLock>(new TRegisterLock(std::move(impl)));
    ::CloseHandle(impl->Mutex);
    impl->Mutex = nullptr;
    AError = fmt::format("the register is busy with another program of this computer; its lock {} was not "
                         "released in time",
                         name);
    return nullptr;
}

}  // namespace fr
