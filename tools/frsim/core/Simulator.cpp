/*
 * Puts one TRegister behind one mutex, shared by the link thread and the control methods, so every
 * command and every control call reaches the register in turn. The link server hands each received
 * message to TShared::Handle. Handle applies the queued faults, lets the register answer unless a
 * fault refuses or withholds the command, caps the answer and wakes any WaitUntil caller. The
 * public setters take the same lock and forward to the register. A line-based text interface
 * (Control) parses operator commands into these calls, and SaveFile/LoadFile keep the register
 * state as JSON.
 */
#include "Simulator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Link.h"
#include "Register.h"
#include "platform/Errors.h"
#include "platform/System.h"

namespace fr::sim {

// State reached from both the link thread and the simulator's methods. It is held by shared_ptr,
// so the link's callbacks keep it alive even after the simulator drops its own reference.
struct TSimulator::TShared {
    explicit TShared(TRegister::TSteadyNow now) : Reg(std::move(now)) {}
    mutable std::mutex Lock;
    // Notified after every command the register has handled (for WaitUntil).
    std::condition_variable Handled;
    TRegister Reg;
    std::vector<TFault> Faults;
    int Connections = 0;
    int Commands = 0;
    TLinkBehaviour Behaviour;
    std::function<void(std::uint32_t)> Observer;

