// Intents as a shop meets them, the real driver against the simulated register: a host killed in
// the middle of a receipt, retries with other cashiers and attribute orders, several workstations
// and OS users on one register. Each intended document exists exactly once, and a call answers
// success exactly when its own document exists.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "core/Simulator.h"
#include "driver/Driver.h"
#include "driver/SimRegister.h"
#include "device/InstantClock.h"
#include "framework/ErrorCodes.h"
#include "framework/Log.h"
#include "platform/Xml.h"

namespace fr::test {
namespace {

using sim::TFault;
using sim::TFaultKind;

// A sale of one position; Extra goes into the parameters (another cashier, contact data).
std::string Sale(const char* AName, const char* APrice, const char* AExtra = "CashierName=\"Иванов\"") {
    return fmt::format(R"(<CheckPackage><Parameters PaymentType="1" TaxVariant="0" {}/><Positions>)"
                       R"(<FiscalString Name="{}" Quantity="1" PriceWithDiscount="{}" SumWithDiscount="{}" Tax="none")"
                       R"( TaxSum="0" Department="1" SignMethodCalculation="4" SignCalculationObject="1"/>)"
                       R"(</Positions><Payments Cash="{}"/></CheckPackage>)",
                       AExtra, AName, APrice, APrice, APrice);
}

struct TSale {
    std::int32_t Result = -1;
    std::int64_t Number = 0;
    std::string Sign, Description;
};

TSale Sell(TDriver& ADriver, const std::string& APackage) {
    pugi::xml_document doc;
    LoadXmlDocument(doc, APackage);
    TSale s;
    std::int64_t session = 0;
    std::string site;
    s.Result = ADriver.ProcessCheck(false, doc, s.Number, session, s.Sign, site);
    s.Description = ADriver.LastResultDescription();
    return s;
}

// The register, and drivers pointed at it.
class TRig {
public:
    static constexpr int kCom = 83;
    explicit TRig(TSimLink ALink) : FLink(ALink) {
        Sim.SetFiscal(true);
        Sim.OpenShift();
        if (ALink == TSimLink::Tcp) FPort = Sim.StartTcp(0);
        else Sim.StartPty(kCom);
    }
    template <class TDriverT = TDriver>
    std::unique_ptr<TDriver> Driver() const {
        std::unique_ptr<TDriver> d = TBaseDriver::Create<TDriverT>();
        PointDriver(*d, FLink, FPort, kCom);
        EXPECT_EQ(d->Enable(), 0);
        return d;
    }
    // Another workstation: a driver whose intents live in a data folder of its own.
    std::unique_ptr<TDriver> Workstation() {
        SetEnvironmentValue("FR_APPDATA_DIR", FOther.Path());
        auto d = Driver();
        std::int64_t check = 0, session = 0;
        std::uint8_t state = 0;
        pugi::xml_document status;
        d->GetCurrentStatus(check, session, state, status);  // finds its intent folder now
        SetEnvironmentValue("FR_APPDATA_DIR", Data.Path());
        return d;
    }
    // Receipts in the fiscal storage with this first position's sum (kopecks).
    int Receipts(std::uint64_t ASum) const {
        int n = 0;
        for (const auto& d : Sim.Documents()) n += d.Type == 3 && !d.Positions.empty() && d.Positions[0].Sum == ASum;
        return n;
    }
    const sim::TSimDocument Last() const { return Sim.Documents().back(); }
    TSimLink Link() const { return FLink; }
    // The close (AFinal) ran, or with ANeverRun never ran, and neither its answer nor the fiscal
    // storage (or the till: ARead) could be read afterwards: the call cannot know.
    void LoseTheOutcome(bool ANeverRun = false, std::uint16_t AFinal = 0xFF45, std::uint16_t ARead = 0xFF01) {
        TFault close;
        close.Kind = ANeverRun ? TFaultKind::Deaf : TFaultKind::Delay;
        close.Command = AFinal;
        close.DelayMs = 4 * kCommandMs;  // late; deaf to probes that long
        Sim.AddFault(close);
        TFault read;
        read.Kind = TFaultKind::Silence;
        read.Command = ARead;
        read.Count = 0;
        read.After = 1;
        Sim.AddFault(read);
    }

