// frcli resolve: the operator's claim reaches the driver's resolution, and the exit status says
// whether it was taken.
#include <gtest/gtest.h>

#include <sstream>

#include "Commands.h"
#include "HostSession.h"
#include "core/Simulator.h"
#include "driver/Driver.h"
#include "driver/SimRegister.h"
#include "framework/Log.h"
#include "platform/TempDir.h"
#include "platform/Xml.h"
#include "transport/LinkTimings.h"

namespace frcli {
namespace {

// ResolveIntent is called with a fresh session for each claim; the status is 2 for a claim it
// cannot read, 1 when it refuses or finds nothing, 0 when the claim is taken.
TEST(Resolve, ClaimIsCheckedByTheDriverAndTheStatusSaysWhetherItWasTaken) {
    fr::test::TTempAppData data;
    fr::TLog::SetLogLevel(0);
    // Short link timings make the lost answers below fail quickly.
    fr::TScopedLinkTimings quick(fr::test::QuickTimings());
    fr::sim::TSimulator sim;
    sim.SetFiscal(true);
    sim.OpenShift();
    const std::uint16_t port = sim.StartTcp(0);
    const std::vector<std::pair<std::string, fr::TVariant>> settings = {
        {"PortNumber", fr::TVariant(fr::kTcpPortNumber)},
        {"IPAddress", fr::TVariant("127.0.0.1")},
        {"IPPort", fr::TVariant(static_cast<std::int32_t>(port))}};
    const auto resolve = [&](const std::string& AClaim, std::string& AOut) {
        TDirectSession session;
        std::ostringstream out, err;
        const int status = ResolveIntent(session, AClaim, out, err, settings);
        // Standard output and error are joined so the checks find the message whichever stream it
        // went to.
        AOut = out.str() + err.str();
        return status;
    };
    std::string text;
    EXPECT_EQ(resolve("maybe", text), 2);
    // No receipt is in doubt yet, so even a well-formed claim is refused with 1.
    EXPECT_EQ(resolve("1", text), 1);
    EXPECT_NE(text.find("nothing to resolve"), std::string::npos) << text;

    // A receipt whose close ran while its answer and every read after it were lost.
    auto driver = fr::TBaseDriver::Create<fr::TDriver>();
    for (const auto& [name, value] : settings) driver->SetSettingValue(name, value, true);
    ASSERT_EQ(driver->Enable(), 0);
    fr::sim::TFault lost;
    lost.Kind = fr::sim::TFaultKind::DropAfterExecute;
    lost.Command = 0xFF45;
    // The close command executes but its answer is dropped, so the document exists on the register
    // while the driver cannot know it.
    sim.AddFault(lost);
    fr::sim::TFault unread;
    unread.Kind = fr::sim::TFaultKind::Silence;
    unread.Command = 0xFF01;
    unread.Count = 0;
    unread.After = 1;
    sim.AddFault(unread);
    pugi::xml_document doc;
    fr::LoadXmlDocument(doc, R"(<CheckPackage><Parameters PaymentType="1" TaxVariant="0" CashierName="Иванов"/>)"
                             R"(<Positions><FiscalString Name="Кофе" Quantity="1" PriceWithDiscount="100")"
                             R"( SumWithDiscount="100" Tax="none" TaxSum="0" Department="1" SignMethodCalculation="4")"
                             R"( SignCalculationObject="1"/></Positions><Payments Cash="100"/></CheckPackage>)");
    std::int64_t number = 0, session = 0;
    std::string sign, site;
    // ProcessCheck must fail, leaving a receipt whose fate the driver does not know.
    EXPECT_NE(driver->ProcessCheck(false, doc, number, session, sign, site), 0);
    sim.ClearFaults();
    // With the faults gone, the simulator's last document is the true answer a correct claim must
    // name.
    const auto last = sim.Status().LastDocument;
    // The storage cannot tell (its read-out refused for Open's settle and the action's).
    sim.AddFault(*fr::sim::TSimulator::ParseFault("refuse:ff3ax2=2"));
    // Claiming the receipt was not registered contradicts the register's record, so the claim is
    // refused with 1 and a message containing "совпадает".
    EXPECT_EQ(resolve("not-registered", text), 1);
    EXPECT_NE(text.find("совпадает"), std::string::npos) << text;
    // The fault is added again because the previous resolve used up the one before it.
    sim.AddFault(*fr::sim::TSimulator::ParseFault("refuse:ff3ax2=2"));
    // Claiming the real document number is taken: status 0 and "code 0" in the output.
    EXPECT_EQ(resolve(std::to_string(last), text), 0) << text;
    EXPECT_NE(text.find("code 0"), std::string::npos) << text;
}

}  // namespace
}  // namespace frcli