    // Plans the link's reaction to one received message and, unless a fault withholds it, runs the
    // command on the register; the whole step runs under Lock.
    TPlan Handle(const TBytes& m) {
        std::lock_guard<std::mutex> g(Lock);
        ++Commands;
        std::uint16_t code = 0;
        // Codes 0xFE and 0xFF start a two-byte command code: FF 45 gives 0xFF45, while 10 gives
        // 0x10. A lone FF byte counts as code 0xFF.
        if (!m.empty()) code = m[0] >= 0xFE && m.size() > 1 ? static_cast<std::uint16_t>(m[0] << 8 | m[1]) : m[0];
        TPlan plan;
        plan.ResendAtOnce = Behaviour.ResendAtOnce;
        std::optional<int> refuse;
        // Every matching fault in the list applies to this message, so several faults combine into
        // one plan.
        for (auto it = Faults.begin(); it != Faults.end();) {
            // A fault tied to a command ignores every other code and keeps its After and Count
            // untouched.
            if (it->Command && *it->Command != code) {
                ++it;
                continue;
            }
            // After counts matching messages that pass unharmed before the fault starts to act:
            // with After 2 the third matching message is the first hit.
            if (it->After > 0) {
                --it->After;
                ++it;
                continue;
            }
            switch (it->Kind) {
            case TFaultKind::Silence: plan.Silence = true; break;
            case TFaultKind::Nak: plan.Nak = true; break;
            case TFaultKind::BadCheck: plan.BadCheck = true; break;
            case TFaultKind::NoAck: plan.NoAck = true; break;
            case TFaultKind::Uncollected: plan.Uncollected = true; break;
            case TFaultKind::Split:
                plan.BitRate = it->BitRate > 0 ? it->BitRate : 9600;
                plan.PieceSize = it->PieceSize > 0 ? it->PieceSize : 1;
                break;
            // Delays of several matching faults add up: 100 and 250 give 350 ms.
            case TFaultKind::Delay: plan.DelayMs += std::max(0, it->DelayMs); break;
            case TFaultKind::Disconnect: plan.Disconnect = true; break;
            case TFaultKind::Refuse: refuse = it->Code; break;
            case TFaultKind::DropAfterExecute: plan.Drop = true; break;
            // Deaf replaces, rather than adds to, any delay summed so far in this pass.
            case TFaultKind::Deaf:
                plan.Deaf = true;
                plan.DelayMs = std::max(0, it->DelayMs);
                break;
            }
            // Count 0 keeps the fault until it is cleared; a positive count is spent one per hit
            // and the fault is erased on its last one.
            if (it->Count > 0 && --it->Count == 0)
                it = Faults.erase(it);
            else
                ++it;
        }
        // For these faults the register never sees the command and Handled is not notified, though
        // Commands has already been counted.
        if (plan.Silence || plan.Nak || plan.Deaf) return plan;
        if (refuse) {
            // A refusal echoes the command code (one or two bytes, as above) followed by the
            // refusal code, and the register is not run. For 0xFF45 refused with 80 the answer is
            // FF 45 50.
            std::size_t codeLen = !m.empty() && m[0] >= 0xFE ? std::min<std::size_t>(2, m.size()) : std::min<std::size_t>(1, m.size());
            plan.Answer.assign(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(codeLen));
            plan.Answer.push_back(static_cast<std::uint8_t>(*refuse));
        } else {
            plan.Answer = Reg.Execute(m);
            // The observer runs on the link thread while Lock is held, with the number of the
            // register's last document.
            if (Observer) Observer(Reg.Status().LastDocument);
        }
        // Answers are capped at 255 bytes; anything past that is dropped.
        if (plan.Answer.size() > 255) plan.Answer.resize(255);
        // Wakes WaitUntil callers so they test their condition against the new state.
        Handled.notify_all();
        return plan;
    }
};

TSimulator::TSimulator(TLinkTimings timings, TSteadyNow steadyNow)
    : FShared(std::make_shared<TShared>(std::move(steadyNow))), FTimings(timings) {}

TSimulator::~TSimulator() { Stop(); }

// The link thread keeps the shared state alive on its own.
std::unique_ptr<TLinkServer> TSimulator::MakeLink(const std::shared_ptr<TShared>& shared, TLinkTimings t) {
    // Builds a link server whose callbacks capture the shared state by value. The connection
    // callback counts each new connection under the lock and tells the link whether an uncollected
    // answer survives it.
    return std::make_unique<TLinkServer>(
        t, [shared](const TBytes& m) { return shared->Handle(m); },
        [shared] {
            std::lock_guard<std::mutex> g(shared->Lock);
            ++shared->Connections;
            return shared->Behaviour.KeepAnswerOnReconnect;
        });
}

// Any running link is stopped first, so at most one link serves the register at a time. The port
// that ListenTcp reports is returned.
std::uint16_t TSimulator::StartTcp(std::uint16_t port, const std::vector<std::string>& AAlso) {
    Stop();
    auto link = MakeLink(FShared, FTimings);
    std::uint16_t p = link->ListenTcp(port, AAlso);
    link->Start();
    FLink = std::move(link);
    return p;
}

// Opens a pseudo-terminal and returns its slave path. With a positive comNumber it also places a
// COMn symlink to that path in the application data directory.
std::string TSimulator::StartPty(int comNumber) {
    Stop();
    auto link = MakeLink(FShared, FTimings);
    std::string slave = link->OpenPty();
    if (comNumber > 0) {
        std::string dir = CommonAppDataDir() + kModuleBaseName;
        ForceDirectories(dir);
        std::string path = dir + "/COM" + std::to_string(comNumber);
        struct stat st {};
        // A stale symlink is replaced, but a regular file or directory under that name is refused
        // with an error. The link is then destroyed unstarted, and FLink stays empty because Stop
        // ran first.
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) throw EFrError(path + " exists and is not a link; not replaced");
            ::unlink(path.c_str());
        }
        if (::symlink(slave.c_str(), path.c_str()) != 0) throw EOSError("symlink " + path, errno);
        FComLink = path;
    }
    link->Start();
    FLink = std::move(link);
    return slave;
}

std::string TSimulator::ComLinkPath() const { return FComLink; }

void TSimulator::SetLinkBehaviour(const TLinkBehaviour& behaviour) {
    std::lock_guard<std::mutex> g(FShared->Lock);
    FShared->Behaviour = behaviour;
}

TLinkBehaviour TSimulator::LinkBehaviour() const {
    std::lock_guard<std::mutex> g(FShared->Lock);
    return FShared->Behaviour;
}

namespace {

// Reads up to count bytes from position from as an unsigned little-endian number and stops quietly
// at the end of b. For example 10 27 gives 10000.
std::uint64_t LittleEndian(const TBytes& b, std::size_t from, std::size_t count) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < count && from + i < b.size(); ++i) v |= std::uint64_t{b[from + i]} << (8 * i);
    return v;
}

