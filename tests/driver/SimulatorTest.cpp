// TDriver against the simulated register over the real links: TCP on loopback and a
// pseudo-terminal reached as a COM port.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "core/Simulator.h"
#include <fmt/format.h>

#include "driver/Driver.h"
#include "framework/ErrorCodes.h"
#include "framework/Log.h"
#include "framework/TestDriver.h"
#include "platform/Encoding.h"
#include "platform/System.h"
#include "platform/TempDir.h"
#include "transport/LinkTimings.h"

namespace fr::test {
namespace {

using sim::TFault;
using sim::TFaultKind;
using sim::TSimulator;

// Selects the link each test instance runs over; TransportName turns it into the suffix of the
// instantiated test names, such as Transports/SimulatorTest.CutAfterDocumentReachesThePaper/Tcp.
enum class TTransport { Tcp, Pty };

// In Pty runs the simulator serves its pseudo-terminal as this COM number and the driver's
// PortNumber setting is given the same number, so Open reaches the simulator.
constexpr int kComNumber = 5;

std::string TransportName(const ::testing::TestParamInfo<TTransport>& AInfo) {
    return AInfo.param == TTransport::Tcp ? "Tcp" : "Pty";
}

// Inodes of the sockets this process holds.
std::set<unsigned long> OwnSocketInodes() {
    std::set<unsigned long> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // Socket descriptors read as "socket:[N]"; skipping the 8 characters of the prefix leaves
        // "12345]" for "socket:[12345]", and stoul stops at the bracket, giving 12345. A
        // descriptor that cannot be read sets ec and is skipped.
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(std::stoul(target.substr(8)));
    }
    return inodes;
}

// Established TCP connections of this process towards APort.
int ConnectionsTo(std::uint16_t APort) {
    // The simulator runs in this process too, so both ends of a loopback connection appear here;
    // the remote-port test below keeps only the driver's end, because the simulator's accepted
    // socket has APort as its local port.
    const auto inodes = OwnSocketInodes();
    int count = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line of each table is the column header, not a connection.
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
            unsigned long inode = 0;
            // Columns in table order: slot, local and remote address, hex state, queues, timer,
            // retransmits, uid, timeout, then the inode matched against this process's sockets.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            const auto colon = remote.rfind(':');
            if (colon == std::string::npos) continue;
            // The address is "HEXADDR:HEXPORT", so the port is parsed in base 16: "0100007F:1E72"
            // gives 7794.
            const unsigned port = std::stoul(remote.substr(colon + 1), nullptr, 16);
            // State "01" is an established connection; listening and closing sockets are left out,
            // so a connection the driver already shut down is not counted.
            if (port == APort && state == "01" && inodes.count(inode)) ++count;
        }
    }
    return count;
}

// Descriptors of this process open on APath.
int DescriptorsOn(const std::string& APath) {
    std::error_code ec;
    // The path is made canonical so it compares equal to the targets read from /proc/self/fd; a
    // path that does not exist yet counts as no descriptors.
    const auto wanted = std::filesystem::canonical(APath, ec);
    if (ec) return 0;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // ec is reused; read_symlink clears it on success, so one failed entry does not hide the
        // next.
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target == wanted) ++count;
    }
    return count;
}

// Sleeps without waiting; runs AOnSleep with the number of the sleep first.
class TScriptedClock : public TDeviceClock {
public:
    // Time starts at the clock's epoch and moves only through Sleep, so waits in the driver take
    // no real time.
    std::chrono::steady_clock::time_point Now() const override { return FNow; }
    void Sleep(std::chrono::milliseconds ADuration) override {
        FNow += ADuration;
        // Only sleeps of exactly the paper-wait interval count as polls; OnPaperPoll gets the
        // count after the increment, so its first call sees 1.
        if (ADuration == kPaperWaitPollInterval) ++PaperPolls;
        if (OnPaperPoll && ADuration == kPaperWaitPollInterval) OnPaperPoll(PaperPolls);
    }
    std::function<void(int)> OnPaperPoll;
    int PaperPolls = 0;

private:
    std::chrono::steady_clock::time_point FNow{};
};