    TTempAppData Data;  // first: the COM link and the driver's files are made inside it
    sim::TSimulator Sim;

private:
    TSimLink FLink;
    std::uint16_t FPort = 0;
    TTempDir FOther;
};

class IntentScenario : public ::testing::TestWithParam<TSimLink> {
protected:
    void SetUp() override { TLog::SetLogLevel(0); }
    TScopedLinkTimings FTimings{QuickTimings()};
};

// A retry is the same sale whoever the cashier, in whatever attribute order and with contact data
// added; a new customer's identical sale after another one is a new receipt.
TEST_P(IntentScenario, RetryIsKnownByWhatIsSoldNotByTheText) {
    TRig rig(GetParam());
    auto driver = rig.Driver();
    const std::string coffee = Sale("Кофе", "100");
    rig.LoseTheOutcome();
    const TSale first = Sell(*driver, coffee);
    EXPECT_NE(first.Result, 0);
    EXPECT_NE(first.Description.find("Неизвестно"), std::string::npos) << first.Description;
    ASSERT_EQ(rig.Receipts(10000), 1);
    rig.Sim.ClearFaults();

    const std::string retried = R"(<CheckPackage><Parameters CustomerEmail="a@b.ru" CashierName="Петров" TaxVariant="0")"
                                R"( PaymentType="1"/><Positions><FiscalString SignCalculationObject="1")"
                                R"( SignMethodCalculation="4" Department="1" TaxSum="0" Tax="none" SumWithDiscount="100")"
                                R"( PriceWithDiscount="100" Quantity="1" Name="Кофе"/></Positions>)"
                                R"(<Payments Cash="100"/></CheckPackage>)";
    const TSale retry = Sell(*driver, retried);
    ASSERT_EQ(retry.Result, 0) << retry.Description;
    EXPECT_EQ(rig.Receipts(10000), 1);
    EXPECT_EQ(retry.Number, rig.Last().Number);
    EXPECT_EQ(retry.Sign, std::to_string(rig.Last().Sign));

    // Told once, the document is used up: the same package is the next customer's sale.
    ASSERT_EQ(Sell(*driver, coffee).Result, 0);
    EXPECT_EQ(rig.Receipts(10000), 2);

    // Unknown, then another sale settles it: the registered coffee is kept until a call is told of
    // it, so the coffee after the tea is answered with it, not printed again.
    rig.LoseTheOutcome();
    EXPECT_NE(Sell(*driver, coffee).Result, 0);
    rig.Sim.ClearFaults();
    const std::int64_t registered = rig.Last().Number;
    ASSERT_EQ(Sell(*driver, Sale("Чай", "50")).Result, 0);
    const TSale later = Sell(*driver, coffee);
    ASSERT_EQ(later.Result, 0);
    EXPECT_EQ(rig.Receipts(10000), 3);
    EXPECT_EQ(later.Number, registered);
    ASSERT_EQ(Sell(*driver, coffee).Result, 0);
    EXPECT_EQ(rig.Receipts(10000), 4) << "told once, the next one is new";
}

// A host killed while the close's answer is late, or while it waits for paper after the register
// fiscalised the receipt, leaves its intent on disk: the restarted host settles it and answers the
// retried sale with the registered receipt's numbers instead of printing it again.
TEST_P(IntentScenario, HostKilledMidReceiptIsSettledAfterTheRestart) {
    for (const bool paperWait : {false, true}) {
        SCOPED_TRACE(paperWait ? "killed in the paper wait" : "killed while the answer is late");
        TRig rig(GetParam());
        const std::string sale = Sale("Хлеб", "45.50");
        if (paperWait) {
            // Paper for the positions only: it runs out in the register's own part of the receipt.
            rig.Sim.ClearTape();
            ASSERT_EQ(Sell(*rig.Driver(), sale).Result, 0);
            const auto tape = rig.Sim.Tape();
            int before = 0;
            while (before < static_cast<int>(tape.size()) && tape[before].Text != "ПРИХОД") ++before;
            rig.Sim.SetPaperOutAfter(before + 2);
        } else {
            TFault late;
            late.Kind = TFaultKind::Delay;
            late.Command = 0xFF45;
            late.DelayMs = 60000;
            rig.Sim.AddFault(late);
        }
        const int receipts = rig.Receipts(4550);
        const std::uint32_t last = rig.Sim.Status().LastDocument;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The host: real link time constants, as in a shop.
            TScopedLinkTimings real{TLinkTimings{}};
            auto driver = rig.Driver();
            Sell(*driver, sale);
            ::_exit(0);
        }
        const bool reached = rig.Sim.WaitUntil(
            [&](const sim::TSimStatus& s) { return s.LastDocument > last && (!paperWait || s.Submode == 2); },
            std::chrono::seconds(30));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(reached);
        ASSERT_TRUE(WIFSIGNALED(status));
        rig.Sim.ClearFaults();
        rig.Sim.EndDelay();
        rig.Sim.SetPaper(true);
        EXPECT_EQ(rig.Receipts(4550), receipts + 1);

        auto restarted = rig.Driver();
        const TSale retry = Sell(*restarted, Sale("Хлеб", "45.50", "CashierName=\"Сидорова\""));
        EXPECT_EQ(retry.Result, 0) << retry.Description;
        EXPECT_EQ(rig.Receipts(4550), receipts + 1);
        EXPECT_EQ(retry.Number, static_cast<std::int64_t>(last + 1));
        EXPECT_EQ(retry.Sign, std::to_string(rig.Sim.Documents()[last].Sign));
    }
}

// A driver whose hold on the register ends with each operation: other workstations (of other
// machines: on one machine the lock keeps them out) may act between its calls, and what it finds must tell its own document apart by itself.
class TUnheldDriver : public TDriver {
public:
    explicit TUnheldDriver(TCreateKey AKey) : TDriver(AKey) {}
    bool HoldsRegister() const override { return false; }
};

// Two workstations (two data folders) on one TCP register, with sales of equal totals: the
// document after workstation 1's number is workstation 2's, which is not taken for its own.
TEST(IntentWorkstations, EqualTotalsOfAnotherWorkstationAreNotOurs) {
    TScopedLinkTimings quick(QuickTimings());
    TLog::SetLogLevel(0);
    TRig rig(TSimLink::Tcp);
    TTempDir second;
    const std::string first = rig.Data.Path();
    const auto at = [](const std::string& AFolder) { SetEnvironmentValue("FR_APPDATA_DIR", AFolder); };

    auto ws1 = rig.Driver();
    at(second.Path());
    auto ws2 = rig.Driver();
    at(first);
    rig.LoseTheOutcome(true);
    EXPECT_NE(Sell(*ws1, Sale("Кофе", "100")).Result, 0);
    rig.Sim.ClearFaults();
    at(second.Path());
    ASSERT_EQ(Sell(*ws2, Sale("Чай", "100")).Result, 0);
    const auto tea = rig.Last();
    at(first);
    const TSale retry = Sell(*ws1, Sale("Кофе", "100"));
    ASSERT_EQ(retry.Result, 0) << retry.Description;
    const auto coffee = rig.Last();
    EXPECT_EQ(coffee.Number, tea.Number + 1);
    EXPECT_EQ(retry.Number, coffee.Number);
    EXPECT_EQ(rig.Receipts(10000), 2);
}

// Two OS users share one register and one data folder: each keeps its intents in a folder of its
// own, so one user's unsettled receipt neither blocks nor misleads the other, and what another
// user planted is not taken.
TEST(IntentUsers, EachUserKeepsItsOwnIntents) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    TScopedLinkTimings quick(QuickTimings());
    TLog::SetLogLevel(0);
    TRig rig(TSimLink::Tcp);
    ::chmod(rig.Data.Path().c_str(), 0777);
    auto root = rig.Driver();
    rig.LoseTheOutcome(true);
    EXPECT_NE(Sell(*root, Sale("Кофе", "100")).Result, 0);
    rig.Sim.ClearFaults();
    const std::string shared = rig.Data.Path() + "fr_tarvikonline1c83/";
    // Planted by the old scheme's rules: ignored now.
    WriteFile(shared + "open-document-tcp_127.0.0.1_1.txt", "operation=ProcessCheck\nbefore=0\ntotal=1\n");