// Calls f(tag, value) for each TLV of a record list.
template <class F>
void EachTlv(const TBytes& data, F f) {
    // Each record is a 2-byte tag and a 2-byte length, both little-endian, followed by the value.
    // A record whose length runs past the end stops the walk, and fewer than 4 trailing bytes are
    // ignored.
    for (std::size_t at = 0; at + 4 <= data.size();) {
        const auto tag = static_cast<std::uint16_t>(LittleEndian(data, at, 2));
        const std::size_t len = LittleEndian(data, at + 2, 2);
        if (at + 4 + len > data.size()) return;
        f(tag, TBytes(data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                      data.begin() + static_cast<std::ptrdiff_t>(at + 4 + len)));
        at += 4 + len;
    }
}

}  // namespace

// Converts the stored storage documents into summaries, taking the total from tag 1020 and one
// position per tag 1059. The lock is held for the whole walk.
std::vector<TSimDocument> TSimulator::Documents() const {
    std::lock_guard<std::mutex> g(FShared->Lock);
    std::vector<TSimDocument> out;
    for (const TFnDocument& d : FShared->Reg.FDocs) {
        TSimDocument doc;
        doc.Number = d.Number;
        doc.Type = d.Type;
        doc.Sign = d.Sign;
        for (const TBytes& tlv : d.Tlvs) {
            EachTlv(tlv, [&](std::uint16_t tag, const TBytes& value) {
                // If a document holds several 1020 records, the last one read sets the total.
                if (tag == 1020) doc.Total = static_cast<std::int64_t>(LittleEndian(value, 0, value.size()));
                if (tag != 1059) return;
                TSimDocument::TPosition pos;
                // A 1059 value is itself a TLV list; its 1030 gives the position name and its 1043
                // the position sum.
                EachTlv(value, [&](std::uint16_t inner, const TBytes& v) {
                    if (inner == 1030) pos.Name = v;
                    if (inner == 1043) pos.Sum = LittleEndian(v, 0, v.size());
                });
                doc.Positions.push_back(std::move(pos));
            });
        }
        out.push_back(std::move(doc));
    }
    return out;
}

// Stops the link before removing the COMn symlink, so the link stops serving before the name
// disappears. Calling Stop with nothing running does nothing.
void TSimulator::Stop() {
    if (FLink) {
        FLink->Stop();
        FLink.reset();
    }
    if (!FComLink.empty()) {
        ::unlink(FComLink.c_str());
        FComLink.clear();
    }
}

bool TSimulator::Running() const { return FLink && FLink->Running(); }

// Runs a command straight on the register. It skips the faults, the Commands counter, the observer
// and the Handled notification.
TBytes TSimulator::Execute(const TBytes& message) {
    std::lock_guard<std::mutex> g(FShared->Lock);
    return FShared->Reg.Execute(message);
}

// Takes the shared lock for the rest of the enclosing function body.
#define FR_LOCKED std::lock_guard<std::mutex> lockGuard(FShared->Lock)

void TSimulator::SetFiscal(bool fiscal) { FR_LOCKED; FShared->Reg.SetFiscal(fiscal); }
// Throws when the register refuses to open the shift.
void TSimulator::OpenShift() {
    FR_LOCKED;
    if (!FShared->Reg.OpenShiftDirect()) throw EFrError("the shift cannot be opened (FN not fiscal or shift open)");
}
void TSimulator::SetLineWidth(int width) { FR_LOCKED; FShared->Reg.SetLineWidth(width); }
void TSimulator::SetClock(std::int64_t t) { FR_LOCKED; FShared->Reg.SetClock(t); }
void TSimulator::AdvanceClock(std::int64_t s) { FR_LOCKED; FShared->Reg.AdvanceClock(s); }
void TSimulator::SetClockRunning(bool r) { FR_LOCKED; FShared->Reg.SetClockRunning(r); }
void TSimulator::SetPaper(bool loaded) { FR_LOCKED; FShared->Reg.SetPaper(loaded); }
void TSimulator::SetPaperOutAfter(int lines) { FR_LOCKED; FShared->Reg.SetPaperOutAfter(lines); }
void TSimulator::SetPrintMillis(int ms) { FR_LOCKED; FShared->Reg.SetPrintMillis(ms); }
void TSimulator::SetReadOutPositions(bool on) { FR_LOCKED; FShared->Reg.SetReadOutPositions(on); }
void TSimulator::SetFnWarnings(std::uint8_t f) { FR_LOCKED; FShared->Reg.SetFnWarnings(f); }
void TSimulator::SetFnSerial(const std::string& serial) { FR_LOCKED; FShared->Reg.SetFnSerial(serial); }
std::string TSimulator::FnSerial() { FR_LOCKED; return FShared->Reg.FnSerial(); }
void TSimulator::SetPassword(std::uint32_t p) { FR_LOCKED; FShared->Reg.SetPassword(p); }
void TSimulator::MarkDocumentsSent() { FR_LOCKED; FShared->Reg.MarkSent(); }