// Each test runs once per transport against a fresh simulator, driver and data folder.
class SimulatorTest : public ::testing::TestWithParam<TTransport> {
protected:
    void SetUp() override {
        SetHostExeNameForTests("1cv8.exe");
        // Open reads the register's width, so the tests expect 42 unless a setting overrides it.
        Sim.SetLineWidth(42);
        Driver = TBaseDriver::Create<TDriver>();
        Driver->SetClock(&Clock);
        if (GetParam() == TTransport::Tcp) {
            // Port 0 lets the simulator take a free port; the one returned is both the driver's
            // IPPort and what ConnectionsTo looks for.
            Port = Sim.StartTcp(0);
            Set("PortNumber", TVariant(9999));
            Set("IPAddress", TVariant("127.0.0.1"));
            Set("IPPort", TVariant(static_cast<int>(Port)));
        } else {
            Slave = Sim.StartPty(kComNumber);
            // Records the descriptors the simulator itself holds on the slave before the driver
            // exists, so LinkHeld counts only those above this baseline.
            SlaveOpenBySim = DescriptorsOn(Slave);
            Set("PortNumber", TVariant(kComNumber));
            Set("BaudRate", TVariant(115200));
        }
    }
    void TearDown() override {
        // The driver is released first, while the simulator and data folder are still there; then
        // the log and host-name globals are put back for the next test.
        Driver.reset();
        TLog::SetLogLevel(0);
        TLog::SetLogFileName("");
        SetHostExeNameForTests("");
    }

    bool Tcp() const { return GetParam() == TTransport::Tcp; }
    void Set(const char* AName, const TVariant& AValue) { ASSERT_TRUE(Driver->SetSettingValue(AName, AValue, true)); }
    TVariant Call(const char* AMethod, TParams& AParams) { return CallMethod(*Driver, AMethod, AParams); }
    bool Open() {
        TParams p(1);
        // Open counts as successful only when the method's result is the variant true.
        return Call("Open", p) == TVariant(true);
    }
    void Close() {
        TParams p(1);
        Call("Close", p);
    }
    // Whether the driver holds the link: a TCP connection or the serial port.
    bool LinkHeld() const {
        if (Tcp()) return ConnectionsTo(Port) > 0;
        return DescriptorsOn(Slave) > SlaveOpenBySim;
    }
    // Prints ALines lines; the paper runs out on the last one, which the register holds.
    void RunOutOfPaperWhilePrinting(int ALines) {
        // With 3 lines, the paper runs out after 2, so "строка 3" is the line left pending.
        Sim.SetPaperOutAfter(ALines - 1);
        const auto r = Driver->RunOperation("PrintTextDocument", [&] {
            for (int i = 1; i <= ALines; ++i) {
                const std::int32_t printed = Driver->Device()->PrintString(Utf8ToSingleByte("строка " + std::to_string(i)));
                // The first nonzero PrintString result ends the loop and becomes the operation's
                // result; the asserts that follow require the whole loop to return 0 and the
                // register to be left in submode 2.
                if (printed != 0) return printed;
            }
            return 0;
        });
        ASSERT_EQ(r, 0);
        ASSERT_EQ(Sim.Status().Submode, 2);
    }

    TTempAppData Data;  // before the simulator: the COM link lives in the data folder
    TSimulator Sim;
    TScriptedClock Clock;
    std::unique_ptr<TDriver> Driver;
    std::uint16_t Port = 0;
    std::string Slave;
    int SlaveOpenBySim = 0;
};