    constexpr uid_t kNobody = 65534;
    const std::string nobodysFolder = shared + "intents-" + std::to_string(kNobody);
    for (const bool planted : {true, false}) {
        SCOPED_TRACE(planted ? "a folder in the user's name planted by another" : "the user's own folder");
        std::filesystem::remove_all(nobodysFolder);
        if (planted) {
            ASSERT_EQ(::mkdir(nobodysFolder.c_str(), 0777), 0);
            ASSERT_EQ(::chown(nobodysFolder.c_str(), 12345, 12345), 0);
            WriteFile(nobodysFolder + "/tcp_127.0.0.1_1.txt", "fr-intent 1\n");
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
            auto driver = rig.Driver();
            ::_exit(Sell(*driver, Sale("Чай", planted ? "30" : "40")).Result == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A planted folder cannot keep the intent: the sale is refused before anything is sent.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (planted ? 1 : 0)) << status;
        struct stat st {};
        ASSERT_EQ(::lstat(nobodysFolder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, planted ? 12345u : kNobody);
        if (!planted) {
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    }
    EXPECT_EQ(rig.Receipts(3000), 0);
    EXPECT_EQ(rig.Receipts(4000), 1);
    // Root's own question is still its own, and settles as not registered: the coffee is made now.
    const TSale retry = Sell(*root, Sale("Кофе", "100"));
    ASSERT_EQ(retry.Result, 0) << retry.Description;
    EXPECT_EQ(rig.Receipts(10000), 1);
    EXPECT_EQ(retry.Number, rig.Last().Number);
}

// The settlements report answered "printing the previous command" without a new document in the
// fiscal storage is not a success; a register without the money-register read still takes cash.
TEST_P(IntentScenario, ReportsAndCashAreToldAsTheRegisterHasThem) {
    TRig rig(GetParam());
    auto driver = rig.Driver();
    const auto settlements = [&] {
        std::size_t n = 0;
        for (const auto& d : rig.Sim.Documents()) n += d.Type == 21;
        return n;
    };
    TFault busy;
    busy.Kind = TFaultKind::Refuse;
    busy.Command = 0xFF38;
    busy.Code = 80;
    rig.Sim.AddFault(busy);
    pugi::xml_document out;
    EXPECT_NE(driver->ReportCurrentStatusOfSettlements("Кассир", "", out), 0);
    EXPECT_EQ(settlements(), 0u);
    EXPECT_EQ(driver->ReportCurrentStatusOfSettlements("Кассир", "", out), 0) << driver->LastResultDescription();
    EXPECT_EQ(settlements(), 1u);

    TFault noCashRead;
    noCashRead.Kind = TFaultKind::Refuse;
    noCashRead.Command = 0x1A;
    noCashRead.Code = 0x37;  // command not supported
    noCashRead.Count = 0;
    rig.Sim.AddFault(noCashRead);
    const std::int64_t cash = rig.Sim.Status().CashKopecks;
    EXPECT_EQ(driver->CashInOutcome(TCurrency{12345 * 100}, "", ""), 0) << driver->LastResultDescription();
    EXPECT_EQ(rig.Sim.Status().CashKopecks, cash + 12345);
}

std::string Correction(const char* ABase) {
    return fmt::format(R"(<CheckCorrectionPackage><Parameters CashierName="Кассир" PaymentType="1" TaxVariant="0")"
                       R"( CorrectionType="0" CorrectionBaseName="Предписание" CorrectionBaseDate="2024-01-15")"
                       R"( CorrectionBaseNumber="{}" Sum="100" SumTAXNone="100"/><Payments Cash="100"/>)"
                       R"(</CheckCorrectionPackage>)",
                       ABase);
}

TSale Correct(TDriver& ADriver, const std::string& APackage) {
    pugi::xml_document doc;
    LoadXmlDocument(doc, APackage);
    TSale s;
    std::int64_t session = 0;
    std::string site;
    s.Result = ADriver.ProcessCorrectionCheck(doc, s.Number, session, s.Sign, site);
    s.Description = ADriver.LastResultDescription();
    return s;
}

TSale Told(TDriver& ADriver, std::int32_t AResult, std::int64_t ANumber = 0) {
    return {AResult, ANumber, {}, ADriver.LastResultDescription()};
}

TSale Shift(TDriver& ADriver, bool AOpen) {
    std::int64_t session = 0, number = 0;
    pugi::xml_document out;
    const std::int32_t r = AOpen ? ADriver.OpenShift("Кассир", "", session, number, out)
                                 : ADriver.CloseShift("Кассир", "", session, number, out);
    return Told(ADriver, r, number);
}

TSale Cash(TDriver& ADriver, std::int64_t AKopecks) {
    return Told(ADriver, ADriver.CashInOutcome(TCurrency{AKopecks * 100}, "", ""));
}

std::size_t DocumentsOf(const TRig& ARig, std::uint16_t AType) {
    std::size_t n = 0;
    for (const auto& d : ARig.Sim.Documents()) n += d.Type == AType;
    return n;
}

bool SaysUnknown(const TSale& ASale) { return ASale.Description.find("Неизвестно") != std::string::npos; }

// The close ran but its answer was lost; the fiscal storage can still be read. Over TCP the line
// drops; a terminal cannot drop, so the answer comes late there (and a busy machine may make the
// read after it late too: then the call says it does not know, and the retry finds out).
void DropTheCloseAnswer(TRig& ARig, std::uint16_t ACommand = 0xFF45) {
    TFault lost;
    lost.Kind = ARig.Link() == TSimLink::Tcp ? TFaultKind::DropAfterExecute : TFaultKind::Delay;
    lost.Command = ACommand;
    lost.DelayMs = 4 * kCommandMs;
    ARig.Sim.AddFault(lost);
}

// The call, and when it could not know, the cashier's retry: the call that answered success.
TSale UntilTold(TRig& ARig, const std::function<TSale()>& ACall, bool& ATruthful) {
    const TSale first = ACall();
    ATruthful = first.Result == 0 || SaysUnknown(first);
    if (first.Result == 0) return first;
    EXPECT_TRUE(SaysUnknown(first)) << first.Description;
    ARig.Sim.ClearFaults();
    const TSale retry = ACall();
    EXPECT_EQ(retry.Result, 0) << retry.Description;
    return retry;
}

// Each case plays one way a document's outcome is found from what the fiscal storage holds, checks
// the invariants from the simulator's storage and says whether its first call told the truth
// (success exactly when its document exists, with its numbers; otherwise no document or "unknown").
struct TSettleCase {
    const char* Name;
    bool TcpOnly;  // two workstations share a register over TCP only
    bool (*Run)(TRig& ARig);  // true: the first call told the whole truth
};

// The document the call told of is the last one of its type, made once.
bool ToldItsOwn(const TRig& ARig, const TSale& ASale, std::uint16_t AType) {
    const auto docs = ARig.Sim.Documents();
    for (auto it = docs.rbegin(); it != docs.rend(); ++it)
        if (it->Type == AType) {
            EXPECT_EQ(ASale.Number, static_cast<std::int64_t>(it->Number)) << ASale.Description;
            return ASale.Result == 0 && ASale.Number == static_cast<std::int64_t>(it->Number);
        }
    return false;
}

const TSettleCase kSettleCases[] = {
    {"a name outside CP866, the close answer lost", false,
     [](TRig& rig) {
         auto driver = rig.Driver();
         const std::string sale = Sale("Кофе «Арабика» — 250 г ®…", "100");
         DropTheCloseAnswer(rig);
         bool truthful = false;
         const TSale told = UntilTold(rig, [&] { return Sell(*driver, sale); }, truthful);
         EXPECT_EQ(rig.Receipts(10000), 1);
         EXPECT_TRUE(ToldItsOwn(rig, told, 3));
         return truthful;
     }},
    {"a prefix of another workstation's name", true,
     [](TRig& rig) {
         auto ws1 = rig.Driver<TUnheldDriver>();
         auto ws2 = rig.Workstation();
         rig.LoseTheOutcome(true);
         const TSale first = Sell(*ws1, Sale("Кофе", "100"));
         EXPECT_TRUE(SaysUnknown(first)) << first.Description;
         rig.Sim.ClearFaults();
         EXPECT_EQ(Sell(*ws2, Sale("Кофе латте", "100")).Result, 0);
         const TSale retry = Sell(*ws1, Sale("Кофе", "100"));
         EXPECT_EQ(retry.Result, 0) << retry.Description;
         EXPECT_EQ(rig.Receipts(10000), 2);
         EXPECT_TRUE(ToldItsOwn(rig, retry, 3));
         return first.Result != 0 && rig.Receipts(10000) == 2;
     }},
    {"a read-out without positions, the close answer lost", false,
     [](TRig& rig) {
         auto driver = rig.Driver();
         rig.Sim.SetReadOutPositions(false);
         DropTheCloseAnswer(rig);
         bool truthful = false;
         const TSale told = UntilTold(rig, [&] { return Sell(*driver, Sale("Хлеб", "45.50")); }, truthful);
         EXPECT_EQ(rig.Receipts(4550), 1);
         EXPECT_TRUE(ToldItsOwn(rig, told, 3));
         return truthful;
     }},
    {"a read-out without positions behind another's equal total", true,
     [](TRig& rig) {
         rig.Sim.SetReadOutPositions(false);
         auto ws1 = rig.Driver<TUnheldDriver>();
         auto ws2 = rig.Workstation();
         rig.LoseTheOutcome(true);
         const TSale first = Sell(*ws1, Sale("Хлеб", "45.50"));
         rig.Sim.ClearFaults();
         EXPECT_EQ(Sell(*ws2, Sale("Булка", "45.50")).Result, 0);
         // Another's receipt that agrees in all its read-out holds: unknown, and nothing printed.
         const TSale retry = Sell(*ws1, Sale("Хлеб", "45.50"));
         EXPECT_NE(retry.Result, 0);
         EXPECT_NE(retry.Description.find("не отличим"), std::string::npos) << retry.Description;
         EXPECT_EQ(rig.Receipts(4550), 1);
         return SaysUnknown(first);
     }},
    {"corrections of equal totals with other bases", true,
     [](TRig& rig) {
         auto ws1 = rig.Driver<TUnheldDriver>();
         auto ws2 = rig.Workstation();
         rig.LoseTheOutcome(true, 0xFF4A);
         const TSale first = Correct(*ws1, Correction("7"));
         rig.Sim.ClearFaults();
         EXPECT_EQ(Correct(*ws2, Correction("8")).Result, 0);
         const TSale retry = Correct(*ws1, Correction("7"));
         EXPECT_EQ(retry.Result, 0) << retry.Description;
         EXPECT_EQ(DocumentsOf(rig, 31), 2u);
         EXPECT_TRUE(ToldItsOwn(rig, retry, 31));
         return first.Result != 0 && SaysUnknown(first);
     }},
    {"a shift close retried around another workstation's shift", true,
     [](TRig& rig) {
         auto ws1 = rig.Driver<TUnheldDriver>();
         auto ws2 = rig.Workstation();
         rig.LoseTheOutcome(false, 0x41);
         const TSale first = Shift(*ws1, false);
         rig.Sim.ClearFaults();
         const auto z = rig.Last();
         EXPECT_EQ(z.Type, 5);
         EXPECT_EQ(Shift(*ws2, true).Result, 0);
         EXPECT_EQ(Sell(*ws2, Sale("Чай", "50")).Result, 0);
         const TSale retry = Shift(*ws1, false);
         EXPECT_EQ(retry.Result, 0) << retry.Description;
         EXPECT_EQ(retry.Number, static_cast<std::int64_t>(z.Number));  // its own report's number
         EXPECT_EQ(DocumentsOf(rig, 5), 1u);
         EXPECT_TRUE(rig.Sim.Status().ShiftOpen);
         return first.Result != 0 && SaysUnknown(first);
     }},
    {"a shift opening whose answer was lost", false,
     [](TRig& rig) {
         auto driver = rig.Driver();
         EXPECT_EQ(Shift(*driver, false).Result, 0);
         DropTheCloseAnswer(rig, 0xE0);
         bool truthful = false;
         const TSale told = UntilTold(rig, [&] { return Shift(*driver, true); }, truthful);
         EXPECT_EQ(DocumentsOf(rig, 2), 2u);
         EXPECT_TRUE(ToldItsOwn(rig, told, 2));
         return truthful;
     }},
    {"cash in lost, then another workstation's cash sale", true,
     [](TRig& rig) {
         auto ws1 = rig.Driver<TUnheldDriver>();
         auto ws2 = rig.Workstation();
         const std::int64_t till = rig.Sim.Status().CashKopecks;
         rig.LoseTheOutcome(false, 0x50, 0x1A);
         const TSale first = Cash(*ws1, 5000);
         rig.Sim.ClearFaults();
         const TSale tea = Sell(*ws2, Sale("Чай", "50"));
         EXPECT_EQ(tea.Result, 0) << tea.Description;
         // The till moved by another amount: unknown, never done a second time.
         const TSale retry = Cash(*ws1, 5000);
         EXPECT_NE(retry.Result, 0);
         EXPECT_TRUE(SaysUnknown(retry)) << retry.Description;
         EXPECT_EQ(rig.Sim.Status().CashKopecks, till + 5000 + 5000);
         return first.Result != 0 && SaysUnknown(first);
     }},
    {"cash in never done, then another workstation's equal cash in", true,
     [](TRig& rig) {
         auto ws1 = rig.Driver<TUnheldDriver>();
         auto ws2 = rig.Workstation();
         const std::int64_t till = rig.Sim.Status().CashKopecks;
         rig.LoseTheOutcome(true, 0x50, 0x1A);
         const TSale first = Cash(*ws1, 5000);
         rig.Sim.ClearFaults();
         EXPECT_EQ(Cash(*ws2, 5000).Result, 0);
         const TSale retry = Cash(*ws1, 5000);
         EXPECT_NE(retry.Result, 0);  // the till cannot tell whose it was
         EXPECT_EQ(rig.Sim.Status().CashKopecks, till + 5000);
         return first.Result != 0 && SaysUnknown(first);
     }},
    {"a read-out cut in the middle", false,
     [](TRig& rig) {
         auto driver = rig.Driver();
         DropTheCloseAnswer(rig);
         TFault cut;
         cut.Kind = TFaultKind::Silence;
         cut.Command = 0xFF3B;
         cut.Count = 0;
         cut.After = 3;
         rig.Sim.AddFault(cut);
         const TSale first = Sell(*driver, Sale("Хлеб", "45.50"));
         EXPECT_TRUE(SaysUnknown(first)) << first.Description;
         rig.Sim.ClearFaults();
         const TSale retry = Sell(*driver, Sale("Хлеб", "45.50"));
         EXPECT_EQ(retry.Result, 0) << retry.Description;
         EXPECT_EQ(rig.Receipts(4550), 1);
         EXPECT_TRUE(ToldItsOwn(rig, retry, 3));
         EXPECT_NE(rig.Sim.Status().Mode, 1);
         return SaysUnknown(first);
     }},
    {"a retry paid by card", false,
     [](TRig& rig) {
         auto driver = rig.Driver();
         rig.LoseTheOutcome();
         const TSale first = Sell(*driver, Sale("Кофе", "100"));
         rig.Sim.ClearFaults();
         const std::size_t tape = rig.Sim.Tape().size();
         std::string card = Sale("Кофе", "100");
         card.replace(card.find("Cash=\"100\""), 10, "ElectronicPayment=\"100\"");
         const TSale byCard = Sell(*driver, card);
         EXPECT_NE(byCard.Result, 0);
         EXPECT_EQ(rig.Sim.Tape().size(), tape) << "printed";
         const std::string named = fmt::format("ФД {}, сумма 100.00, оплата: наличными 100.00", rig.Last().Number);
         EXPECT_NE(byCard.Description.find(named), std::string::npos) << byCard.Description;
         EXPECT_NE(byCard.Description.find("возврат"), std::string::npos) << byCard.Description;
         const TSale cash = Sell(*driver, Sale("Кофе", "100"));
         EXPECT_EQ(cash.Result, 0) << cash.Description;
         EXPECT_EQ(rig.Receipts(10000), 1);
         EXPECT_TRUE(ToldItsOwn(rig, cash, 3));
         return first.Result != 0 && SaysUnknown(first);
     }},
    {"a cash in whose print runs out of paper", false,
     [](TRig& rig) {
         auto driver = rig.Driver();
         TInstantClock clock;
         driver->SetClock(&clock);
         const std::int64_t till = rig.Sim.Status().CashKopecks;
         rig.Sim.SetPaperOutAfter(1);
         const TSale first = Cash(*driver, 5000);
         EXPECT_EQ(first.Result, 0) << first.Description;
         EXPECT_EQ(rig.Sim.Status().CashKopecks, till + 5000);
         driver->SetClock(nullptr);
         return first.Result == 0;
     }},
};

TEST_P(IntentScenario, SettledFromWhatTheStorageHolds) {
    int cases = 0, truthful = 0;
    double slowestMs = 0;
    std::string slowest;
    for (const TSettleCase& c : kSettleCases) {
        if (c.TcpOnly && GetParam() != TSimLink::Tcp) continue;
        SCOPED_TRACE(c.Name);
        TRig rig(GetParam());
        const auto start = std::chrono::steady_clock::now();
        truthful += c.Run(rig);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (ms > slowestMs) slowestMs = ms, slowest = c.Name;
        ++cases;
    }
    std::printf("%s settle table: %d cases, %d first calls truthful, slowest %.0f ms (%s)\n",
                SimLinkName(GetParam()), cases, truthful, slowestMs, slowest.c_str());
}

// A service of several machines: the machine that ran a receipt keeps its intent where another can
// read it (the mirror); the machine that takes the register over adopts it and settles the receipt
// from the fiscal storage. A machine that lost the register sends nothing (the send gate).
TEST(IntentMachines, TakenOverAndSettledFromTheStorage) {
    TLog::SetLogLevel(0);
    TScopedLinkTimings timings{QuickTimings()};
    enum class TEnd { Made, NeverRun, OtherStorage, NotAnIntent, MirrorRefuses, GateClosed };
    struct TCase {
        const char* Name;
        TEnd End;
    } const kCases[] = {
        {"the close ran: registered, with its number and sign", TEnd::Made},
        {"the close never ran: not registered", TEnd::NeverRun},
        {"another storage's intent is not adopted", TEnd::OtherStorage},
        {"text that is no intent is not adopted", TEnd::NotAnIntent},
        {"the shared journal refuses the intent: no final command", TEnd::MirrorRefuses},
        {"the gate is closed: nothing is sent", TEnd::GateClosed},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        TRig rig(TSimLink::Tcp);
        const std::uint32_t last = rig.Sim.Status().LastDocument;
        auto first = rig.Driver();
        std::string mirrored;
        first->SetIntentMirror([&](const TIntent& AIntent, std::string& AError) {
            if (c.End == TEnd::MirrorRefuses) {
                AError = "journal gone";
                return false;
            }
            mirrored = IntentText(AIntent);
            return true;
        });
        if (c.End == TEnd::GateClosed) first->SetSendGate([] { return false; });
        if (c.End == TEnd::Made || c.End == TEnd::NeverRun || c.End == TEnd::OtherStorage ||
            c.End == TEnd::NotAnIntent)
            rig.LoseTheOutcome(c.End == TEnd::NeverRun);
        const int commands = rig.Sim.Status().Commands;
        first->SetIntentReference("job-7");
        const TSale sale = Sell(*first, Sale("Молоко", "61.20"));
        first->SetIntentReference({});
        EXPECT_NE(sale.Result, 0);
        rig.Sim.ClearFaults();
        rig.Sim.EndDelay();
        if (c.End == TEnd::MirrorRefuses || c.End == TEnd::GateClosed) {
            EXPECT_EQ(rig.Receipts(6120), 0);
            EXPECT_TRUE(mirrored.empty());
            if (c.End == TEnd::GateClosed) {
                EXPECT_EQ(rig.Sim.Status().Commands, commands);
            }
            const auto& intent = first->LastIntent();
            EXPECT_TRUE(!intent || intent->State != TIntent::TState::Pending);
            continue;
        }
        ASSERT_FALSE(mirrored.empty());
        EXPECT_EQ(rig.Receipts(6120), c.End == TEnd::NeverRun ? 0 : 1);
        auto second = rig.Workstation();
        std::string text = mirrored;
        if (c.End == TEnd::OtherStorage) {
            const auto at = text.find("register=");
            ASSERT_NE(at, std::string::npos);
            text.insert(at + 9, "X");
        }
        if (c.End == TEnd::NotAnIntent) text = "fr-intent 1\nnonsense";
        const std::int32_t adopted = second->AdoptIntent(text);
        if (c.End == TEnd::OtherStorage || c.End == TEnd::NotAnIntent) {
            EXPECT_EQ(adopted, errInvalidParameter) << second->LastResultDescription();
            TDriver::TIntentReport report;
            EXPECT_EQ(second->SettleIntent(report, "job-7"), 0);
            EXPECT_EQ(report.State, TDriver::TIntentReport::TState::None);
            continue;
        }
        ASSERT_EQ(adopted, 0) << second->LastResultDescription();
        TDriver::TIntentReport report;
        ASSERT_EQ(second->SettleIntent(report, "job-7"), 0) << second->LastResultDescription();
        if (c.End == TEnd::NeverRun) {
            EXPECT_EQ(report.State, TDriver::TIntentReport::TState::NotRegistered);
        } else {
            EXPECT_EQ(report.State, TDriver::TIntentReport::TState::Registered);
            EXPECT_EQ(report.DocumentNumber, static_cast<std::int64_t>(last + 1));
            EXPECT_EQ(report.FiscalSign, std::to_string(rig.Sim.Documents()[last].Sign));
        }
        // Adopting it again changes nothing.
        EXPECT_EQ(second->AdoptIntent(text), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, IntentScenario, ::testing::Values(TSimLink::Tcp, TSimLink::Pty),
                         [](const auto& info) { return std::string(SimLinkName(info.param)); });

}  // namespace
}  // namespace fr::test