void TSimulator::SetCommandObserver(std::function<void(std::uint32_t)> observer) {
    FR_LOCKED;
    FShared->Observer = std::move(observer);
}

// The register's status with the link counters added, read in one locked step.
TSimStatus TSimulator::Status() const {
    FR_LOCKED;
    TSimStatus s = FShared->Reg.Status();
    s.Connections = FShared->Connections;
    s.Commands = FShared->Commands;
    return s;
}

// Checks the condition under the lock at once and again after each handled command, up to timeout.
// It returns the condition's last result. Only commands that pass through Handle wake it; control
// setters and Execute do not.
bool TSimulator::WaitUntil(const std::function<bool(const TSimStatus&)>& condition,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(FShared->Lock);
    return FShared->Handled.wait_for(lock, timeout, [&] {
        TSimStatus s = FShared->Reg.Status();
        s.Connections = FShared->Connections;
        s.Commands = FShared->Commands;
        return condition(s);
    });
}

void TSimulator::AddFault(const TFault& f) { FR_LOCKED; FShared->Faults.push_back(f); }
// Forwarded without the shared lock and ignored when no link exists.
void TSimulator::EndDelay() {
    if (FLink) FLink->EndDelay();
}
void TSimulator::ClearFaults() { FR_LOCKED; FShared->Faults.clear(); }
std::vector<TFault> TSimulator::Faults() const { FR_LOCKED; return FShared->Faults; }

std::vector<TTapeEntry> TSimulator::Tape() const { FR_LOCKED; return FShared->Reg.Tape(); }
void TSimulator::ClearTape() { FR_LOCKED; FShared->Reg.ClearTape(); }

// Tape() copies the tape under the lock, so the text is built without holding it.
std::string TSimulator::TapeText() const {
    std::string out;
    for (const TTapeEntry& e : Tape()) {
        switch (e.Kind) {
        case TTapeEntry::TKind::Line: {
            std::string t = e.Text;
            for (char& c : t) {
                // Any other control byte becomes a space, so each entry stays on one line.
                if (c == '\x1F') c = '=';  // the register prints 0x1F as its "=" glyph
                else if (static_cast<unsigned char>(c) < 0x20) c = ' ';
            }
            out += t;
            break;
        }
        case TTapeEntry::TKind::Ean13: out += "[EAN-13 " + e.Text + "]"; break;
        case TTapeEntry::TKind::Qr: out += fmt::format("[QR size {}: {}]", e.Count, e.Text); break;
        case TTapeEntry::TKind::Feed: out += fmt::format("[feed {}]", e.Count); break;
        case TTapeEntry::TKind::Cut: out += e.Flags ? "-------- partial cut --------" : "---------- full cut ----------"; break;
        }
        out += '\n';
    }
    return out;
}

nlohmann::json TSimulator::SaveJson() const { FR_LOCKED; return FShared->Reg.ToJson(); }
void TSimulator::LoadJson(const nlohmann::json& j) { FR_LOCKED; FShared->Reg.FromJson(j); }