TEST_P(SimulatorTest, OpenReadsTheRegistersWidthAndHoldsTheLinkOnlyOnSerial) {
    const auto before = Sim.Status();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Open()) << Driver->LastResultDescription();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto after = Sim.Status();

    // Differences of the simulator's counters before and after Open, so anything the fixture did
    // earlier does not count.
    const int commands = after.Commands - before.Commands;
    const int connections = after.Connections - before.Connections;
    // Over TCP: line length on connecting, the auto-cut flag, the storage's serial number, then
    // GetLineLength's own connection with its line-length query on connecting and its body.
    EXPECT_EQ(commands, Tcp() ? 5 : 4);
    // The connection count is only fixed over TCP, where GetLineLength opens a second connection.
    if (Tcp()) {
        EXPECT_EQ(connections, 2);
    }
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    // The numbers go into the test report as properties as well as onto the console.
    RecordProperty("OpenCommands", commands);
    RecordProperty("OpenMicroseconds", static_cast<int>(ms * 1000));
    std::cout << "[ measure  ] Open over " << (Tcp() ? "TCP" : "pty") << ": " << commands << " commands, "
              << connections << " connections, " << ms << " ms\n";

    EXPECT_EQ(Driver->LineLen(), 42);
    EXPECT_EQ(Driver->LastResultDescription(), "Ошибок нет");
    EXPECT_EQ(LinkHeld(), !Tcp()) << "TCP closes after every operation; the serial port stays open";
    // LinkHeld is sampled inside the operation; over TCP this shows that a connection is made for
    // the operation even though none stays after Open.
    EXPECT_EQ(Driver->RunOperation("DeviceTest", [&] { return LinkHeld() ? 0 : 1; }), 0)
        << "an operation holds the link while it runs";

    // The second slot, p[1], receives the line length.
    TParams p(2);
    EXPECT_EQ(Call("GetLineLength", p), TVariant(true));
    EXPECT_EQ(p[1], TVariant(42));
    EXPECT_EQ(LinkHeld(), !Tcp());

    Close();
    EXPECT_FALSE(LinkHeld());
}

TEST_P(SimulatorTest, MaxReceiptRowLengthOverridesTheRegistersWidth) {
    // Set before Open, so the 48 replaces the 42 the register reports.
    Set("MaxReceiptRowLength", TVariant(48));
    ASSERT_TRUE(Open());
    EXPECT_EQ(Driver->LineLen(), 48);
    TParams p(2);
    EXPECT_EQ(Call("GetLineLength", p), TVariant(true));
    EXPECT_EQ(p[1], TVariant(48));
}

TEST_P(SimulatorTest, SilentRegisterGives1007AndTheLinkIsReleased) {
    // Timings short enough that a register that never answers fails within a fraction of a second.
    TLinkTimings quick;
    quick.HandshakeTimeoutMs = 100;
    quick.InterByteTimeoutMs = 20;
    quick.PerByteTotalTimeoutMs = 100;
    quick.ReceiveTimeoutMs = 100;
    TScopedLinkTimings timings(quick);
    TFault silence;
    silence.Kind = TFaultKind::Silence;
    silence.Count = 0;
    Sim.AddFault(silence);
    Set("WriteLog", TVariant(true));
    Set("LogDir", TVariant(Data.Path() + "log"));

    // Open must fail, leave the driver disabled and release the link, and the log must hold the
    // failure in the Enable line format with the same code and description the driver reports.
    EXPECT_FALSE(Open());
    const std::int32_t code = Driver->LastResultCode();
    // Over TCP a silent peer is the link's receive time-out.
    if (Tcp()) {
        EXPECT_TRUE(code == errNoResponse || code == 606) << code;
    } else {
        EXPECT_EQ(code, errNoResponse);
    }
    EXPECT_FALSE(Driver->Enabled());
    EXPECT_FALSE(LinkHeld());
    const std::string log = ReadFile(Driver->Log().LogFileName());
    EXPECT_NE(log.find(fmt::format("ERROR\tTDriver: \tEnable [{}] - {}\r\n", code, Driver->LastResultDescription())),
              std::string::npos)
        << log;
}

TEST_P(SimulatorTest, WrongPasswordIsRefusedAndTheLinkIsReleased) {
    // The simulator now expects 31, so Open with the driver's default password is refused; setting
    // ConnectPassword to 31 lets the same Open through.
    Sim.SetPassword(31);
    EXPECT_FALSE(Open());
    EXPECT_EQ(Driver->LastResultCode(), 79);
    EXPECT_FALSE(Driver->Enabled());
    EXPECT_FALSE(LinkHeld());

    Set("ConnectPassword", TVariant(31));
    EXPECT_TRUE(Open()) << Driver->LastResultDescription();
}

