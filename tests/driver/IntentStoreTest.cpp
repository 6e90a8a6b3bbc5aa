// Where intents live and who may make documents, the real driver against the simulated register:
// a folder that cannot keep the intent refuses the document before anything is sent; intents
// follow the fiscal storage, not the port; processes and workstations of one machine take turns on
// a TCP register; an operator settles with the tape what the storage cannot.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "core/Simulator.h"
#include "driver/Driver.h"
#include "driver/SimRegister.h"
#include "framework/Log.h"
#include "platform/RegisterLock.h"
#include "platform/Xml.h"

namespace fr::test {
namespace {

using sim::TFault;
using sim::TFaultKind;

constexpr uid_t kNobody = 65534;

std::string Sale(const std::string& AName, std::int64_t AKopecks) {
    const std::string price = fmt::format("{}.{:02}", AKopecks / 100, AKopecks % 100);
    return fmt::format(R"(<CheckPackage><Parameters PaymentType="1" TaxVariant="0" CashierName="Иванов"/><Positions>)"
                       R"(<FiscalString Name="{}" Quantity="1" PriceWithDiscount="{}" SumWithDiscount="{}" Tax="none")"
                       R"( TaxSum="0" Department="1" SignMethodCalculation="4" SignCalculationObject="1"/>)"
                       R"(</Positions><Payments Cash="{}"/></CheckPackage>)",
                       AName, price, price, price);
}

struct TSale {
    std::int32_t Result = -1;
    std::int64_t Number = 0;
    std::string Description;
};

TSale Sell(TDriver& ADriver, const std::string& APackage) {
    pugi::xml_document doc;
    LoadXmlDocument(doc, APackage);
    TSale s;
    std::int64_t session = 0;
    std::string sign, site;
    s.Result = ADriver.ProcessCheck(false, doc, s.Number, session, sign, site);
    s.Description = ADriver.LastResultDescription();
    return s;
}

// Runs ABody in a child process (as AUid when not 0) and returns what it wrote to its pipe.
std::string InChild(uid_t AUid, const std::function<std::string()>& ABody) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string out = "cannot become the user";
        if (AUid == 0 || (::setgid(AUid) == 0 && ::setuid(AUid) == 0)) out = ABody();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

// One register (its fiscal storage: ASerial) and drivers pointed at it.
class TRig {
public:
    static constexpr int kCom = 84;
    explicit TRig(TSimLink ALink) : Link(ALink) {
        ::chmod(Data.Path().c_str(), 0777);  // other users' folders go in it too
        Sim.SetFiscal(true);
        Sim.OpenShift();
        Serve(Sim);
    }
    // Serves ASim where the drivers look (a register moved or swapped in).
    void Serve(sim::TSimulator& ASim) {
        if (Link == TSimLink::Tcp) {
            Port = ASim.StartTcp(Port);
        } else {
            ::chmod(ASim.StartPty(kCom).c_str(), 0666);
        }
    }
    std::unique_ptr<TDriver> Driver(TSimLink AAt) const {
        auto d = TBaseDriver::Create<TDriver>();
        PointDriver(*d, AAt, Port, kCom);
        EXPECT_EQ(d->Enable(), 0) << d->LastResultDescription();
        return d;
    }
    std::unique_ptr<TDriver> Driver() const { return Driver(Link); }
    int Receipts(sim::TSimulator& ASim, std::uint64_t ASum) const {
        int n = 0;
        for (const auto& d : ASim.Documents()) n += d.Type == 3 && !d.Positions.empty() && d.Positions[0].Sum == ASum;
        return n;
    }
    int Receipts(std::uint64_t ASum) { return Receipts(Sim, ASum); }
    // The close runs (or, with ANeverRun, never runs) and nothing can be read afterwards.
    void LoseTheOutcome(bool ANeverRun = false) {
        TFault close;
        close.Kind = ANeverRun ? TFaultKind::Deaf : TFaultKind::Delay;
        close.Command = 0xFF45;
        close.DelayMs = 4 * kCommandMs;
        Sim.AddFault(close);
        TFault read;
        read.Kind = TFaultKind::Silence;
        read.Command = 0xFF01;
        read.Count = 0;
        read.After = 1;
        Sim.AddFault(read);
    }
    std::string Shared() const { return Data.Path() + "fr_tarvikonline1c83/"; }

