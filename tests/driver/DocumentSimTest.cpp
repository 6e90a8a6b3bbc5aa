// Receipts, corrections and text documents against the simulated register, over TCP and over a
// pseudo-terminal: what reaches the paper and the fiscal storage, and faults after the close.

#include <gtest/gtest.h>

#include "driver/SimRegister.h"
#include "platform/Xml.h"

namespace fr::test {
namespace {

// Fixture run once per link, TCP and pseudo-terminal. Each test gets a fresh simulated register
// and an environment over its device. Every call of Check starts from a newly loaded document and
// empty outputs.
class DocumentSimTest : public ::testing::TestWithParam<TSimLink> {
protected:
    // Members are built in declaration order, so Reg exists before Env takes its Device. Swapping
    // the two fields would hand Env an unbuilt device.
    DocumentSimTest() : Reg(GetParam()), Env(*Reg.Device) {}
    void SetUp() override {
        // The width has to be set before Connect. The expected tape lines below are padded to
        // exactly 32 characters, for example 19 spaces plus "1.000 X 10.00".
        Reg.Sim.SetLineWidth(32);
        ASSERT_EQ(Reg.Connect(), 0);
    }
    void TearDown() override { Reg.Device->Disable(); }

    // Clearing Out and Side first keeps a second Check in the same test from showing the previous
    // receipt's numbers. It returns the driver's code, where 0 means success.
    std::int32_t Check(const std::string& AXml) {
        LoadXmlDocument(Doc, AXml);
        Out = {};
        Side = {};
        return ProcessCheckBody(Env, Taxes, false, Doc, Out, Side);
    }

