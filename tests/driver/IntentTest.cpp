// The intent record: its file text both ways, damaged files refused, and which stored document
// counts as the one an intent was about.

#include <gtest/gtest.h>

#include <string>

#include "driver/Intents.h"

namespace fr::test {
namespace {

// Builds a registered sale intent with every field set, so the round trip covers all of them;
// Reference holds a newline, '=', ';' and a backslash, and the first position name holds ';' and
// '=', all of which must come back unchanged.
TIntent SaleIntent() {
    TIntent i;
    i.Id = "0123456789abcdef";
    i.Operation = "ProcessCheck";
    i.Register = "tcp_127.0.0.1_7778";
    i.Reference = "job\nwith=odd;chars\\";
    i.Time = 1765300000;
    i.NumberBefore = 41;
    i.DocumentType = 3;
    i.SettlementSign = 1;
    i.Total = 15000;
    // The position sums, 10000 and 5000, add up to Total 15000, and Payments puts the whole 15000
    // in its first slot. MatchIntent's "same" document copies these values.
    i.Positions = {{"Кофе; латте=большой", 1000000, 10000}, {"Ёжик", 2500000, 5000}};
    i.Fingerprint = "00ff00ff00ff00ff";
    i.State = TIntent::TState::Registered;
    i.Number = 42;
    i.FiscalSign = "3735928559";
    i.Told = true;
    i.GoodsFingerprint = "1111222233334444";
    i.Payments = {15000, 0, 0, 0, 0};
    return i;
}

// Comparing the re-rendered text with the original catches any field the parser drops or alters.
// Reference, Positions and Told are also checked on their own.
TEST(IntentText, ReadsBackWhatItWrote) {
    const TIntent i = SaleIntent();
    const auto back = ParseIntent(IntentText(i));
    ASSERT_TRUE(back);
    EXPECT_EQ(IntentText(*back), IntentText(i));
    EXPECT_EQ(back->Reference, i.Reference);
    EXPECT_EQ(back->Positions, i.Positions);
    EXPECT_TRUE(back->Told);
}

TEST(IntentText, DamagedOrForeignTextIsNoIntent) {
    const std::string good = IntentText(SaleIntent());
    // Removes one whole line together with its '\n' (hence size + 1). Each argument passed here is
    // a line of SaleIntent's text, so find locates it.
    const auto without = [&](const std::string& ALine) {
        std::string t = good;
        t.erase(t.find(ALine), ALine.size() + 1);
        return t;
    };
    // Each of these texts must yield no intent: empty text, text without the header, text missing
    // a required key, and good text with a further state or position line appended that does not
    // fit.
    const std::string cases[] = {
        "",
        "operation=ProcessCheck\nstate=pending\nbefore=1\ntype=3\n",  // no header
        without("fr-intent 1"),
        without("state=registered"),
        without("before=41"),
        without("operation=ProcessCheck"),
        good + "state=maybe\n",
        good + "position=1;x;name\n",
        "fr-intent 1\noperation=CashInOutcome\nstate=pending\ntype=0\n",  // cash without its cash before
    };
    for (const std::string& text : cases) EXPECT_FALSE(ParseIntent(text)) << text;
    // Windows line ends and unknown keys are tolerated.
    std::string crlf;
    // Turns every '\n' into "\r\n" after adding an unknown key, so a single parse checks both
    // tolerances at once.
    for (char c : good + "future=1\n") crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(ParseIntent(crlf));
}

TEST(IntentMatch, OnlyTheDocumentOfTheIntentMatches) {
    const TIntent sale = SaleIntent();
    TStoredDocument same;
    same.Type = 3;
    same.SettlementSign = 1;
    same.Total = 15000;
    same.Positions = sale.Positions;
    same.Payments = {15000, 0, 0, 0, 0};
    // Longer than the stored-name limit, so the cut-name checks below can compare a cut name with
    // the full one.
    const std::string longName(200, 'x');
    struct TCase {
        const char* Name;
        void (*Change)(TStoredDocument&);
        TMatch Expected;
    };
    // Each case changes one field of a matching copy. A -1 marks a field that was not read out:
    // missing payments still count as Ours, while missing positions or a missing total give
    // CannotTell rather than NotOurs.
    const TCase cases[] = {
        {"same", [](TStoredDocument&) {}, TMatch::Ours},
        {"another type", [](TStoredDocument& d) { d.Type = 31; }, TMatch::NotOurs},
        {"a return", [](TStoredDocument& d) { d.SettlementSign = 2; }, TMatch::NotOurs},
        {"another total", [](TStoredDocument& d) { d.Total = 15001; }, TMatch::NotOurs},
        {"a position more", [](TStoredDocument& d) { d.Positions.push_back({"x", 1000000, 0}); }, TMatch::NotOurs},
        {"another quantity", [](TStoredDocument& d) { d.Positions[1].Quantity = 2000000; }, TMatch::NotOurs},
        {"another sum", [](TStoredDocument& d) { d.Positions[0].Sum = 9999; }, TMatch::NotOurs},
        {"another name", [](TStoredDocument& d) { d.Positions[0].Name = "Чай; латте=большой"; }, TMatch::NotOurs},
        {"a prefix of the name is another item", [](TStoredDocument& d) { d.Positions[0].Name = "Кофе; лат"; },
         TMatch::NotOurs},
        {"positions swapped", [](TStoredDocument& d) { std::swap(d.Positions[0], d.Positions[1]); }, TMatch::NotOurs},
        {"paid by card", [](TStoredDocument& d) { d.Payments = {0, 15000, 0, 0, 0}; }, TMatch::NotOurs},
        {"no payments read out", [](TStoredDocument& d) { d.Payments = {-1, -1, -1, -1, -1}; }, TMatch::Ours},
        {"no positions read out", [](TStoredDocument& d) { d.Positions.clear(); }, TMatch::CannotTell},
        {"no total read out", [](TStoredDocument& d) { d.Total = -1; }, TMatch::CannotTell},
    };
    // Each case starts from a fresh copy of same, so the changes never build up across cases.
    for (const TCase& c : cases) {
        TStoredDocument d = same;
        c.Change(d);
        EXPECT_EQ(MatchIntent(sale, d), c.Expected) << c.Name;
    }
    // Names as the storage keeps them: what neither code page holds became '?'; a name cut at the
    // storage's limit matches the longer one it was cut from.
    TIntent odd = sale;
    odd.Positions[0].Name = "Кофе «Арабика» — ®";
    odd.Positions[1].Name = longName;
    TStoredDocument stored = same;
    stored.Positions[0].Name = "Кофе ?Арабика? ? ?";
    // A name cut exactly at kStoredNameLimit matches, but one a character shorter does not. So
    // only a cut at the limit is accepted, not any prefix, as the "prefix" case above also shows.
    stored.Positions[1].Name = longName.substr(0, kStoredNameLimit);
    EXPECT_EQ(MatchIntent(odd, stored), TMatch::Ours);
    stored.Positions[1].Name = longName.substr(0, kStoredNameLimit - 1);
    EXPECT_EQ(MatchIntent(odd, stored), TMatch::NotOurs);
    // A shift report by its type and shift; a correction by its base.
    TIntent report;
    report.DocumentType = 5;
    report.Shift = 7;
    TStoredDocument z;
    z.Type = 5;
    z.Shift = 7;
    EXPECT_EQ(MatchIntent(report, z), TMatch::Ours);
    // A report from another shift, or a document of another type, does not match.
    z.Shift = 8;
    EXPECT_EQ(MatchIntent(report, z), TMatch::NotOurs);
    z.Type = 2;
    EXPECT_EQ(MatchIntent(report, z), TMatch::NotOurs);
    TIntent correction;
    correction.DocumentType = 31;
    correction.Total = 100;
    correction.CorrectionType = 0;
    correction.BaseTime = 1705276800;
    correction.BaseNumber = "7";
    TStoredDocument c;
    c.Type = 31;
    c.Total = 100;
    c.CorrectionType = 0;
    c.BaseTime = 1705276800;
    c.BaseNumber = "7";
    EXPECT_EQ(MatchIntent(correction, c), TMatch::Ours);
    // Matches the base time and the amount, but a different base number makes it another
    // correction.
    c.BaseNumber = "8";
    EXPECT_EQ(MatchIntent(correction, c), TMatch::NotOurs);
}

// "ab"+"c" and "a"+"bc" must differ, so field boundaries enter the fingerprint. The int64 7 hashes
// like the string "7", so numbers are added as their decimal text.
TEST(IntentFingerprint, FieldsAreKeptApart) {
    EXPECT_NE(TFingerprint().Add("ab").Add("c").Text(), TFingerprint().Add("a").Add("bc").Text());
    EXPECT_EQ(TFingerprint().Add("a").Add(std::int64_t{7}).Text(), TFingerprint().Add("a").Add("7").Text());
    // Stable across builds: files written by one version are read by the next.
    EXPECT_EQ(TFingerprint().Add("ProcessCheck").Text(), "5c63a33dd66ef72f");
}

}  // namespace
}  // namespace fr::test