TEST_P(SimulatorTest, InterruptedPrintIsContinuedBeforeTheNextDocument) {
    ASSERT_TRUE(Open());
    RunOutOfPaperWhilePrinting(3);
    // Paper back: the register moves from submode 2 to 3, the pending line not yet printed.
    Sim.SetPaper(true);
    ASSERT_EQ(Sim.Status().Submode, 3);

    // CheckPrintState finishes the held document before reporting errPreviousDocumentPrinted; the
    // tape then holds four entries, the three lines and a cut.
    EXPECT_EQ(Driver->RunOperation("PrintTextDocument", [&] { return Driver->CheckPrintState(); }),
              errPreviousDocumentPrinted);
    EXPECT_EQ(Driver->LastResultDescription(), "Завершена печать предыдущего чека (документа)");
    EXPECT_EQ(Sim.Status().Submode, 0);
    const auto tape = Sim.Tape();
    ASSERT_EQ(tape.size(), 4u);
    EXPECT_EQ(tape[2].Text, "строка 3");
    EXPECT_EQ(tape.back().Kind, sim::TTapeEntry::TKind::Cut) << "the cut its print never reached";
    EXPECT_EQ(LinkHeld(), !Tcp());

    // Nothing is pending any more.
    EXPECT_EQ(Driver->RunOperation("PrintTextDocument", [&] { return Driver->CheckPrintState(); }), 0);
}

TEST_P(SimulatorTest, PaperNeverLoadedGives3027AfterAHundredPolls) {
    ASSERT_TRUE(Open());
    RunOutOfPaperWhilePrinting(2);
    // The paper never comes back, so the wait gives up after kPaperWaitPolls polls; only "строка
    // 1" is on the tape and the register still holds the document.
    EXPECT_EQ(Driver->RunOperation("PrintTextDocument", [&] { return Driver->WaitPrintCompletion(); }),
              errPrintFailed);
    EXPECT_EQ(Clock.PaperPolls, kPaperWaitPolls);
    EXPECT_EQ(Sim.Status().Submode, 2) << "the document stays with the register";
    EXPECT_EQ(Sim.Tape().size(), 1u);
}

TEST_P(SimulatorTest, PaperLoadedWhileWaitingIsContinuedAndThePrintCompletes) {
    ASSERT_TRUE(Open());
    RunOutOfPaperWhilePrinting(2);
    Clock.OnPaperPoll = [&](int APoll) {
        // Paper comes back on the fifth poll, so the wait ends after exactly 5 polls with "строка
        // 2" printed.
        if (APoll == 5) Sim.SetPaper(true);
    };
    EXPECT_EQ(Driver->RunOperation("PrintTextDocument", [&] { return Driver->WaitPrintCompletion(); }), 0);
    EXPECT_EQ(Clock.PaperPolls, 5);
    EXPECT_EQ(Sim.Status().Submode, 0);
    ASSERT_EQ(Sim.Tape().size(), 2u);
    EXPECT_EQ(Sim.Tape().back().Text, "строка 2");
}

TEST_P(SimulatorTest, CutAfterDocumentReachesThePaper) {
    ASSERT_TRUE(Open());
    // The tape is cleared so only the feed and cut of this call remain: a feed of 3 lines, then
    // the cut.
    Sim.ClearTape();
    EXPECT_EQ(Driver->RunOperation("PrintTextDocument", [&] {
        Driver->CutAfterDocument(false, false, 3);
        return 0;
    }), 0);
    const auto tape = Sim.Tape();
    ASSERT_EQ(tape.size(), 2u);
    EXPECT_EQ(tape[0].Kind, sim::TTapeEntry::TKind::Feed);
    EXPECT_EQ(tape[0].Count, 3);
    EXPECT_EQ(tape[1].Kind, sim::TTapeEntry::TKind::Cut);
    EXPECT_EQ(tape[1].Flags, 1) << "partial cut";
}

// Every test above runs twice, once on each transport.
INSTANTIATE_TEST_SUITE_P(Transports, SimulatorTest, ::testing::Values(TTransport::Tcp, TTransport::Pty),
                         TransportName);

}  // namespace
}  // namespace fr::test