    TSimRegister Reg;
    TPlainEnvironment Env;
    TTaxValues Taxes;
    pugi::xml_document Doc;
    TReceiptOutputs Out;
    TSideChannels Side;
};

TEST_P(DocumentSimTest, SaleIsFiscalisedAndPrintedInTheDriversLayout) {
    Reg.Sim.ClearTape();
    ASSERT_EQ(Check(SalePackage(2)), 0);
    // The receipt number has to equal the register's own counter of the last document, and the
    // session number its shift number.
    EXPECT_EQ(Out.CheckNumber, static_cast<std::int64_t>(Reg.Sim.Status().LastDocument));
    EXPECT_FALSE(Out.FiscalSign.empty());
    EXPECT_EQ(Out.SessionNumber, Reg.Sim.Status().ShiftNumber);
    const std::string tape = Reg.Sim.TapeText();
    // Each line is matched with its padding and newline, so any change in column layout or line
    // width fails here.
    for (const char* line : {"Товар 1\n", "                   1.000 X 10.00\n", "1                         =10.00\n",
                             "СП.РАСЧ.           ПОЛНЫЙ РАСЧЕТ\n", "СКИДКА                      1.00\n",
                             "НДС 20%                         \n", "НДС 10%                         \n"})
        EXPECT_NE(tape.find(line), std::string::npos) << line << "\nin\n" << tape;
    EXPECT_NE(tape.find("partial cut"), std::string::npos);
}

TEST_P(DocumentSimTest, ExpiredAndClosedShiftsAreRefused) {
    // Moves the simulated clock 25 hours (90000 s) forward, so the shift that is still open counts
    // as expired instead of closed.
    Reg.Sim.AdvanceClock(25 * 3600);
    EXPECT_EQ(Check(SalePackage(1)), errShiftExpired);
    // A Z report closes the shift.
    ASSERT_EQ(Reg.Sim.Execute({0x41, 30, 0, 0, 0}).at(1), 0);
    EXPECT_EQ(Check(SalePackage(1)), errShiftClosed);
    EXPECT_FALSE(Reg.Sim.Status().ShiftOpen);
}

// The register fiscalises the receipt, then the table read is refused: the receipt is reported
// registered with its numbers, and nothing is left open.
TEST_P(DocumentSimTest, ReceiptFiscalisedBeforeARefusedQueryIsReported) {
    sim::TFault fault;
    fault.Kind = sim::TFaultKind::Refuse;
    fault.Command = 0x1F;
    // Refuses every 0x1F read with code 0x33. The receipt is already fiscalised when it comes, so
    // Check must still return 0.
    fault.Code = 0x33;
    Reg.Sim.AddFault(fault);
    EXPECT_EQ(Check(SalePackage(1)), 0);
    const std::uint32_t document = Reg.Sim.Status().LastDocument;
    EXPECT_EQ(Out.CheckNumber, document);
    EXPECT_FALSE(Out.FiscalSign.empty());
    Reg.Sim.ClearFaults();
    EXPECT_EQ(Check(SalePackage(1)), 0);
    // The counter grows by exactly one, so the first receipt was closed and nothing was left open
    // to block the second.
    EXPECT_EQ(Reg.Sim.Status().LastDocument, document + 1);
}

TEST_P(DocumentSimTest, RefusedRequisiteLeavesTheReceiptOpenForTheCancel) {
    sim::TFault fault;
    fault.Kind = sim::TFaultKind::Refuse;
    fault.Command = 0xFF4D;
    fault.Code = 0x03;
    Reg.Sim.AddFault(fault);
    const std::uint32_t before = Reg.Sim.Status().LastDocument;
    // The register's refusal code comes back unchanged. The receipt stays open, so CancelReceipt
    // can succeed and the counter does not move.
    EXPECT_EQ(Check(SalePackage(1)), 0x03);
    EXPECT_EQ(Reg.Device->CancelReceipt(), 0);
    EXPECT_EQ(Reg.Sim.Status().LastDocument, before);
    EXPECT_EQ(Check(SalePackage(1)), 0);
}

TEST_P(DocumentSimTest, CorrectionWithBasisDate) {
    LoadXmlDocument(Doc, R"(<CheckCorrectionPackage><Parameters CashierName="Кассир" PaymentType="1" CorrectionType="0"
        TaxVariant="0" CorrectionBaseName="Предписание" CorrectionBaseDate="2026-03-15T14:30:00" CorrectionBaseNumber="7"
        Sum="100" SumTAX20="16.67"/><Payments Cash="100"/></CheckCorrectionPackage>)");
    ASSERT_EQ(ProcessCorrectionCheckBody(Env, Doc, Out, Side), 0);
    EXPECT_EQ(Out.CheckNumber, static_cast<std::int64_t>(Reg.Sim.Status().LastDocument));
}

TEST_P(DocumentSimTest, TextDocumentCutsAtTheMarker) {
    Reg.Sim.ClearTape();
    // NoCut is set, so the only cut on the tape comes from the "-[cut]-" line. The marker's own
    // text is never printed, and the barcode appears in the simulator's "[EAN-13 …]" form.
    LoadXmlDocument(Doc, R"(<Document NoCut="true"><Positions><TextString Text="первый"/><TextString Text="-[cut]-"/>)"
                         R"(<TextString Text="второй"/><Barcode BarcodeType="EAN13" Barcode="4601234567893"/></Positions></Document>)");
    ASSERT_EQ(PrintTextDocumentBody(Env, Doc), 0);
    const std::string tape = Reg.Sim.TapeText();
    EXPECT_LT(tape.find("первый"), tape.find("cut"));
    EXPECT_LT(tape.find("cut"), tape.find("второй"));
    EXPECT_EQ(tape.find("[cut]"), std::string::npos);
    EXPECT_NE(tape.find("[EAN-13 4601234567893]"), std::string::npos) << tape;
}

// A close that closed another host's receipt (ours was cancelled and theirs opened in between, on
// a register not held) is read back and never told as this operation's success.
TEST_P(DocumentSimTest, CloseOfAnotherHostsReceiptIsNotOurSuccess) {
    // A keeper whose Record always succeeds, which has no earlier retry and reports the register
    // as not held. Draft hands out its own Intent, so the test can read the state the driver
    // leaves in it.
    struct TUnheld : TIntentKeeper {
        TIntent Intent;
        TIntent* Draft() override { return &Intent; }
        bool Record() override { return true; }
        std::optional<std::int64_t> Retried() const override { return std::nullopt; }
        bool Held() const override { return false; }
    } keeper;
    // Another host's sale, left open on the register.
    sim::TFault refused;
    refused.Kind = sim::TFaultKind::Refuse;
    refused.Command = 0xFF45;
    refused.Code = 0x33;
    // Refusing the close command leaves the two-position sale from Check open on the register.
    // That sale stands for the other host's receipt.
    Reg.Sim.AddFault(refused);
    ASSERT_NE(Check(SalePackage(2)), 0);
    keeper.Intent.Operation = "ProcessCheck";
    keeper.Intent.DocumentType = 3;
    keeper.Intent.SettlementSign = 1;
    keeper.Intent.Total = 10000;
    // One position, so a closed document with two positions can only be the other host's.
    keeper.Intent.Positions = {{"Кофе", 1000000, 10000}};
    TFinalCommand final;
    final.DocumentName = "Чек";
    final.Intents = &keeper;
    final.Close = [&](std::string& ASign, std::int64_t& ANumber) {
        TCloseCheckData close;
        close.Sums[0] = 1000000;  // 100.00
        close.TaxVariant = 1;
        return Reg.Device->CloseCheckEx(close, ASign, ANumber);
    };
    // The close succeeds on the register, but RunFinalCommand has to report failure. The message
    // names the other workstation and the intent stays NotRegistered.
    EXPECT_NE(RunFinalCommand(*Reg.Device, final), 0);
    EXPECT_NE(final.Text.find("другого рабочего места"), std::string::npos) << final.Text;
    EXPECT_EQ(keeper.Intent.State, TIntent::TState::NotRegistered);
    EXPECT_EQ(Reg.Sim.Documents().back().Positions.size(), 2u);  // the one it closed is theirs
}

// Every test runs over both links, and each instance is named by SimLinkName.
INSTANTIATE_TEST_SUITE_P(Links, DocumentSimTest, ::testing::Values(TSimLink::Tcp, TSimLink::Pty),
                         [](const ::testing::TestParamInfo<TSimLink>& info) { return SimLinkName(info.param); });

}  // namespace
}  // namespace fr::test
