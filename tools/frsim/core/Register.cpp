/*
 * Simulates a fiscal register's command set and its fiscal storage. Execute splits a message into
 * a one- or two-byte code (0xFE and 0xFF open two-byte codes) and a four-byte little-endian
 * password, and Run dispatches it, refusing commands that are not read-only while printing or
 * during a document read-out. Handlers change shared state: the settings tables, a clock kept as
 * Unix seconds over an injected steady clock, shift, receipt and correction flags, the till's
 * cash, and signed TLV documents in FDocs. Requisites staged by DocRequisite go into the next
 * document through TakePending, and printing reaches the tape through PrintEntry, which holds
 * entries once paper runs out.
 */
#include "Register.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "platform/Encoding.h"
#include "platform/Errors.h"

namespace fr::sim {

namespace {

constexpr std::uint8_t kOperator = 30;  // the administrator, whose password is the default
constexpr std::size_t kMaxTlv = 252;    // one TLV must fit an answer frame
// Total bytes of requisites DocRequisite may stage.
constexpr std::size_t kMaxPending = 2048;
// Items per receipt.
constexpr std::size_t kMaxItems = 100;
// The largest five-byte value, 2^40 - 1 kopecks; as an item's tax sum it asks the register to
// compute the tax.
constexpr std::uint64_t kMaxMoney = (1ULL << 40) - 1;

// Little-endian: PutLE(b, 0x0102, 2) appends 02 01; widths beyond 8 pad with zeros since v has
// only 64 bits.
void PutLE(TBytes& b, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
}

// Little-endian read of width bytes at off; b.at throws std::out_of_range when the bytes run out,
// so callers check sizes first.
std::uint64_t GetLE(const TBytes& b, std::size_t off, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(off + static_cast<std::size_t>(i));
    return v;
}

// Tag and length are two bytes each, little-endian, ahead of the value.
TBytes Tlv(std::uint16_t tag, const TBytes& value) {
    TBytes t;
    PutLE(t, tag, 2);
    PutLE(t, value.size(), 2);
    t.insert(t.end(), value.begin(), value.end());
    return t;
}
TBytes TlvByte(std::uint16_t tag, std::uint8_t v) { return Tlv(tag, TBytes{v}); }
TBytes TlvU32(std::uint16_t tag, std::uint64_t v) {
    TBytes b;
    PutLE(b, v, 4);
    return Tlv(tag, b);
}
// The shortest little-endian form, at least one byte: 1000 gives E8 03, 0 gives 00.
TBytes TlvVln(std::uint16_t tag, std::uint64_t v) {
    TBytes b;
    do {
        b.push_back(static_cast<std::uint8_t>(v));
        v >>= 8;
    } while (v);
    return Tlv(tag, b);
}
// Quantity in millionths as a floating-point VLN: decimal places, then the mantissa.
TBytes TlvFvln(std::uint16_t tag, std::uint64_t millionths) {
    // Trailing decimal zeros are stripped: 1500000 (1.5) becomes places 1 and mantissa 15, giving
    // value bytes 01 0F.
    std::uint8_t places = 6;
    while (places > 0 && millionths % 10 == 0) {
        millionths /= 10;
        --places;
    }
    TBytes b{places};
    do {
        b.push_back(static_cast<std::uint8_t>(millionths));
        millionths >>= 8;
    } while (millionths);
    return Tlv(tag, b);
}
// Six value bytes: two zeros, then the sign big-endian, unlike the other little-endian values.
TBytes TlvSign(std::uint16_t tag, std::uint32_t sign) {
    return Tlv(tag, TBytes{0, 0, static_cast<std::uint8_t>(sign >> 24),
                           static_cast<std::uint8_t>(sign >> 16), static_cast<std::uint8_t>(sign >> 8),
                           static_cast<std::uint8_t>(sign)});
}

// UTC breakdown; the register's clock is Unix seconds, shown without a time zone.
std::tm Split(std::int64_t t) {
    std::tm tm{};
    std::time_t tt = static_cast<std::time_t>(t);
    gmtime_r(&tt, &tm);
    return tm;
}

// Rejects an out-of-range month, hour, minute or second and a day below 1; timegm reads the fields
// as UTC.
std::optional<std::int64_t> Join(int y, int mo, int d, int h, int mi, int s) {
    if (mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
        return std::nullopt;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int dim = kDays[mo - 1] + (mo == 2 && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 1 : 0);
    if (d > dim) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(timegm(&tm));
}

// Kopecks as rubles with two places: 12345 gives 123.45.
std::string Money(std::uint64_t kop) { return fmt::format("{}.{:02}", kop / 100, kop % 100); }

// Strips bytes up to the space from both ends, control bytes and NUL included.
std::string Trim(std::string s) {
    auto blank = [](unsigned char c) { return c <= ' '; };
    while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

// An INN: 10 or 12 digits, trailing blanks allowed.
bool ValidInn(const TBytes& b) {
    // Trimming removes leading blanks as well as trailing ones before the length is checked.
    std::string s = Trim(std::string(b.begin(), b.end()));
    if (s.size() != 10 && s.size() != 12) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Table 1 (modes), 9 (printing), 17 (fiscal storage format), 18 (registration), 24 (automat).
bool KnownTable(int t) { return t == 1 || t == 9 || t == 17 || t == 18 || t == 24; }

// Exactly one of the six low bits: 0x04 passes, 0x06 and 0x40 fail.
bool OneTaxBit(std::uint8_t v) { return v != 0 && v < 0x40 && std::has_single_bit(v); }

// Answer carries only a result code; AnswerOp adds the operator number after Ok.
TBytes Answer(std::uint8_t code) { return TBytes{code}; }
TBytes AnswerOp() { return TBytes{rc::Ok, kOperator}; }

// Commands that read only: served while printing and, except 0xFF 0x3A, in data output.
const std::set<std::uint16_t> kReadOnly = {0x10,   0x11,   0x13,   0x1B,   0x1F,   0x2E,  0xFC,
                                           0xFF01, 0xFF09, 0xFF39, 0xFF40, 0xFF3A, 0xFF3B};

}  // namespace

// The clock starts at the wall time and advances with FSteadyNow, which falls back to steady_clock
// when none is injected.
TRegister::TRegister(TSteadyNow steadyNow) : FSteadyNow(std::move(steadyNow)) {
    if (!FSteadyNow) FSteadyNow = [] { return std::chrono::steady_clock::now(); };
    FClockRef = FSteadyNow();
    FClockBase = static_cast<std::int64_t>(std::time(nullptr));
    ResetTables();
}

// ---- schema and tables ----

const TRegister::TFieldDef* TRegister::Field(int table, int field) const {
    // Keys are table * 256 + field, unique while fields stay below 256; an unknown pair yields
    // nullptr, which callers answer with BadParam.
    static const std::map<int, TFieldDef> kSchema = {
        {1 * 256 + 1, {1, false, false, "Автоматическое обнуление наличности"}},
        {1 * 256 + 2, {1, false, false, "Звуковой сигнал"}},
        {1 * 256 + 3, {1, false, false, "Печать заголовка чека"}},
        {1 * 256 + 4, {1, false, false, "Печать рекламного текста"}},
        {1 * 256 + 5, {1, false, false, "Открытие денежного ящика"}},
        {1 * 256 + 6, {1, false, false, "Сохранение строк в буфере"}},
        {1 * 256 + 7, {1, false, false, "Автоматическая отрезка чека"}},
        {9 * 256 + 1, {1, false, false, "Номер шрифта"}},
        {9 * 256 + 2, {1, false, false, "Межстрочный интервал"}},
        {9 * 256 + 3, {1, false, false, "Ширина строки"}},
        {17 * 256 + 1, {1, false, false, "Режим ОФД"}},
        {17 * 256 + 17, {1, false, false, "Версия ФФД"}},
        {18 * 256 + 1, {20, true, true, "Заводской номер ККТ"}},
        {18 * 256 + 2, {12, true, true, "ИНН пользователя"}},
        {18 * 256 + 3, {20, true, true, "Регистрационный номер ККТ"}},
        {18 * 256 + 4, {16, true, true, "Заводской номер ФН"}},
        {18 * 256 + 5, {1, false, true, "Системы налогообложения"}},
        {18 * 256 + 6, {1, false, true, "Режим работы"}},
        {18 * 256 + 7, {128, true, false, "Наименование пользователя"}},
        {18 * 256 + 8, {64, true, false, "Кассир"}},
        {18 * 256 + 9, {128, true, false, "Адрес расчетов"}},
        {18 * 256 + 10, {64, true, false, "Наименование ОФД"}},
        {18 * 256 + 11, {64, true, false, "Адрес сервера ОФД"}},
        {18 * 256 + 12, {12, true, false, "ИНН ОФД"}},
        {18 * 256 + 13, {64, true, false, "Адрес сайта ФНС"}},
        {18 * 256 + 14, {128, true, false, "Место расчетов"}},
        {18 * 256 + 15, {64, true, false, "Адрес эл. почты отправителя"}},
        {18 * 256 + 16, {1, false, false, "Признак агента"}},
        {24 * 256 + 1, {20, true, false, "Номер автомата"}},
    };
    auto it = kSchema.find(table * 256 + field);
    return it == kSchema.end() ? nullptr : &it->second;
}

void TRegister::ResetTables() {
    // Every schema field starts as zero bytes of its size; fields 1..17 cover every entry in the
    // schema. The defaults follow.
    FTables.clear();
    for (int t : {1, 9, 17, 18, 24})
        for (int f = 1; f <= 17; ++f)
            if (const TFieldDef* def = Field(t, f)) FTables[t * 256 + f] = TBytes(def->Size, 0);
    FTables[9 * 256 + 3] = {48};
    FTables[17 * 256 + 17] = {2};
    // Text is converted to the single-byte encoding and truncated or zero-padded to the field's
    // size.
    auto setText = [this](int t, int f, const std::string& s) {
        TBytes& v = FTables[t * 256 + f];
        TBytes b = Utf8ToSingleByte(s);
        std::fill(v.begin(), v.end(), 0);
        std::copy_n(b.begin(), std::min(b.size(), v.size()), v.begin());
    };
    setText(18, 1, "00000000000000012345");
    setText(18, 4, FFnSerial);
    setText(18, 13, "www.nalog.gov.ru");
}

// operator[] creates an empty value for a key not yet present.
TBytes& TRegister::FieldValue(int table, int field) { return FTables[table * 256 + field]; }

// Text up to the first zero byte, trimmed; a missing field reads empty.
std::string TRegister::FieldText(int table, int field) const {
    auto it = FTables.find(table * 256 + field);
    if (it == FTables.end()) return {};
    std::string s;
    for (std::uint8_t c : it->second) {
        if (c == 0) break;
        s.push_back(static_cast<char>(c));
    }
    return Trim(s);
}

// As FieldText, passed through Cp1251ToCp866 for the document TLVs.
TBytes TRegister::FieldOem(int table, int field) const {
    std::string s = FieldText(table, field);
    return Cp1251ToCp866(TBytes(s.begin(), s.end()));
}

// First byte of the field, 0 when missing or empty.
std::uint8_t TRegister::FieldByte(int table, int field) const {
    auto it = FTables.find(table * 256 + field);
    return it == FTables.end() || it->second.empty() ? 0 : it->second[0];
}

// ---- clock, modes ----

std::int64_t TRegister::Now() const {
    // With the clock stopped Now stays at FClockBase; while running it adds the steady time since
    // FClockRef.
    if (!FClockRunning) return FClockBase;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(FSteadyNow() - FClockRef);
    return FClockBase + elapsed.count();
}

// Rebases both ends so Now returns t from here on.
void TRegister::SetClock(std::int64_t t) {
    FClockBase = t;
    FClockRef = FSteadyNow();
}

// Folds the time elapsed so far into the base before switching, so stopping or restarting never
// jumps: base 1000 with 30 s elapsed becomes 1030, and Now stays there while stopped.
void TRegister::SetClockRunning(bool running) {
    FClockBase = Now();
    FClockRef = FSteadyNow();
    FClockRunning = running;
}

// Strictly more than 86400 seconds since the shift opened.
bool TRegister::ShiftExpired() const { return FShiftOpen && Now() - FShiftOpenedAt > 24 * 3600; }

bool TRegister::Busy() const { return FSteadyNow() < FBusyUntil; }

// Read-out of a document wins over everything; an open receipt reports 8 with its type in the high
// nibble (type 2 gives 0x28); then correction, open shift (3 past 24 hours), and 4 with no shift
// open.
int TRegister::Mode() const {
    if (FOutDoc) return 1;
    if (FReceiptOpen) return 8 | (FReceiptType << 4);
    if (FCorrectionOpen) return 8;
    if (FShiftOpen) return ShiftExpired() ? 3 : 2;
    return 4;
}

// Paper states 2 (ran out while printing) and 3 (paper back, waiting for continue) win over
// printing, which wins over a missing roll.
int TRegister::Submode() const {
    if (FPaperState == 2 || FPaperState == 3) return FPaperState;
    if (Busy()) return FBusySubmode;
    if (!FPaper) return 1;
    return 0;
}

// nullopt lets a printing command go ahead; otherwise the code to answer with.
std::optional<std::uint8_t> TRegister::PrintCheck() const {
    if (FPaperState == 3) return rc::WaitContinue;
    if (FPaperState == 2 || !FPaper) return rc::NoPaper;
    return std::nullopt;
}

// The register counts as printing for FPrintMillis; Run refuses commands that are not read-only
// meanwhile, and Submode reports busySubmode.
void TRegister::StartBusy(int busySubmode) {
    FBusyUntil = FSteadyNow() + std::chrono::milliseconds(FPrintMillis);
    FBusySubmode = busySubmode;
}

// Loading paper removes the line limit (-1) and after a run-out moves to state 3, so held entries
// wait for ContinuePrint.
void TRegister::SetPaper(bool loaded) {
    FPaper = loaded;
    if (loaded) {
        FPaperLeft = -1;
        if (FPaperState == 2) FPaperState = 3;
    }
}

// ---- printing ----

void TRegister::PrintEntry(const TTapeEntry& e, int lines) {
    // While paper is out or awaiting continue, entries queue in FHeld in order. With a line limit,
    // an entry that does not fit is held whole rather than split: with 2 lines left an EAN-13 of 3
    // lines ends the paper. Entries of 0 lines never use up the limit.
    if (FPaperState == 2 || FPaperState == 3) {
        FHeld.emplace_back(e, lines);
        return;
    }
    if (FPaperLeft >= 0 && lines > 0) {
        if (FPaperLeft < lines) {
            FPaper = false;
            FPaperState = 2;
            FHeld.emplace_back(e, lines);
            return;
        }
        FPaperLeft -= lines;
    }
    FTape.push_back(e);
}

// Lines longer than the width in table 9 field 3 are cut to it; width 0 leaves them whole. style
// goes into Count.
void TRegister::Print(const std::string& utf8, std::uint8_t flags, int style) {
    TBytes b = Utf8ToSingleByte(utf8);
    int width = FieldByte(9, 3);
    if (width > 0 && b.size() > static_cast<std::size_t>(width)) b.resize(static_cast<std::size_t>(width));
    TTapeEntry e;
    e.Kind = TTapeEntry::TKind::Line;
    e.Flags = flags;
    e.Count = style;
    e.Text = SingleByteToUtf8(b);
    PrintEntry(e, 1);
}

// Counts every document, fiscal or not, adds a cut when table 1 field 7 is set, and starts the
// busy period.
void TRegister::EndDocument(int busySubmode) {
    ++FDocumentCounter;
    if (FieldByte(1, 7) != 0) {
        TTapeEntry cut;
        cut.Kind = TTapeEntry::TKind::Cut;
        cut.Flags = 1;
        PrintEntry(cut, 0);
    }
    StartBusy(busySubmode);
}

// ---- fiscal storage helpers ----

std::uint32_t TRegister::Sign(std::uint32_t doc, std::int64_t time, std::uint64_t total) const {
    // FNV-1a over the FN serial and the document's key values: the same document always gets
    // the same sign.
    std::uint32_t h = 2166136261u;
    // Each value is mixed byte by byte, least significant first, over the given width.
    auto mix = [&h](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            h ^= static_cast<std::uint8_t>(v >> (8 * i));
            h *= 16777619u;
        }
    };
    for (char c : FFnSerial) mix(static_cast<std::uint8_t>(c), 1);
    mix(doc, 4);
    mix(static_cast<std::uint64_t>(time), 8);
    mix(total, 8);
    return h;
}

// Tags every fiscal document carries; 1040 is FLastDoc + 1 because AddDocument assigns that number
// right after.
void TRegister::CommonTags(std::vector<TBytes>& t) const {
    t.push_back(TlvU32(1012, static_cast<std::uint64_t>(Now())));
    t.push_back(TlvU32(1040, FLastDoc + 1));
    t.push_back(Tlv(1041, BytesOf(FFnSerial)));
    t.push_back(Tlv(1037, BytesOf(Trim(FReg.Rnm))));
    t.push_back(Tlv(1018, BytesOf(FReg.Inn)));
    t.push_back(Tlv(1048, FieldOem(18, 7)));
    t.push_back(Tlv(1009, FieldOem(18, 9)));
    t.push_back(Tlv(1187, FieldOem(18, 14)));
    t.push_back(TlvByte(1209, FieldByte(17, 17)));
}

// Hands over the staged requisites and ends the staging context, leaving nothing for the next
// document.
std::vector<TBytes> TRegister::TakePending() {
    std::vector<TBytes> p;
    p.swap(FPending);
    FContext = TContext::None;
    return p;
}

// The total for the sign comes from tag 1020, the last one when several; its value bytes are read
// little-endian, as TlvVln writes them. The sign goes last as tag 1077, and callers read Number
// and Sign from the returned reference at once.
TFnDocument& TRegister::AddDocument(std::uint16_t type, std::vector<TBytes> tlvs) {
    TFnDocument d;
    d.Number = ++FLastDoc;
    d.Type = type;
    d.Time = Now();
    std::uint64_t total = 0;
    for (const TBytes& t : tlvs)
        if (t.size() >= 4 && GetLE(t, 0, 2) == 1020) total = GetLE(t, 4, std::min<int>(8, static_cast<int>(t.size()) - 4));
    d.Sign = Sign(d.Number, d.Time, total);
    tlvs.push_back(TlvSign(1077, d.Sign));
    d.Tlvs = std::move(tlvs);
    FDocs.push_back(std::move(d));
    return FDocs.back();
}

// Every document counts as sent, which empties the backlog.
void TRegister::MarkSent() {
    for (TFnDocument& d : FDocs) d.Sent = true;
}

// ---- registration ----

bool TRegister::Register(const std::string& inn, const std::string& rnm, std::uint8_t tax,
                         std::uint8_t mode, int reason) {
    // Staged requisites come first, then the common tags and those below.
    std::vector<TBytes> t = TakePending();
    FReg.Present = true;
    FReg.Time = Now();
    FReg.Inn = inn;
    FReg.Rnm = rnm;
    FReg.Tax = tax;
    FReg.Mode = mode;
    // INN and RNM go into table 18 raw, without a code-page conversion, zero-padded or cut to the
    // field.
    auto setText = [this](int f, const std::string& s) {
        TBytes& v = FieldValue(18, f);
        std::fill(v.begin(), v.end(), 0);
        std::copy_n(s.begin(), std::min(s.size(), v.size()), v.begin());
    };
    setText(2, inn);
    setText(3, rnm);
    FieldValue(18, 5) = {tax};
    FieldValue(18, 6) = {mode};
    CommonTags(t);
    t.push_back(Tlv(1013, FieldOem(18, 1)));
    t.push_back(TlvByte(1062, tax));
    // Each of the mode's six low bits becomes a byte tag of its own: mode 0x05 gives 1056 = 1 and
    // 1001 = 1, the rest 0; bit 0x04 also adds tag 1036 from table 24.
    t.push_back(TlvByte(1056, mode & 0x01 ? 1 : 0));
    t.push_back(TlvByte(1002, mode & 0x02 ? 1 : 0));
    t.push_back(TlvByte(1001, mode & 0x04 ? 1 : 0));
    t.push_back(TlvByte(1109, mode & 0x08 ? 1 : 0));
    t.push_back(TlvByte(1110, mode & 0x10 ? 1 : 0));
    t.push_back(TlvByte(1108, mode & 0x20 ? 1 : 0));
    t.push_back(Tlv(1057, TBytes{FieldByte(18, 16)}));
    if (mode & 0x04) t.push_back(Tlv(1036, FieldOem(24, 1)));
    t.push_back(Tlv(1046, FieldOem(18, 10)));
    t.push_back(Tlv(1017, FieldOem(18, 12)));
    t.push_back(Tlv(1060, FieldOem(18, 13)));
    t.push_back(Tlv(1117, FieldOem(18, 15)));
    t.push_back(TlvByte(1189, 2));
    t.push_back(TlvByte(1190, 2));
    // A reason marks a re-registration: document type 11 with tag 1101; without one, type 1.
    if (reason >= 0) t.push_back(TlvByte(1101, static_cast<std::uint8_t>(reason)));
    TFnDocument& d = AddDocument(reason >= 0 ? 11 : 1, std::move(t));
    FReg.Doc = d.Number;
    FReg.Sign = d.Sign;
    FFiscal = true;
    Print(reason >= 0 ? "ОТЧЕТ ОБ ИЗМ. ПАРАМЕТРОВ РЕГИСТРАЦИИ" : "ОТЧЕТ О РЕГИСТРАЦИИ");
    Print("ИНН " + Trim(inn));
    Print("РН ККТ " + Trim(rnm));
    Print(fmt::format("ФД {}", d.Number));
    Print(fmt::format("ФП {}", d.Sign));
    EndDocument();
    return true;
}

// Switching on reopens the storage, fills in a user name when table 18 field 7 is blank, and
// registers with every tax bit (0x3F) and mode 0. Switching off only clears the flags; documents,
// counters and cash stay.
void TRegister::SetFiscal(bool fiscal) {
    if (fiscal == FFiscal) return;
    if (fiscal) {
        FFnClosed = false;
        if (FieldText(18, 7).empty()) {
            TBytes& v = FieldValue(18, 7);
            TBytes n = Utf8ToSingleByte("ООО \"Ромашка\"");
            std::copy_n(n.begin(), std::min(n.size(), v.size()), v.begin());
        }
        Register("7700000000  ", "0000000001012345    ", 0x3F, 0, -1);
    } else {
        FFiscal = false;
        FShiftOpen = false;
        FReceiptOpen = FCorrectionOpen = false;
    }
}

// ---- command dispatch ----

TBytes TRegister::Execute(const TBytes& m) {
    // An empty message is answered with code 0x00 and BadFormat.
    if (m.empty()) return TBytes{0x00, rc::BadFormat};
    std::size_t codeLen = m[0] >= 0xFE ? 2 : 1;
    // Reached only for a lone 0xFE or 0xFF byte, which lacks its second code byte.
    if (m.size() < codeLen) return TBytes{m[0], 0x00, rc::BadFormat};
    std::uint16_t code = codeLen == 2 ? static_cast<std::uint16_t>(m[0] << 8 | m[1]) : m[0];
    // Every answer starts with the command code echoed.
    TBytes out(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(codeLen));
    TBytes answer;
    // Device type needs no password; every other command needs four password bytes right after the
    // code: 10 1E 00 00 00 is code 0x10 with password 30.
    if (code == 0xFC) {
        answer = DeviceType();
    } else if (m.size() < codeLen + 4) {
        answer = Answer(rc::BadFormat);
    } else if (GetLE(m, codeLen, 4) != FPassword) {
        answer = Answer(rc::BadPassword);
    } else {
        answer = Run(code, TBytes(m.begin() + static_cast<std::ptrdiff_t>(codeLen + 4), m.end()));
    }
    out.insert(out.end(), answer.begin(), answer.end());
    return out;
}

TBytes TRegister::Run(std::uint16_t code, const TBytes& d) {
    // During a read-out only read-only commands run, and 0xFF3A, a new document request, is
    // refused too; while printing, only read-only commands run. Unknown codes answer BadFormat.
    bool readOnly = kReadOnly.count(code) != 0;
    if (FOutDoc && (!readOnly || code == 0xFF3A)) return Answer(rc::NotInMode);
    if (Busy() && !readOnly) return Answer(rc::Printing);
    switch (code) {
    case 0x10: return ShortState();
    case 0x11: return FullState();
    case 0x13: return AnswerOp();
    case 0x1A: return ReadMoneyRegister(d);
    case 0x1B: return ReadRegister(d);
    case 0x21: return SetTime(d);
    case 0x22: return SetDate(d, false);
    case 0x23: return SetDate(d, true);
    case 0x1E: return WriteField(d);
    case 0x1F: return ReadField(d);
    case 0x2E: return FieldStruct(d);
    case 0x40: return XReport();
    case 0x41: return ZReport();
    case 0x50: return Encash(d, true);
    case 0x51: return Encash(d, false);
    case 0xB0: return ContinuePrint();
    case 0xE0: return OpenShiftCmd();
    case 0x17:
    case 0x12:
    case 0x2F: return PrintLine(static_cast<std::uint8_t>(code), d);
    case 0x18: return PrintTitle(d);
    case 0xC2: return PrintEan13(d);
    case 0xDD: return LoadBlock(d);
    case 0xDE: return Print2D(d);
    case 0x25: return Cut(d);
    case 0x29: return Feed(d);
    case 0x28: return Drawer(d);
    case 0x8D: return OpenReceipt(d);
    case 0x88: return CancelReceipt();
    case 0xFF46: return RegisterItem(d);
    case 0xFF4D: return ItemRequisite(d);
    case 0xFF0C: return DocRequisite(d);
    case 0xFF45: return CloseReceipt(d);
    case 0xFF35: return BeginCorrection();
    case 0xFF4A: return Correction(d);
    case 0xFF01: return FnStatus();
    case 0xFF09: return FnRegistration();
    case 0xFF39: return FnExchange();
    case 0xFF3A: return FnRequestDoc(d);
    case 0xFF3B: return FnReadTlv();
    case 0xFF05: return BeginRegistration(d);
    case 0xFF06: return BuildRegistration(d, false);
    case 0xFF34: return BuildRegistration(d, true);
    case 0xFF3E: return CloseFn();
    case 0xFF37: return Begin(TContext::Settlements);
    case 0xFF38: return Settlements();
    case 0xFF40: return ShiftParams();
    case 0xFF41: return Begin(TContext::OpenShift);
    case 0xFF42: return Begin(TContext::CloseShift);
    default: return Answer(rc::BadFormat);
    }
}

// ---- state ----

TBytes TRegister::ShortState() {
    // Flag 0x0002 is paper present and 0x0200 is set after an odd number of drawer commands. The
    // item count's low byte sits at byte 5 and its high byte at byte 11.
    TBytes a{rc::Ok, kOperator};
    std::uint16_t flags = (FPaper ? 0x0002 : 0) | (FDrawerOpenings % 2 ? 0x0200 : 0);
    PutLE(a, flags, 2);
    a.push_back(static_cast<std::uint8_t>(Mode()));
    a.push_back(static_cast<std::uint8_t>(Submode()));
    a.push_back(static_cast<std::uint8_t>(FItems.size()));
    a.push_back(0x9C);  // battery voltage
    a.push_back(0xB4);  // supply voltage
    a.push_back(0);     // FN error
    a.push_back(0);     // reserved error
    a.push_back(static_cast<std::uint8_t>(FItems.size() >> 8));
    a.insert(a.end(), {0, 0, 0});
    a.push_back(0);  // last print result
    return a;        // 16 bytes
}

TBytes TRegister::FullState() {
    std::tm tm = Split(Now());
    TBytes a{rc::Ok, kOperator, '1', '0'};
    PutLE(a, 1, 2);             // firmware build
    a.insert(a.end(), {1, 1, 24});  // firmware date
    a.push_back(1);             // number in the hall
    PutLE(a, static_cast<std::uint64_t>(FDocumentCounter), 2);
    std::uint16_t flags = FPaper ? 0x0002 : 0;
    PutLE(a, flags, 2);
    a.push_back(static_cast<std::uint8_t>(Mode()));     // byte 14
    a.push_back(static_cast<std::uint8_t>(Submode()));  // byte 15
    a.push_back(1);                                     // port
    a.insert(a.end(), 7, 0);                            // bytes 17..23 reserved
    a.push_back(static_cast<std::uint8_t>(tm.tm_mday));  // byte 24
    a.push_back(static_cast<std::uint8_t>(tm.tm_mon + 1));
    // Year as years since 2000, low byte only.
    a.push_back(static_cast<std::uint8_t>((tm.tm_year + 1900 - 2000) & 0xFF));
    a.push_back(static_cast<std::uint8_t>(tm.tm_hour));  // byte 27
    a.push_back(static_cast<std::uint8_t>(tm.tm_min));
    a.push_back(static_cast<std::uint8_t>(tm.tm_sec));
    a.push_back(0);                                      // byte 30
    PutLE(a, 12345, 4);                                  // bytes 31..34 serial number
    // Reads FShiftNumber - 1 while a shift is open, since opening a shift increments the number.
    PutLE(a, static_cast<std::uint64_t>(FShiftOpen ? FShiftNumber - 1 : FShiftNumber), 2);
    PutLE(a, 2000, 2);                                   // free records
    a.push_back(0);                                      // re-registrations
    a.push_back(0);                                      // re-registrations left
    std::string inn = Trim(FReg.Inn);
    std::uint64_t innNum = 0;
    // The INN's digits are folded into one number: 7700000000 goes out as six little-endian bytes.
    for (char c : inn) innNum = innNum * 10 + static_cast<std::uint64_t>(c - '0');
    PutLE(a, innNum, 6);  // bytes 41..46
    a.push_back(0);       // byte 47
    return a;             // 48 bytes
}

// Operation registers not yet counted read 0; the register number is echoed before the two-byte
// count.
TBytes TRegister::ReadRegister(const TBytes& d) {
    if (d.size() != 1) return Answer(rc::BadFormat);
    TBytes a{rc::Ok, kOperator, d[0]};
    auto it = FOpRegs.find(d[0]);
    PutLE(a, it == FOpRegs.end() ? 0 : it->second, 2);
    return a;
}

// Money registers: 241 is the cash in the till; the others read 0.
TBytes TRegister::ReadMoneyRegister(const TBytes& d) {
    if (d.size() != 1) return Answer(rc::BadFormat);
    TBytes a{rc::Ok, kOperator};
    PutLE(a, d[0] == 241 ? static_cast<std::uint64_t>(FCash) : 0, 6);
    return a;
}

// Keeps the current date and replaces the time of day; a time Join rejects answers BadParam.
TBytes TRegister::SetTime(const TBytes& d) {
    if (d.size() != 3) return Answer(rc::BadFormat);
    std::tm tm = Split(Now());
    auto t = Join(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, d[0], d[1], d[2]);
    if (!t) return Answer(rc::BadParam);
    SetClock(*t);
    return AnswerOp();
}

// Two steps: 0x22 stores the date (day, month, year since 2000) and 0x23 must repeat it exactly to
// apply it, keeping the time of day. A confirmation without a stored date or with another date
// answers DateMismatch.
TBytes TRegister::SetDate(const TBytes& d, bool confirm) {
    if (d.size() != 3) return Answer(rc::BadFormat);
    std::array<std::uint8_t, 3> date{d[0], d[1], d[2]};
    if (!Join(2000 + d[2], d[1], d[0], 0, 0, 0)) return Answer(rc::BadDate);
    if (!confirm) {
        FPendingDate = date;
        return AnswerOp();
    }
    if (!FPendingDate || *FPendingDate != date) return Answer(rc::DateMismatch);
    FPendingDate.reset();
    std::tm tm = Split(Now());
    SetClock(*Join(2000 + d[2], d[1], d[0], tm.tm_hour, tm.tm_min, tm.tm_sec));
    return AnswerOp();
}

// Layout: table, row (two bytes, little-endian), field, then the value; only row 1 exists. A
// numeric value must have exactly the field's size, a text may be shorter and is zero-padded: 10
// bytes into a 128-byte text field leave 118 zeros.
TBytes TRegister::WriteField(const TBytes& d) {
    if (d.size() < 5) return Answer(rc::BadFormat);
    int table = d[0], row = static_cast<int>(GetLE(d, 1, 2)), field = d[3];
    if (!KnownTable(table)) return Answer(rc::NoTable);
    const TFieldDef* def = Field(table, field);
    if (!def || row != 1) return Answer(rc::BadParam);
    if (def->ReadOnly) return Answer(rc::ReadOnlyField);
    std::size_t n = d.size() - 4;
    if (n > static_cast<std::size_t>(def->Size)) return Answer(rc::FieldTooLong);
    if (!def->Text && n != static_cast<std::size_t>(def->Size)) return Answer(rc::BadFormat);
    TBytes v(d.begin() + 4, d.end());
    v.resize(static_cast<std::size_t>(def->Size), 0);
    FieldValue(table, field) = v;
    return AnswerOp();
}

// Answers Ok and the raw field, padding included, without the operator byte.
TBytes TRegister::ReadField(const TBytes& d) {
    if (d.size() != 4) return Answer(rc::BadFormat);
    int table = d[0], row = static_cast<int>(GetLE(d, 1, 2)), field = d[3];
    if (!KnownTable(table)) return Answer(rc::NoTable);
    if (!Field(table, field) || row != 1) return Answer(rc::BadParam);
    TBytes a{rc::Ok};
    const TBytes& v = FieldValue(table, field);
    a.insert(a.end(), v.begin(), v.end());
    return a;
}

// The name is cut or zero-padded to 40 bytes; a numeric field adds its range, 0 and 2^(8 * size) -
// 1, each size bytes wide: 00 and FF for one byte.
TBytes TRegister::FieldStruct(const TBytes& d) {
    if (d.size() != 2) return Answer(rc::BadFormat);
    if (!KnownTable(d[0])) return Answer(rc::NoTable);
    const TFieldDef* def = Field(d[0], d[1]);
    if (!def) return Answer(rc::BadParam);
    TBytes a{rc::Ok};
    TBytes name = Utf8ToSingleByte(def->Name);
    name.resize(40, 0);
    a.insert(a.end(), name.begin(), name.end());  // bytes 1..40
    a.push_back(def->Text ? 1 : 0);                // byte 41: 0 number, 1 text
    a.push_back(static_cast<std::uint8_t>(def->Size));  // byte 42
    if (!def->Text) {
        PutLE(a, 0, def->Size);                                          // minimum
        PutLE(a, (1ULL << (8 * def->Size)) - 1, def->Size);             // maximum
    }
    return a;
}

TBytes TRegister::DeviceType() {
    TBytes a{rc::Ok, 0, 0, 1, 5, 0, 0};  // type, subtype, protocol 1.5, model 0, language 0
    TBytes name = Utf8ToSingleByte("FRSIM-01");
    a.insert(a.end(), name.begin(), name.end());
    return a;
}

// Open flag, then shift and receipt numbers, two bytes each.
TBytes TRegister::ShiftParams() {
    TBytes a{rc::Ok, static_cast<std::uint8_t>(FShiftOpen ? 1 : 0)};
    PutLE(a, static_cast<std::uint64_t>(FShiftNumber), 2);
    PutLE(a, static_cast<std::uint64_t>(FReceiptNumber), 2);
    return a;
}

// ---- shift and reports ----

TBytes TRegister::Begin(TContext c) {
    // Starts staging for a settlements report or a shift open or close; earlier requisites are
    // cleared, so only those DocRequisite receives afterwards go into that document.
    if (!FFiscal || FFnClosed) return Answer(rc::FnState);
    if (FReceiptOpen || FCorrectionOpen) return Answer(rc::ReceiptOpen);
    if (c == TContext::OpenShift && FShiftOpen) return Answer(rc::OpenShift);
    if (c == TContext::CloseShift && !FShiftOpen) return Answer(rc::NotInMode);
    FPending.clear();
    FContext = c;
    return Answer(rc::Ok);
}

// Returns false instead of answering when it cannot open, and checks no paper; a new shift resets
// the receipt number, the shift's document count and the operation registers.
bool TRegister::OpenShiftDirect() {
    if (!FFiscal || FFnClosed || FShiftOpen) return false;
    std::vector<TBytes> t = TakePending();
    ++FShiftNumber;
    FShiftOpen = true;
    FShiftOpenedAt = Now();
    FReceiptNumber = 0;
    FShiftDocs = 0;
    FOpRegs.clear();
    CommonTags(t);
    t.push_back(TlvU32(1038, static_cast<std::uint64_t>(FShiftNumber)));
    TFnDocument& doc = AddDocument(2, std::move(t));
    Print("ОТЧЕТ ОБ ОТКРЫТИИ СМЕНЫ");
    Print(fmt::format("СМЕНА {}", FShiftNumber));
    Print(fmt::format("ФД {}", doc.Number));
    Print(fmt::format("ФП {}", doc.Sign));
    EndDocument();
    return true;
}

TBytes TRegister::OpenShiftCmd() {
    if (!FFiscal || FFnClosed) return Answer(rc::FnState);
    if (FShiftOpen) return Answer(rc::OpenShift);
    if (auto r = PrintCheck()) return Answer(*r);
    OpenShiftDirect();
    return AnswerOp();
}

// Only printed: no fiscal document is made, and it works with the shift closed.
TBytes TRegister::XReport() {
    if (FReceiptOpen || FCorrectionOpen) return Answer(rc::ReceiptOpen);
    if (auto r = PrintCheck()) return Answer(*r);
    Print("ОТЧЕТ БЕЗ ГАШЕНИЯ");
    Print(fmt::format("СМЕНА {}", FShiftNumber));
    Print(fmt::format("ЧЕКОВ {}", FReceiptNumber));
    Print("НАЛИЧНЫХ В КАССЕ " + Money(static_cast<std::uint64_t>(FCash)));
    EndDocument();
    return AnswerOp();
}

TBytes TRegister::ZReport() {
    if (FReceiptOpen || FCorrectionOpen) return Answer(rc::ReceiptOpen);
    if (!FShiftOpen) return Answer(rc::NotInMode);
    if (auto r = PrintCheck()) return Answer(*r);
    std::vector<TBytes> t = TakePending();
    CommonTags(t);
    t.push_back(TlvU32(1038, static_cast<std::uint64_t>(FShiftNumber)));
    t.push_back(TlvU32(1118, static_cast<std::uint64_t>(FReceiptNumber)));
    // 1111 counts this report too, hence FShiftDocs + 1; 1097 counts unsent documents before this
    // report is added.
    t.push_back(TlvU32(1111, static_cast<std::uint64_t>(FShiftDocs + 1)));
    int unsent = static_cast<int>(std::count_if(FDocs.begin(), FDocs.end(), [](auto& d) { return !d.Sent; }));
    t.push_back(TlvU32(1097, static_cast<std::uint64_t>(unsent)));
    TFnDocument& doc = AddDocument(5, std::move(t));
    FShiftOpen = false;
    Print("ОТЧЕТ О ЗАКРЫТИИ СМЕНЫ");
    Print(fmt::format("СМЕНА {}", FShiftNumber));
    Print(fmt::format("ЧЕКОВ ЗА СМЕНУ {}", FReceiptNumber));
    Print(fmt::format("ФД {}", doc.Number));
    Print(fmt::format("ФП {}", doc.Sign));
    EndDocument(4);
    return AnswerOp();
}

TBytes TRegister::Settlements() {
    if (!FFiscal || FFnClosed) return Answer(rc::FnState);
    if (FReceiptOpen || FCorrectionOpen) return Answer(rc::ReceiptOpen);
    if (auto r = PrintCheck()) return Answer(*r);
    std::vector<TBytes> t = TakePending();
    CommonTags(t);
    int unsent = 0;
    std::int64_t first = 0;
    // FDocs is in number order, so the first unsent document gives the time in 1098; the tag is
    // left out when nothing is unsent.
    for (const TFnDocument& d : FDocs)
        if (!d.Sent && unsent++ == 0) first = d.Time;
    t.push_back(TlvU32(1097, static_cast<std::uint64_t>(unsent)));
    if (unsent) t.push_back(TlvU32(1098, static_cast<std::uint64_t>(first)));
    TFnDocument& doc = AddDocument(21, std::move(t));
    Print("ОТЧЕТ О ТЕКУЩЕМ СОСТОЯНИИ РАСЧЕТОВ");
    Print(fmt::format("НЕПЕРЕДАННЫХ ФД {}", unsent));
    Print(fmt::format("ФД {}", doc.Number));
    Print(fmt::format("ФП {}", doc.Sign));
    EndDocument(4);
    TBytes a{rc::Ok};
    PutLE(a, doc.Number, 4);
    PutLE(a, doc.Sign, 4);
    return a;
}

// The sum is five bytes in kopecks; no fiscal document is made, and the answer carries the
// document counter. Paying out more than the till holds answers NoCash: 15000 out of 10000.
TBytes TRegister::Encash(const TBytes& d, bool in) {
    if (d.size() != 5) return Answer(rc::BadFormat);
    if (FReceiptOpen || FCorrectionOpen) return Answer(rc::ReceiptOpen);
    if (!FShiftOpen) return Answer(rc::NotInMode);
    if (ShiftExpired()) return Answer(rc::ShiftExpired);
    std::int64_t sum = static_cast<std::int64_t>(GetLE(d, 0, 5));
    if (!in && sum > FCash) return Answer(rc::NoCash);
    if (in && FCash + sum > static_cast<std::int64_t>(kMaxMoney)) return Answer(rc::TotalOverflow);
    if (auto r = PrintCheck()) return Answer(*r);
    FCash += in ? sum : -sum;
    Print(in ? "ВНЕСЕНИЕ" : "ВЫПЛАТА");
    Print("СУММА " + Money(static_cast<std::uint64_t>(sum)));
    Print("НАЛИЧНЫХ В КАССЕ " + Money(static_cast<std::uint64_t>(FCash)));
    EndDocument();
    TBytes a = AnswerOp();
    PutLE(a, static_cast<std::uint64_t>(FDocumentCounter), 2);
    return a;
}

// State 2 and a missing roll answer NoPaper. In state 3 the held entries are printed again in
// order; FHeld is emptied first because PrintEntry may hold them anew if paper runs out again.
TBytes TRegister::ContinuePrint() {
    if (FPaperState == 2 || (!FPaper && FPaperState == 0)) return Answer(rc::NoPaper);
    if (FPaperState == 3) {
        FPaperState = 0;
        auto held = std::move(FHeld);
        FHeld.clear();
        for (auto& [e, lines] : held) PrintEntry(e, lines);
        StartBusy();
    }
    return AnswerOp();
}

// ---- printing commands ----

TBytes TRegister::PrintLine(std::uint8_t cmd, const TBytes& d) {
    // 0x2F carries two leading bytes, the others one; d[0] is the flags, and the style is 0, 1 or
    // 2 for 0x17, 0x12 and 0x2F. Trailing zero bytes are dropped.
    std::size_t head = cmd == 0x2F ? 2 : 1;
    if (d.size() < head) return Answer(rc::BadFormat);
    if (auto r = PrintCheck()) return Answer(*r);
    TBytes text(d.begin() + static_cast<std::ptrdiff_t>(head), d.end());
    while (!text.empty() && text.back() == 0) text.pop_back();
    Print(SingleByteToUtf8(text), d[0], cmd == 0x17 ? 0 : cmd == 0x12 ? 1 : 2);
    return AnswerOp();
}

// Text is the first 30 bytes up to a zero; the last two bytes are not read.
TBytes TRegister::PrintTitle(const TBytes& d) {
    if (d.size() != 32) return Answer(rc::BadFormat);
    if (auto r = PrintCheck()) return Answer(*r);
    TBytes text(d.begin(), d.begin() + 30);
    auto z = std::find(text.begin(), text.end(), 0);
    text.erase(z, text.end());
    Print(SingleByteToUtf8(text), 2, 3);
    return AnswerOp();
}

// Twelve digits at most; the check digit weighs them 1, 3, 1, ... from the left: 590123412345 sums
// to 83, so the check is (10 - 3) % 10 = 7, giving 5901234123457. It takes three lines of paper.
TBytes TRegister::PrintEan13(const TBytes& d) {
    if (d.size() != 5) return Answer(rc::BadFormat);
    std::uint64_t v = GetLE(d, 0, 5);
    if (v >= 1000000000000ULL) return Answer(rc::BadParam);
    if (auto r = PrintCheck()) return Answer(*r);
    std::string digits = fmt::format("{:012}", v);
    int sum = 0;
    for (int i = 0; i < 12; ++i) sum += (digits[static_cast<std::size_t>(i)] - '0') * (i % 2 ? 3 : 1);
    digits.push_back(static_cast<char>('0' + (10 - sum % 10) % 10));
    TTapeEntry e;
    e.Kind = TTapeEntry::TKind::Ean13;
    e.Text = digits;
    PrintEntry(e, 3);
    return AnswerOp();
}

// Blocks of up to 64 data bytes must come in order from 0; block 0 restarts the buffer, and any
// number out of order answers BadParam: 0, 1, 2 pass, 0 then 2 fails.
TBytes TRegister::LoadBlock(const TBytes& d) {
    if (d.size() < 2 || d.size() > 66) return Answer(rc::BadFormat);
    if (d[0] != 0) return Answer(rc::BadParam);
    std::size_t block = d[1];
    if (block == 0) FQrBlocks.clear();
    if (block != FQrBlocks.size()) return Answer(rc::BadParam);
    FQrBlocks.emplace_back(d.begin() + 2, d.end());
    return AnswerOp();
}

// Bytes 1..2 give how many bytes of the concatenated blocks to print, from 1 up to what is loaded;
// d[6] goes into Count, and the code takes ten lines of paper.
TBytes TRegister::Print2D(const TBytes& d) {
    if (d.size() != 10) return Answer(rc::BadFormat);
    if (d[0] != 3 || d[3] != 0) return Answer(rc::BadParam);
    std::size_t length = GetLE(d, 1, 2);
    TBytes data;
    for (const TBytes& b : FQrBlocks) data.insert(data.end(), b.begin(), b.end());
    if (length == 0 || length > data.size()) return Answer(rc::BadParam);
    if (auto r = PrintCheck()) return Answer(*r);
    data.resize(length);
    TTapeEntry e;
    e.Kind = TTapeEntry::TKind::Qr;
    e.Text = SingleByteToUtf8(data);
    e.Count = d[6];
    PrintEntry(e, 10);
    return AnswerOp();
}

TBytes TRegister::Cut(const TBytes& d) {
    if (d.size() != 1) return Answer(rc::BadFormat);
    if (d[0] > 1) return Answer(rc::BadParam);
    if (auto r = PrintCheck()) return Answer(*r);
    TTapeEntry e;
    e.Kind = TTapeEntry::TKind::Cut;
    e.Flags = d[0];
    PrintEntry(e, 0);
    return AnswerOp();
}

// A feed of 0 lines records nothing but still answers Ok.
TBytes TRegister::Feed(const TBytes& d) {
    if (d.size() != 2) return Answer(rc::BadFormat);
    if (auto r = PrintCheck()) return Answer(*r);
    if (d[1] > 0) {
        TTapeEntry e;
        e.Kind = TTapeEntry::TKind::Feed;
        e.Flags = d[0];
        e.Count = d[1];
        PrintEntry(e, d[1]);
    }
    return AnswerOp();
}

// Counts drawer commands for the short state flag; it needs no paper.
TBytes TRegister::Drawer(const TBytes& d) {
    if (d.size() != 1) return Answer(rc::BadFormat);
    if (d[0] > 1) return Answer(rc::BadParam);
    ++FDrawerOpenings;
    return AnswerOp();
}

// ---- receipts ----

TBytes TRegister::OpenReceipt(const TBytes& d) {
    // Types 0..3; the checks run in order, so an open receipt answers ReceiptOpen before any
    // storage state. Opening clears staged requisites and items.
    if (d.size() != 1) return Answer(rc::BadFormat);
    if (d[0] > 3) return Answer(rc::BadParam);
    if (FReceiptOpen || FCorrectionOpen) return Answer(rc::ReceiptOpen);
    if (!FFiscal || FFnClosed) return Answer(rc::FnState);
    if (!FShiftOpen) return Answer(rc::NotInMode);
    if (ShiftExpired()) return Answer(rc::ShiftExpired);
    FPending.clear();
    FContext = TContext::None;
    FReceiptOpen = true;
    FReceiptType = d[0];
    FItems.clear();
    return AnswerOp();
}

// Cancels a receipt or a correction; only a receipt prints a cancellation line, and only when
// paper allows. No fiscal document is made.
TBytes TRegister::CancelReceipt() {
    if (!FReceiptOpen && !FCorrectionOpen) return Answer(rc::ReceiptClosed);
    bool printed = FReceiptOpen;
    FReceiptOpen = FCorrectionOpen = false;
    FItems.clear();
    FPending.clear();
    if (printed && !PrintCheck()) {
        Print("ЧЕК АННУЛИРОВАН");
        EndDocument();
    }
    return AnswerOp();
}

// Receipt types 0..3 map to 1, 3, 2, 4; an item's Op must equal this value, and it goes into tag
// 1054.
static std::uint8_t SignOfType(std::uint8_t type) {
    static const std::uint8_t kSign[] = {1, 3, 2, 4};
    return kSign[type & 3];
}

// 4 counts the tag and length of the item's own TLV.
static std::size_t ItemSize(const std::vector<TBytes>& tlvs) {
    std::size_t n = 4;
    for (const TBytes& t : tlvs) n += t.size();
    return n;
}

// Layout: Op, quantity (6 bytes, millionths), price, sum and tax sum (5 bytes each), tax bit,
// department, method, object, two unread bytes, then the name, cut to 128 bytes.
TBytes TRegister::RegisterItem(const TBytes& d) {
    if (d.size() < 28) return Answer(rc::BadFormat);
    if (!FReceiptOpen) return Answer(rc::ReceiptClosed);
    TItem it;
    it.Op = d[0];
    it.Qty = GetLE(d, 1, 6);
    it.Price = GetLE(d, 7, 5);
    it.Sum = GetLE(d, 12, 5);
    it.TaxSum = GetLE(d, 17, 5);
    it.Tax = d[22];
    it.Dept = d[23];
    it.Method = d[24];
    it.Object = d[25];
    it.Name.assign(d.begin() + 28, d.end());
    if (it.Name.size() > 128) it.Name.resize(128);
    if (it.Op != SignOfType(FReceiptType)) return Answer(rc::WrongReceiptType);
    if (it.Qty == 0) return Answer(rc::BadParam);
    if (it.Dept > 16) return Answer(rc::BadDepartment);
    if (it.Method < 1 || it.Method > 7 || it.Object < 1 || it.Object > 26) return Answer(rc::BadParam);
    if (it.Tax != 0 && !OneTaxBit(it.Tax)) return Answer(rc::BadParam);
    // The sum must be quantity x price within one kopeck.
    long double exact = static_cast<long double>(it.Qty) * static_cast<long double>(it.Price) / 1e6L;
    // Quantity 1500000 (1.5) at price 10001 gives 15001.5, so sums 15001 and 15002 pass while
    // 15000 fails.
    if (std::abs(exact - static_cast<long double>(it.Sum)) > 1.0L) return Answer(rc::BadParam);
    if (it.TaxSum == kMaxMoney) {  // the register computes the tax
        static const int kNum[] = {20, 10, 0, 0, 20, 10};
        static const int kDen[] = {120, 110, 100, 100, 120, 110};
        // The group is the index of the tax bit, or 2 (0/100, no tax) without one. Half-up
        // rounding: Sum 12000 in group 0 gives (240000 + 60) / 120 = 2000.
        int g = it.Tax ? std::countr_zero(it.Tax) : 2;
        it.TaxSum = (it.Sum * static_cast<std::uint64_t>(kNum[g]) + static_cast<std::uint64_t>(kDen[g]) / 2) /
                    static_cast<std::uint64_t>(kDen[g]);
    }
    std::uint64_t total = it.Sum;
    for (const TItem& i : FItems) total += i.Sum;
    // Overflow is checked before the item count, so a full receipt with a too-large total answers
    // TotalOverflow.
    if (total > kMaxMoney) return Answer(rc::TotalOverflow);
    if (FItems.size() >= kMaxItems) return Answer(rc::TooManyItems);
    FItems.push_back(std::move(it));
    return AnswerOp();
}

// The length field must match the bytes after the four-byte head exactly.
static bool ValidTlv(const TBytes& d) { return d.size() >= 4 && GetLE(d, 2, 2) + 4 == d.size(); }

TBytes TRegister::ItemRequisite(const TBytes& d) {
    if (!ValidTlv(d)) return Answer(rc::BadFormat);
    if (!FReceiptOpen) return Answer(rc::ReceiptClosed);
    if (FItems.empty()) return Answer(rc::BadParam);
    std::vector<TBytes>& reqs = FItems.back().Requisites;
    // The item's whole TLV must fit kMaxTlv: its requisites, the new one and its name, plus 64
    // bytes more.
    if (ItemSize(reqs) + d.size() + 64 + FItems.back().Name.size() > kMaxTlv) return Answer(rc::TlvTooBig);
    reqs.push_back(d);
    return Answer(rc::Ok);
}

TBytes TRegister::DocRequisite(const TBytes& d) {
    if (!ValidTlv(d)) return Answer(rc::BadFormat);
    std::uint16_t tag = static_cast<std::uint16_t>(GetLE(d, 0, 2));
    // Tag 1203 must hold a valid INN.
    if (tag == 1203 && !ValidInn(TBytes(d.begin() + 4, d.end()))) return Answer(rc::BadParam);
    std::size_t total = d.size();
    for (const TBytes& t : FPending) total += t.size();
    // The sum counts the staged bytes before a requisite with the same tag is removed.
    if (total > kMaxPending) return Answer(rc::TlvTooBig);
    // A requisite sent again replaces the earlier one.
    FPending.erase(std::remove_if(FPending.begin(), FPending.end(),
                                  [tag](const TBytes& t) { return GetLE(t, 0, 2) == tag; }),
                   FPending.end());
    FPending.push_back(d);
    return Answer(rc::Ok);
}

// Layout: sixteen payment sums of five bytes (the first is cash), one unread byte at 80, six tax
// sums from 81, and the tax system at 111.
TBytes TRegister::CloseReceipt(const TBytes& d) {
    if (d.size() < 112) return Answer(rc::BadFormat);
    if (!FReceiptOpen) return Answer(rc::ReceiptClosed);
    std::uint64_t pay[16];
    std::uint64_t paid = 0;
    for (int i = 0; i < 16; ++i) paid += pay[i] = GetLE(d, static_cast<std::size_t>(5 * i), 5);
    std::uint64_t taxes[6];
    for (int i = 0; i < 6; ++i) taxes[i] = GetLE(d, static_cast<std::size_t>(81 + 5 * i), 5);
    std::uint8_t taxSystem = d[111];
    if (FItems.empty()) return Answer(rc::ZeroReceipt);
    std::uint64_t total = 0;
    for (const TItem& i : FItems) total += i.Sum;
    if (paid < total) return Answer(rc::PaymentLow);
    // Non-cash payments may not exceed the total, so change comes only from cash and pay[0] >=
    // change keeps cash non-negative: total 15000 paid 20000 in cash gives change 5000 and cash
    // 15000.
    if (paid - pay[0] > total) return Answer(rc::NonCashTooBig);
    if (!OneTaxBit(taxSystem)) return Answer(rc::BadParam);
    if (!(FReg.Tax & taxSystem)) return Answer(rc::TaxNotRegistered);
    std::uint64_t change = paid - total;
    std::int64_t cash = static_cast<std::int64_t>(pay[0] - change);
    // Types 0 and 3 bring cash in; the others take it out and need it in the till.
    bool cashIn = FReceiptType == 0 || FReceiptType == 3;
    if (!cashIn && cash > FCash) return Answer(rc::NoCash);
    if (auto r = PrintCheck()) return Answer(*r);

    // Document order: staged requisites, 1054, one 1059 per item, payment and tax totals, tax
    // system, common tags, shift and receipt numbers.
    std::vector<TBytes> t = TakePending();
    t.push_back(TlvByte(1054, SignOfType(FReceiptType)));
    std::uint64_t groupTax[6] = {};
    static const std::uint8_t kRate[] = {1, 2, 5, 6, 3, 4};  // tax group -> 1199
    for (const TItem& i : FItems) {
        std::vector<TBytes> in;
        in.push_back(TlvByte(1214, i.Method));
        in.push_back(TlvByte(1212, i.Object));
        in.push_back(Tlv(1030, Cp1251ToCp866(i.Name)));
        in.push_back(TlvVln(1079, i.Price));
        in.push_back(TlvFvln(1023, i.Qty));
        if (i.Tax) {
            int g = std::countr_zero(i.Tax);
            groupTax[g] += i.TaxSum;
            in.push_back(TlvByte(1199, kRate[g]));
            in.push_back(TlvVln(1200, i.TaxSum));
        }
        in.push_back(TlvVln(1043, i.Sum));
        for (const TBytes& r : i.Requisites) in.push_back(r);
        TBytes body;
        for (const TBytes& x : in) body.insert(body.end(), x.begin(), x.end());
        t.push_back(Tlv(1059, body));
    }
    t.push_back(TlvVln(1020, total));
    t.push_back(TlvVln(1031, static_cast<std::uint64_t>(cash)));
    std::uint64_t electronic = 0;
    // Payments 1..12 sum into 1081; 13, 14 and 15 get tags of their own.
    for (int i = 1; i < 13; ++i) electronic += pay[i];
    t.push_back(TlvVln(1081, electronic));
    t.push_back(TlvVln(1215, pay[13]));
    t.push_back(TlvVln(1216, pay[14]));
    t.push_back(TlvVln(1217, pay[15]));
    for (int g = 0; g < 6; ++g) {
        // A tax total the host sent wins over the items' sum for that group; the tag appears when
        // either is nonzero.
        std::uint64_t v = taxes[g] ? taxes[g] : groupTax[g];
        if (v || groupTax[g]) t.push_back(TlvVln(static_cast<std::uint16_t>(1102 + g), v));
    }
    t.push_back(TlvByte(1055, taxSystem));
    CommonTags(t);
    t.push_back(TlvU32(1038, static_cast<std::uint64_t>(FShiftNumber)));
    // FReceiptNumber + 1 is the number this receipt gets just below.
    t.push_back(TlvU32(1042, static_cast<std::uint64_t>(FReceiptNumber + 1)));
    TFnDocument& doc = AddDocument(3, std::move(t));

    FCash += cashIn ? cash : -cash;
    // Operation registers 144..147 count receipts by type.
    ++FOpRegs[144 + FReceiptType];
    ++FReceiptNumber;
    ++FShiftDocs;
    FReceiptOpen = false;
    FItems.clear();
    static const char* kTitle[] = {"ПРИХОД", "РАСХОД", "ВОЗВРАТ ПРИХОДА", "ВОЗВРАТ РАСХОДА"};
    Print(kTitle[FReceiptType & 3]);
    Print("ИТОГ =" + Money(total));
    if (pay[0]) Print("НАЛИЧНЫМИ =" + Money(pay[0]));
    if (electronic) Print("БЕЗНАЛИЧНЫМИ =" + Money(electronic));
    if (change) Print("СДАЧА =" + Money(change));
    Print("ФН " + FFnSerial);
    Print(fmt::format("ФД {}", doc.Number));
    Print(fmt::format("ФП {}", doc.Sign));
    EndDocument();

    TBytes a{rc::Ok};
    PutLE(a, change, 5);      // bytes 1..5
    PutLE(a, doc.Number, 4);  // bytes 6..9
    PutLE(a, doc.Sign, 4);    // bytes 10..13
    return a;
}

// Opens a correction; requisites sent after it go into the correction document.
TBytes TRegister::BeginCorrection() {
    if (FReceiptOpen || FCorrectionOpen) return Answer(rc::ReceiptOpen);
    if (!FFiscal || FFnClosed) return Answer(rc::FnState);
    if (!FShiftOpen) return Answer(rc::NotInMode);
    if (ShiftExpired()) return Answer(rc::ShiftExpired);
    FPending.clear();
    FContext = TContext::Correction;
    FCorrectionOpen = true;
    return Answer(rc::Ok);
}

// Layout: type 0..1, sign 1..4, twelve five-byte sums from byte 2 (total, five payments with cash
// first, six tax sums) and the tax system at 62.
TBytes TRegister::Correction(const TBytes& d) {
    if (d.size() != 63) return Answer(rc::BadFormat);
    if (!FCorrectionOpen) return Answer(rc::ReceiptClosed);
    std::uint8_t type = d[0], sign = d[1], taxSystem = d[62];
    std::uint64_t v[12];
    for (int i = 0; i < 12; ++i) v[i] = GetLE(d, static_cast<std::size_t>(2 + 5 * i), 5);
    if (type > 1 || sign < 1 || sign > 4 || !OneTaxBit(taxSystem)) return Answer(rc::BadParam);
    if (!(FReg.Tax & taxSystem)) return Answer(rc::TaxNotRegistered);
    std::uint64_t paid = v[1] + v[2] + v[3] + v[4] + v[5];
    if (paid < v[0]) return Answer(rc::PaymentLow);
    bool cashIn = sign == 1 || sign == 4;
    // No change here: the whole cash payment moves the till, in for signs 1 and 4, out otherwise.
    std::int64_t cash = static_cast<std::int64_t>(v[1]);
    if (!cashIn && cash > FCash) return Answer(rc::NoCash);
    if (auto r = PrintCheck()) return Answer(*r);
    std::vector<TBytes> t = TakePending();
    t.push_back(TlvByte(1173, type));
    t.push_back(TlvByte(1054, sign));
    t.push_back(TlvVln(1020, v[0]));
    t.push_back(TlvVln(1031, v[1]));
    t.push_back(TlvVln(1081, v[2]));
    t.push_back(TlvVln(1215, v[3]));
    t.push_back(TlvVln(1216, v[4]));
    t.push_back(TlvVln(1217, v[5]));
    static const std::uint16_t kTaxTags[] = {1102, 1103, 1104, 1105, 1106, 1107};
    for (int i = 0; i < 6; ++i)
        if (v[6 + i]) t.push_back(TlvVln(kTaxTags[i], v[6 + i]));
    t.push_back(TlvByte(1055, taxSystem));
    CommonTags(t);
    t.push_back(TlvU32(1038, static_cast<std::uint64_t>(FShiftNumber)));
    t.push_back(TlvU32(1042, static_cast<std::uint64_t>(FReceiptNumber + 1)));
    TFnDocument& doc = AddDocument(31, std::move(t));
    FCash += cashIn ? cash : -cash;
    ++FReceiptNumber;
    ++FShiftDocs;
    FCorrectionOpen = false;
    Print("КАССОВЫЙ ЧЕК КОРРЕКЦИИ");
    Print("ИТОГ =" + Money(v[0]));
    Print(fmt::format("ФД {}", doc.Number));
    Print(fmt::format("ФП {}", doc.Sign));
    EndDocument();
    TBytes a{rc::Ok};
    PutLE(a, static_cast<std::uint64_t>(FReceiptNumber), 2);  // bytes 1..2
    PutLE(a, doc.Number, 4);                                  // bytes 3..6
    PutLE(a, doc.Sign, 4);                                    // bytes 7..10
    return a;
}

// ---- fiscal storage ----

TBytes TRegister::FnStatus() {
    // Life phase 1 when not fiscal, 3 while fiscal, 5 once closed; the current document is 0x04
    // for a receipt and 0x13 for a correction, and the next byte tells whether requisites are
    // staged.
    std::uint8_t life = FFnClosed ? 0x05 : FFiscal ? 0x03 : 0x01;
    std::uint8_t current = FReceiptOpen ? 0x04 : FCorrectionOpen ? 0x13 : 0;
    TBytes a{rc::Ok, life, current, static_cast<std::uint8_t>(FPending.empty() ? 0 : 1),
             static_cast<std::uint8_t>(FShiftOpen ? 1 : 0), FFnWarnings};
    // Time of the last document, or now when there is none.
    std::tm tm = Split(FDocs.empty() ? Now() : FDocs.back().Time);
    a.insert(a.end(), {static_cast<std::uint8_t>(tm.tm_year - 100), static_cast<std::uint8_t>(tm.tm_mon + 1),
                       static_cast<std::uint8_t>(tm.tm_mday), static_cast<std::uint8_t>(tm.tm_hour),
                       static_cast<std::uint8_t>(tm.tm_min)});  // bytes 6..10
    TBytes serial = BytesOf(FFnSerial);
    serial.resize(16, ' ');
    a.insert(a.end(), serial.begin(), serial.end());  // bytes 11..26
    PutLE(a, FLastDoc, 4);                            // bytes 27..30
    return a;
}

TBytes TRegister::FnRegistration() {
    if (!FReg.Present) return Answer(rc::NoData);
    std::tm tm = Split(FReg.Time);
    TBytes a{rc::Ok, static_cast<std::uint8_t>(tm.tm_year - 100), static_cast<std::uint8_t>(tm.tm_mon + 1),
             static_cast<std::uint8_t>(tm.tm_mday), static_cast<std::uint8_t>(tm.tm_hour),
             static_cast<std::uint8_t>(tm.tm_min)};
    TBytes inn = BytesOf(FReg.Inn), rnm = BytesOf(FReg.Rnm);
    inn.resize(12, ' ');
    rnm.resize(20, ' ');
    a.insert(a.end(), inn.begin(), inn.end());  // 6..17
    a.insert(a.end(), rnm.begin(), rnm.end());  // 18..37
    a.push_back(FReg.Tax);                      // 38
    a.push_back(FReg.Mode);                     // 39
    // FShortRegAnswer drops byte 40, so the document number and sign move up one byte.
    if (!FShortRegAnswer) a.push_back(0);       // 40: extended work mode
    PutLE(a, FReg.Doc, 4);                      // 41..44 (40..43 in the short form)
    PutLE(a, FReg.Sign, 4);
    return a;  // 49 bytes, 48 in the short form
}

// Status 0x02 with unsent documents, then their count and the number and time of the first; five
// zero bytes when none.
TBytes TRegister::FnExchange() {
    int unsent = 0;
    const TFnDocument* first = nullptr;
    for (const TFnDocument& d : FDocs)
        if (!d.Sent && unsent++ == 0) first = &d;
    TBytes a{rc::Ok, static_cast<std::uint8_t>(unsent ? 0x02 : 0), 0};
    PutLE(a, static_cast<std::uint64_t>(unsent), 2);    // 3..4
    PutLE(a, first ? first->Number : 0, 4);             // 5..8
    if (first) {
        std::tm tm = Split(first->Time);
        a.insert(a.end(), {static_cast<std::uint8_t>(tm.tm_year - 100), static_cast<std::uint8_t>(tm.tm_mon + 1),
                           static_cast<std::uint8_t>(tm.tm_mday), static_cast<std::uint8_t>(tm.tm_hour),
                           static_cast<std::uint8_t>(tm.tm_min)});
    } else {
        a.insert(a.end(), 5, 0);
    }
    return a;  // 14 bytes
}

// Selects a document and enters read-out (Mode 1), answering its type and the length of every TLV,
// items included.
TBytes TRegister::FnRequestDoc(const TBytes& d) {
    if (d.size() != 4) return Answer(rc::BadFormat);
    std::uint64_t n = GetLE(d, 0, 4);
    auto it = std::find_if(FDocs.begin(), FDocs.end(), [n](const TFnDocument& x) { return x.Number == n; });
    if (it == FDocs.end()) return Answer(rc::NoData);
    FOutDoc = static_cast<std::size_t>(it - FDocs.begin());
    FOutPos = 0;
    std::size_t length = 0;
    for (const TBytes& t : it->Tlvs) length += t.size();
    TBytes a{rc::Ok};
    PutLE(a, it->Type, 2);
    PutLE(a, length, 2);
    return a;
}

// One TLV per call; without FReadOutPositions item TLVs (1059) are skipped. After the last one the
// answer is Ok with no data and read-out ends; an index past FDocs answers NoData.
TBytes TRegister::FnReadTlv() {
    if (!FOutDoc || *FOutDoc >= FDocs.size()) {
        FOutDoc.reset();
        return Answer(rc::NoData);
    }
    const TFnDocument& doc = FDocs[*FOutDoc];
    if (!FReadOutPositions)
        while (FOutPos < doc.Tlvs.size() && GetLE(doc.Tlvs[FOutPos], 0, 2) == 1059) ++FOutPos;
    if (FOutPos >= doc.Tlvs.size()) {
        FOutDoc.reset();
        return Answer(rc::Ok);
    }
    TBytes a{rc::Ok};
    const TBytes& t = doc.Tlvs[FOutPos++];
    a.insert(a.end(), t.begin(), t.end());
    return a;
}

// 0 begins a first registration and needs the register not fiscal; 1 and 2 need it fiscal: d[0] 0
// on a fiscal register answers FnState.
TBytes TRegister::BeginRegistration(const TBytes& d) {
    if (d.size() != 1) return Answer(rc::BadFormat);
    if (d[0] > 2) return Answer(rc::BadParam);
    if (FFnClosed || (d[0] == 0) == FFiscal) return Answer(rc::FnState);
    if (FShiftOpen) return Answer(rc::OpenShift);
    FPending.clear();
    FContext = TContext::Registration;
    return Answer(rc::Ok);
}

// Layout: INN 12 bytes, RNM 20, tax at 32, mode at 33, and for re-registration a reason 0..4 at
// 34. The INN and RNM are stored as sent, padding included.
TBytes TRegister::BuildRegistration(const TBytes& d, bool re) {
    if (d.size() != (re ? 35u : 34u)) return Answer(rc::BadFormat);
    if (FFnClosed || re != FFiscal) return Answer(rc::FnState);
    if (FShiftOpen) return Answer(rc::OpenShift);
    TBytes innBytes(d.begin(), d.begin() + 12);
    std::uint8_t tax = d[32], mode = d[33];
    if (!ValidInn(innBytes) || tax == 0 || tax >= 0x40 || mode >= 0x40) return Answer(rc::BadParam);
    if (re && d[34] > 4) return Answer(rc::BadParam);
    if (auto r = PrintCheck()) return Answer(*r);
    Register(std::string(d.begin(), d.begin() + 12), std::string(d.begin() + 12, d.begin() + 32), tax,
             mode, re ? d[34] : -1);
    TBytes a{rc::Ok};
    PutLE(a, FReg.Doc, 4);
    PutLE(a, FReg.Sign, 4);
    return a;
}

// After closing, commands that need a fiscal register answer FnState until SetFiscal(true) reopens
// the storage.
TBytes TRegister::CloseFn() {
    if (!FFiscal || FFnClosed) return Answer(rc::FnState);
    if (FReceiptOpen || FCorrectionOpen) return Answer(rc::ReceiptOpen);
    if (FShiftOpen) return Answer(rc::OpenShift);
    if (auto r = PrintCheck()) return Answer(*r);
    std::vector<TBytes> t = TakePending();
    CommonTags(t);
    TFnDocument& doc = AddDocument(6, std::move(t));
    FFnClosed = true;
    FFiscal = false;
    Print("ОТЧЕТ О ЗАКРЫТИИ ФН");
    Print(fmt::format("ФД {}", doc.Number));
    Print(fmt::format("ФП {}", doc.Sign));
    EndDocument();
    TBytes a{rc::Ok};
    PutLE(a, doc.Number, 4);
    PutLE(a, doc.Sign, 4);
    return a;
}

// ---- control ----

void TRegister::SetFnSerial(const std::string& serial) {
    // Cut to 16 characters and copied zero-padded into table 18 field 4.
    FFnSerial = serial.substr(0, 16);
    TBytes& v = FTables[18 * 256 + 4];
    const TBytes b = BytesOf(FFnSerial);
    std::fill(v.begin(), v.end(), 0);
    std::copy_n(b.begin(), std::min(b.size(), v.size()), v.begin());
}

// Clamped to 0..255; 0 turns line truncation off.
void TRegister::SetLineWidth(int width) { FieldValue(9, 3) = {static_cast<std::uint8_t>(std::clamp(width, 0, 255))}; }

TSimStatus TRegister::Status() const {
    TSimStatus s;
    s.Mode = Mode();
    s.Submode = Submode();
    s.Fiscal = FFiscal;
    s.FnClosed = FFnClosed;
    s.ShiftOpen = FShiftOpen;
    s.ShiftNumber = FShiftNumber;
    s.ReceiptNumber = FReceiptNumber;
    s.LastDocument = FLastDoc;
    // Backlog counts the unsent documents.
    s.Backlog = static_cast<int>(std::count_if(FDocs.begin(), FDocs.end(), [](auto& d) { return !d.Sent; }));
    s.CashKopecks = FCash;
    s.Clock = Now();
    s.LineWidth = FieldByte(9, 3);
    s.Paper = FPaper;
    return s;
}

}  // namespace fr::sim