// SaveJson takes the lock only while the state is converted; the file itself is written without
// it.
void TSimulator::SaveFile(const std::string& path) const {
    std::string text = SaveJson().dump(1);
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) throw EOSError("cannot write " + tmp, errno);
        f << text << '\n';
        // A failed flush is reported here, before the rename could put an incomplete file in
        // place.
        if (!f.flush()) throw EOSError("cannot write " + tmp, errno);
    }
    // Replaced in one step, so a crash never leaves half a state behind.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) throw EOSError("cannot replace " + path, errno);
}

// Parses without exceptions; malformed JSON or a value that is not an object is reported as an
// EFrError, and the state is left unchanged.
void TSimulator::LoadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw EOSError("cannot read " + path, errno);
    nlohmann::json j = nlohmann::json::parse(f, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw EFrError(path + ": not a simulator state (JSON object)");
    LoadJson(j);
}

// ---- text control interface ----

namespace {

// Splits on whitespace; runs of spaces give no empty words.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// Accepts one optional leading '+' and requires the whole string to be a number in the given base:
// "+5" gives 5, while "5x" and "" give nothing.
template <class T>
std::optional<T> Number(std::string_view s, int base = 10) {
    T v{};
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Returns whether s is a recognised on/off word and sets v only when it is.
bool OnOff(const std::string& s, bool& v) {
    if (s == "on" || s == "1" || s == "yes" || s == "true") return v = true, true;
    if (s == "off" || s == "0" || s == "no" || s == "false") return v = false, true;
    return false;
}

// Accepts a date alone (3 fields) or a full date and time (6 fields). Any character after the
// seconds makes 7 fields and is rejected. The value is read as UTC seconds.
std::optional<std::int64_t> ParseDateTime(const std::string& s) {
    int y, mo, d, h = 0, mi = 0, se = 0;
    char tail = 0;
    int n = std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &se, &tail);
    if (n != 3 && n != 6) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59 || h < 0 || mi < 0 || se < 0)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    std::time_t t = timegm(&tm);
    std::tm back{};
    gmtime_r(&t, &back);
    // timegm normalises impossible days (30 February becomes early March), so a changed day or
    // month after the round trip marks the date invalid.
    if (back.tm_mday != d || back.tm_mon != mo - 1) return std::nullopt;  // 30 February
    return static_cast<std::int64_t>(t);
}

// Indexed by TFaultKind in both directions, so the order must match the enum's.
const char* kKinds[] = {"silence", "nak",   "badcheck", "noack",  "uncollected",
                        "split",   "delay", "disconnect", "refuse", "drop", "deaf"};

}  // namespace

const char* FaultKindName(TFaultKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < std::size(kKinds) ? kKinds[i] : "?";
}

// Parses KIND[:CMD][xCOUNT][=ARG] from the right. For example "refuse:ff45x3=80" gives arg 80,
// count 3, command 0xFF45 and kind refuse. No kind name contains 'x', so the first 'x' always
// marks the count. Without a count the TFault default is kept.
std::optional<TFault> TSimulator::ParseFault(const std::string& text) {
    std::string s = text;
    std::string arg;
    if (auto eq = s.find('='); eq != std::string::npos) {
        arg = s.substr(eq + 1);
        s.resize(eq);
    }
    std::string count;
    if (auto x = s.find('x'); x != std::string::npos) {
        count = s.substr(x + 1);
        s.resize(x);
    }
    std::string cmd;
    if (auto c = s.find(':'); c != std::string::npos) {
        cmd = s.substr(c + 1);
        s.resize(c);
    }
    TFault f;
    bool found = false;
    for (std::size_t i = 0; i < std::size(kKinds); ++i)
        if (s == kKinds[i]) {
            f.Kind = static_cast<TFaultKind>(i);
            found = true;
        }
    if (!found) return std::nullopt;
    if (!cmd.empty()) {
        auto v = Number<std::uint16_t>(cmd, 16);
        // The command is hexadecimal with at most four digits.
        if (!v || cmd.size() > 4) return std::nullopt;
        f.Command = *v;
    }
    if (!count.empty()) {
        auto v = Number<int>(count);
        if (!v || *v < 0) return std::nullopt;
        f.Count = *v;
    }
    // Refuse needs a code from 1 to 255 and Delay needs 0 to 600000 ms. Deaf takes an optional
    // delay and Split an optional RATE[/PIECE]. Every other kind rejects an argument.
    switch (f.Kind) {
    case TFaultKind::Refuse: {
        auto v = Number<int>(arg);
        if (!v || *v < 1 || *v > 255) return std::nullopt;
        f.Code = *v;
        break;
    }
    case TFaultKind::Deaf:
        if (arg.empty()) break;
        [[fallthrough]];
    case TFaultKind::Delay: {
        auto v = Number<int>(arg);
        if (!v || *v < 0 || *v > 600000) return std::nullopt;
        f.DelayMs = *v;
        break;
    }
    case TFaultKind::Split: {
        if (arg.empty()) break;
        std::string rate = arg, piece;
        if (auto sl = arg.find('/'); sl != std::string::npos) {
            rate = arg.substr(0, sl);
            piece = arg.substr(sl + 1);
        }
        auto r = Number<int>(rate);
        // The rate must be from 50 to 10000000 and the piece from 1 to 255 bytes. Values left
        // unset fall back in Handle to 9600 and 1.
        if (!r || *r < 50 || *r > 10000000) return std::nullopt;
        f.BitRate = *r;
        if (!piece.empty()) {
            auto p = Number<int>(piece);
            if (!p || *p < 1 || *p > 255) return std::nullopt;
            f.PieceSize = *p;
        }
        break;
    }
    default:
        if (!arg.empty()) return std::nullopt;
    }
    return f;
}