    TTempAppData Data;
    sim::TSimulator Sim;
    TSimLink Link;
    std::uint16_t Port = 0;
};

class IntentStore : public ::testing::TestWithParam<TSimLink> {
protected:
    void SetUp() override { TLog::SetLogLevel(0); }
    TScopedLinkTimings FTimings{QuickTimings()};
};

// A folder that cannot keep the intent refuses the document before anything reaches the register,
// naming the folder and the reason; the register's storage and tape are untouched.
TEST_P(IntentStore, FolderThatCannotKeepTheIntentRefusesBeforeAnythingIsSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    struct TCase {
        const char* Name;
        uid_t Uid;
        std::function<void(const std::string& AFolder)> Prepare;  // the user's intents folder
        bool Full;
        const char* Reason;
    };
    std::string serial;  // the storage of the register each case is on
    const TCase cases[] = {
        {"full disk", 0, [](const std::string&) {}, true, "File too large"},
        {"read-only folder", kNobody,
         [](const std::string& F) {
             ::mkdir(F.c_str(), 0500);
             ::chown(F.c_str(), kNobody, kNobody);
         },
         false, "Permission denied"},
        {"folder made first by another user", kNobody,
         [](const std::string& F) {
             ::mkdir(F.c_str(), 0777);
             ::chown(F.c_str(), 12345, 12345);
         },
         false, "is not a folder of this user's own"},
        {"folder is a link", kNobody,
         [](const std::string& F) {
             ::mkdir((F + ".elsewhere").c_str(), 0777);
             ::symlink((F + ".elsewhere").c_str(), F.c_str());
         },
         false, "is not a folder of this user's own"},
        {"journal is a link", kNobody,
         [&](const std::string& F) {
             ::mkdir(F.c_str(), 0700);
             ::chown(F.c_str(), kNobody, kNobody);
             ::symlink("/etc/passwd", (F + "/fn-" + serial + ".txt").c_str());
         },
         false, "symbolic link"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRig rig(GetParam());
        serial = rig.Sim.FnSerial();
        ASSERT_EQ(Sell(*rig.Driver(), Sale("Хлеб", 4550)).Result, 0);  // root's own journal works
        const std::string folder = rig.Shared() + "intents-" + std::to_string(c.Uid);
        std::filesystem::remove_all(folder);
        c.Prepare(folder);
        rig.Sim.ClearTape();
        const auto documents = rig.Sim.Documents().size();
        const std::string told = InChild(c.Uid, [&] {
            auto driver = rig.Driver();
            if (c.Full) {
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit none{0, 0};
                ::setrlimit(RLIMIT_FSIZE, &none);
            }
            const TSale s = Sell(*driver, Sale("Кофе", 10000));
            return fmt::format("{}|{}", s.Result, s.Description);
        });
        EXPECT_NE(told.find("намерение не сохранено"), std::string::npos) << told;
        EXPECT_NE(told.find(c.Reason), std::string::npos) << told;
        EXPECT_NE(told.find(rig.Shared()), std::string::npos) << "the folder is named: " << told;
        EXPECT_EQ(told.rfind("0|", 0), std::string::npos) << told;
        EXPECT_EQ(rig.Sim.Documents().size(), documents);
        EXPECT_TRUE(rig.Sim.Tape().empty()) << "nothing printed";
        EXPECT_EQ(rig.Sim.Status().Mode & 0x0F, 2) << "no receipt left open";
    }
}

// Intents follow the fiscal storage: a register moved to another port settles its own unknown
// receipt and answers the retry with it; one swapped in (another storage) neither settles it nor is
// blocked by it; one swapped under an open connection is refused before its final command.
TEST_P(IntentStore, IntentsFollowTheFiscalStorageNotThePort) {
    TRig rig(GetParam());
    const TSimLink other = GetParam() == TSimLink::Tcp ? TSimLink::Pty : TSimLink::Tcp;
    auto driver = rig.Driver();
    rig.LoseTheOutcome();
    EXPECT_NE(Sell(*driver, Sale("Кофе", 10000)).Result, 0);
    rig.Sim.ClearFaults();
    ASSERT_EQ(rig.Receipts(10000), 1);

    // Another register on the same port: its own storage, no question of the first one's.
    sim::TSimulator swapped;
    swapped.SetFnSerial("8888000000000001");
    swapped.SetFiscal(true);
    swapped.OpenShift();
    rig.Sim.Stop();
    rig.Serve(swapped);
    auto onSwapped = rig.Driver();
    const TSale tea = Sell(*onSwapped, Sale("Чай", 5000));
    ASSERT_EQ(tea.Result, 0) << tea.Description;
    EXPECT_EQ(rig.Receipts(swapped, 10000), 0);
    EXPECT_EQ(rig.Receipts(swapped, 5000), 1);
    const auto journals = std::filesystem::directory_iterator(rig.Shared() + "intents-" + std::to_string(::geteuid()));
    EXPECT_EQ(std::distance(begin(journals), end(journals)), 2) << "one journal per storage";

    // The first register moved to another port: its question is its own again.
    if (other == TSimLink::Tcp) rig.Port = rig.Sim.StartTcp(0);
    else ::chmod(rig.Sim.StartPty(TRig::kCom).c_str(), 0666);
    auto moved = rig.Driver(other);
    const TSale retry = Sell(*moved, Sale("Кофе", 10000));
    ASSERT_EQ(retry.Result, 0) << retry.Description;
    EXPECT_EQ(rig.Receipts(10000), 1) << "answered from the registered receipt, not printed again";
    EXPECT_EQ(retry.Number, static_cast<std::int64_t>(rig.Sim.Status().LastDocument));

    // Swapped under an open connection: the storage read before the close is not the one enabled.
    rig.Sim.SetFnSerial("7777000000000002");
    const auto documents = rig.Sim.Documents().size();
    const TSale refused = Sell(*moved, Sale("Сок", 7000));
    EXPECT_NE(refused.Result, 0);
    EXPECT_NE(refused.Description.find("другой ФН"), std::string::npos) << refused.Description;
    EXPECT_EQ(rig.Sim.Documents().size(), documents);
    ASSERT_EQ(moved->Enable(), 0);
    EXPECT_EQ(Sell(*moved, Sale("Сок", 7000)).Result, 0);
    EXPECT_EQ(rig.Receipts(7000), 1);
}

// The operator's resolution with the tape as evidence, both ways, and its refusals: a claim the
// fiscal storage contradicts is refused and changes nothing.
TEST_P(IntentStore, OperatorResolvesWhatTheStorageCannot) {
    struct TCase {
        const char* Name;
        bool Made;        // the close ran: the receipt is in the storage
        bool Registered;  // the operator's claim
        int NumberFromLast;  // N = last document + this
        bool Accepted;
        const char* Refusal;
    };
    const TCase cases[] = {
        {"registered as the receipt that is there", true, true, 0, true, ""},
        {"not registered, but the receipt is there", true, false, 0, false, "совпадает"},
        {"registered as a number not yet made", true, true, 1, false, "не следует"},
        {"registered as the document before it", true, true, -1, false, "не следует"},
        {"not registered, and nothing was made", false, false, 0, true, ""},
        {"registered as another workstation's receipt", false, true, 0, false, "сумма"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRig rig(GetParam());
        auto driver = rig.Driver();
        rig.LoseTheOutcome(!c.Made);
        EXPECT_NE(Sell(*driver, Sale("Кофе", 10000)).Result, 0);
        rig.Sim.ClearFaults();
        // The storage cannot tell: the settle's read-out is refused (ACount times; 0: until cleared).
        const auto unreadable = [&](int ACount) {
            rig.Sim.ClearFaults();
            TFault refuse;
            refuse.Kind = TFaultKind::Refuse;
            refuse.Command = 0xFF3A;
            refuse.Code = 0x02;
            refuse.Count = ACount;
            rig.Sim.AddFault(refuse);
        };
        if (!c.Made) {
            // Another user's receipt follows the number before (a journal of its own).
            if (::geteuid() != 0) continue;
            driver->Disable();  // a serial port serves one program at a time
            const std::string tea = InChild(kNobody, [&] { return std::to_string(Sell(*rig.Driver(), Sale("Чай", 5000)).Result); });
            ASSERT_EQ(tea, "0");
            unreadable(0);
            ASSERT_EQ(driver->Enable(), 0);
        }
        unreadable(1);
        const std::int64_t n = rig.Sim.Status().LastDocument + c.NumberFromLast;
        std::int32_t r = 0;
        if (c.Registered && c.Accepted) {
            // Through the device menu, as 1C offers it.
            const std::string action = std::string(kActionIntentRegisteredAs) + std::to_string(n);
            EXPECT_NE(driver->GetAdditionalActions().find(action), std::string::npos);
            r = driver->DoAdditionalAction(action);
        } else {
            r = driver->ResolveIntent({}, c.Registered, n);
        }
        const std::string text = driver->LastResultDescription();
        rig.Sim.ClearFaults();
        EXPECT_EQ(r == 0, c.Accepted) << text;
        if (!c.Accepted) {
            EXPECT_NE(text.find(c.Refusal), std::string::npos) << text;
            ASSERT_TRUE(driver->LastIntent());
            EXPECT_EQ(driver->LastIntent()->State, TIntent::TState::Pending) << "nothing changed";
            continue;
        }
        EXPECT_EQ(driver->GetAdditionalActions(), "") << "nothing left to resolve";
        const TSale retry = Sell(*driver, Sale("Кофе", 10000));
        ASSERT_EQ(retry.Result, 0) << retry.Description;
        EXPECT_EQ(rig.Receipts(10000), 1) << "each intended receipt exactly once";
        EXPECT_EQ(retry.Number, static_cast<std::int64_t>(rig.Sim.Status().LastDocument));
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, IntentStore, ::testing::Values(TSimLink::Tcp, TSimLink::Pty),
                         [](const auto& info) { return std::string(SimLinkName(info.param)); });

// Workstations of one machine (two data folders) and two processes of one user sell at once on one
// TCP register: the lock makes them take turns, so each sale is registered exactly once, with the
// number its call was told, and never closes another's receipt.
TEST(IntentOwner, ProcessesAndWorkstationsOfOneMachineTakeTurns) {
    TScopedLinkTimings quick(QuickTimings());
    TLog::SetLogLevel(0);
    TTempDir first, second;
    constexpr int kProcesses = 4, kRounds = 75;
    const std::string folders[kProcesses] = {first.Path(), first.Path(), second.Path(), second.Path()};
    // The workstations are forked before the register's threads start (a child of a process with
    // threads may inherit a lock held by one of them): each learns the port from a pipe.
    std::vector<std::pair<pid_t, int>> children;
    std::vector<int> ports;
    for (int p = 0; p < kProcesses; ++p) {
        int fds[2], port[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::pipe(port), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            ::close(port[1]);
            std::uint16_t at = 0;
            if (::read(port[0], &at, sizeof at) != sizeof at) ::_exit(3);
            SetEnvironmentValue("FR_APPDATA_DIR", folders[p]);
            auto driver = TBaseDriver::Create<TDriver>();
            PointDriver(*driver, TSimLink::Tcp, at, 0);
            if (driver->Enable() != 0) ::_exit(4);
            for (int i = 0; i < kRounds; ++i) {
                const std::int64_t kopecks = 100 * (p + 1) + 1000 * (i + 1);
                const TSale s = Sell(*driver, Sale(fmt::format("Товар {}-{}", p, i), kopecks));
                const std::string line = fmt::format("{} {} {}\n", kopecks, s.Result, s.Number);
                (void)!::write(fds[1], line.data(), line.size());
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        ::close(port[0]);
        children.emplace_back(child, fds[0]);
        ports.push_back(port[1]);
    }
    TRig rig(TSimLink::Tcp);
    for (int fd : ports) {
        EXPECT_EQ(::write(fd, &rig.Port, sizeof rig.Port), static_cast<ssize_t>(sizeof rig.Port));
        ::close(fd);
    }
    std::map<std::uint64_t, std::int64_t> told;  // total -> the number its call was told
    int failures = 0;
    for (auto [child, fd] : children) {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::uint64_t total = 0;
        int result = 0;
        long long number = 0;
        for (const char* at = text.c_str(); std::sscanf(at, "%lu %d %lld", &total, &result, &number) == 3;) {
            if (result == 0) told[total] = number;
            else ++failures;
            at = std::strchr(at, '\n') + 1;
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(told.size(), static_cast<std::size_t>(kProcesses * kRounds));
    std::map<std::uint64_t, int> made;
    for (const auto& d : rig.Sim.Documents()) {
        if (d.Type != 3) continue;
        ASSERT_EQ(d.Positions.size(), 1u) << "one sale's position per receipt";
        EXPECT_EQ(d.Total, static_cast<std::int64_t>(d.Positions[0].Sum)) << "closed with its own payment";
        ++made[d.Positions[0].Sum];
        const auto it = told.find(d.Positions[0].Sum);
        if (it != told.end()) {
            EXPECT_EQ(it->second, static_cast<std::int64_t>(d.Number));
        }
    }
    for (const auto& [total, number] : told) EXPECT_EQ(made[total], 1) << total;
}

// The lock: a holder makes an operation wait, and past its wait it ends with a text naming the
// holder; a holder that dies frees the register at once.
TEST(IntentOwner, BusyRegisterIsToldAndADeadHolderFreesIt) {
    TScopedLinkTimings quick(QuickTimings());
    TLog::SetLogLevel(0);
    TRig rig(TSimLink::Tcp);
    auto driver = rig.Driver();
    driver->SetRegisterLockWait(std::chrono::milliseconds(100));
    const std::string key = fmt::format("tcp-127.0.0.1-{}", rig.Port);
    {
        std::string error;
        auto held = TRegisterLock::Take(key, std::chrono::steady_clock::now(), error);
        ASSERT_TRUE(held) << error;
        const TSale busy = Sell(*driver, Sale("Кофе", 10000));
        EXPECT_NE(busy.Result, 0);
        EXPECT_NE(busy.Description.find("занята другой программой"), std::string::npos) << busy.Description;
        EXPECT_NE(busy.Description.find(fmt::format("process {}", ::getpid())), std::string::npos) << busy.Description;
        EXPECT_EQ(rig.Receipts(10000), 0);
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        std::string error;
        auto held = TRegisterLock::Take(key, std::chrono::steady_clock::now(), error);
        (void)!::write(ready[1], held ? "1" : "0", 1);
        ::pause();
        ::_exit(0);
    }
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ASSERT_EQ(taken, '1');
    driver->SetRegisterLockWait(std::chrono::seconds(30));
    ::kill(holder, SIGKILL);
    const TSale sale = Sell(*driver, Sale("Кофе", 10000));
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(sale.Result, 0) << sale.Description;
    EXPECT_EQ(rig.Receipts(10000), 1);
}

}  // namespace
}  // namespace fr::test