std::string TSimulator::ControlHelp() {
    return "commands:\n"
           "  status                      mode, submode, shift, documents, cash, clock\n"
           "  tape | tape clear           print the paper tape | clear it\n"
           "  paper on|off                load paper | take it out\n"
           "  paper after N               paper runs out after N more lines (-1: never)\n"
           "  clock +S | clock -S         move the register's clock by S seconds\n"
           "  clock YYYY-MM-DD[THH:MM:SS] set the register's clock\n"
           "  clock run|stop              let the clock run or stand still\n"
           "  fault FAULT                 add a fault, FAULT = KIND[:CMD][xCOUNT][=ARG]\n"
           "                              KIND: silence nak badcheck noack uncollected\n"
           "                              split(=RATE[/PIECE]) delay(=MS) disconnect\n"
           "                              refuse(=CODE) drop deaf(=MS); CMD hex (10, ff45);\n"
           "                              COUNT frames (default 1, 0 = until cleared)\n"
           "  faults | faults clear       list | clear the faults\n"
           "  resend now|enq              a NAKed answer is resent at once | at the next ENQ\n"
           "  reconnect keep|lose         an uncollected answer survives a new connection | not\n"
           "  fiscal on|off               register the FN with default data | unregister\n"
           "  shift open                  open a shift\n"
           "  width N                     line width (table 9, field 3)\n"
           "  printms N                   printing time of a document in ms (submode 5)\n"
           "  readout positions on|off    stored receipts read out with their positions | totals only\n"
           "  warnings N                  FN warning flags\n"
           "  sent                        all documents sent to the operator\n"
           "  save FILE | load FILE       state as JSON\n"
           "  help | quit\n";
}

// Runs one text command and returns its reply line. Each branch returns "ok" on success through
// the comma operator. A recognised word with bad arguments falls through to the final error. An
// EFrError thrown by the called methods becomes an "error:" reply.
std::string TSimulator::Control(const std::string& line) {
    auto w = Words(line);
    if (w.empty()) return "";
    const std::string& c = w[0];
    auto arg = [&w](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
    try {
        if (c == "help") return ControlHelp();
        if (c == "status") {
            TSimStatus s = Status();
            std::time_t t = static_cast<std::time_t>(s.Clock);
            std::tm tm{};
            gmtime_r(&t, &tm);
            return fmt::format(
                "mode {} submode {} fiscal {} fn-closed {} shift {} #{} receipts {} last-document {} "
                "backlog {} cash {}.{:02} clock {:04}-{:02}-{:02}T{:02}:{:02}:{:02} width {} paper {} "
                "connections {} commands {}\n",
                s.Mode, s.Submode, s.Fiscal, s.FnClosed, s.ShiftOpen ? "open" : "closed", s.ShiftNumber,
                s.ReceiptNumber, s.LastDocument, s.Backlog, s.CashKopecks / 100, s.CashKopecks % 100,
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, s.LineWidth,
                s.Paper ? "on" : "off", s.Connections, s.Commands);
        }
        if (c == "tape") {
            if (arg(1) == "clear") return ClearTape(), "ok\n";
            return TapeText();
        }
        if (c == "paper") {
            bool on;
            if (OnOff(arg(1), on)) return SetPaper(on), "ok\n";
            if (arg(1) == "after")
                if (auto n = Number<int>(arg(2)); n && *n >= -1) return SetPaperOutAfter(*n), "ok\n";
        }
        if (c == "clock") {
            std::string a = arg(1);
            if (a == "run" || a == "stop") return SetClockRunning(a == "run"), "ok\n";
            if (!a.empty() && a[0] == '-') {
                // "-S" is parsed without its sign and negated; "+S" relies on Number stripping the
                // '+'. Any other word is tried as a date.
                if (auto n = Number<std::int64_t>(a.substr(1))) return AdvanceClock(-*n), "ok\n";
            } else if (!a.empty() && a[0] == '+') {
                if (auto n = Number<std::int64_t>(a)) return AdvanceClock(*n), "ok\n";
            } else if (auto t = ParseDateTime(a)) {
                return SetClock(*t), "ok\n";
            }
        }
        if (c == "fault") {
            if (auto f = ParseFault(arg(1))) return AddFault(*f), "ok\n";
            return "error: bad fault '" + arg(1) + "'\n";
        }
        if (c == "faults") {
            if (arg(1) == "clear") return ClearFaults(), "ok\n";
            std::string out;
            for (const TFault& f : Faults())
                out += fmt::format("{}{} x{}\n", FaultKindName(f.Kind),
                                   f.Command ? fmt::format(":{:X}", *f.Command) : "", f.Count);
            return out.empty() ? "no faults\n" : out;
        }
        if (c == "resend" && (arg(1) == "now" || arg(1) == "enq")) {
            TLinkBehaviour b = LinkBehaviour();
            b.ResendAtOnce = arg(1) == "now";
            return SetLinkBehaviour(b), "ok\n";
        }
        if (c == "reconnect" && (arg(1) == "keep" || arg(1) == "lose")) {
            TLinkBehaviour b = LinkBehaviour();
            b.KeepAnswerOnReconnect = arg(1) == "keep";
            return SetLinkBehaviour(b), "ok\n";
        }
        if (c == "fiscal") {
            bool on;
            if (OnOff(arg(1), on)) return SetFiscal(on), "ok\n";
        }
        if (c == "shift" && arg(1) == "open") return OpenShift(), "ok\n";
        if (c == "width")
            if (auto n = Number<int>(arg(1)); n && *n >= 0 && *n <= 255) return SetLineWidth(*n), "ok\n";
        if (c == "readout" && arg(1) == "positions") {
            bool on;
            if (OnOff(arg(2), on)) return SetReadOutPositions(on), "ok\n";
        }
        if (c == "printms")
            if (auto n = Number<int>(arg(1)); n && *n >= 0) return SetPrintMillis(*n), "ok\n";
        if (c == "warnings")
            if (auto n = Number<int>(arg(1)); n && *n >= 0 && *n <= 255)
                return SetFnWarnings(static_cast<std::uint8_t>(*n)), "ok\n";
        if (c == "sent") return MarkDocumentsSent(), "ok\n";
        // Save and load need exactly one more word, so a path that contains spaces is rejected as
        // malformed.
        if (c == "save" && w.size() == 2) return SaveFile(w[1]), "ok\n";
        if (c == "load" && w.size() == 2) return LoadFile(w[1]), "ok\n";
    } catch (const EFrError& e) {
        return std::string("error: ") + e.what() + "\n";
    }
    return "error: unknown or malformed command '" + line + "' (try help)\n";
}

}  // namespace fr::sim
