// JSON receipts by tables: every fault family with its path; the XML documents they turn into, read
// back with the driver's own package readers and registered by the driver's receipt operations on
// the simulated register over TCP; the rounding of an item's default sum.
#include <gtest/gtest.h>

#include "api/OpenApi.h"
#include "api/Receipts.h"
#include "driver/PackageValues.h"
#include "driver/SimRegister.h"
#include "framework/BaseDriverECR.h"
#include "platform/Encoding.h"
#include "platform/Xml.h"

namespace frd::api {
namespace {

using json = nlohmann::json;
using fr::test::TPlainEnvironment;
using fr::test::TSimLink;
using fr::test::TSimRegister;

// The API document's own examples, so that the tests follow the document.
json Example(const char* ASchema, std::size_t AIndex) {
    // Uses at() at every level, so a missing schema or example index throws and fails the test
    // instead of yielding a null document.
    return OpenApiDocument().at("components").at("schemas").at(ASchema).at("examples").at(AIndex);
}

// Takes the document by value, so the caller's example is left untouched. Indexing by a JSON
// pointer creates missing keys, which lets one call either replace a value or add a new field, as
// "/items/1/colour" does; nested calls apply several patches in turn.
json Patched(json ADocument, const char* APointer, json AValue) {
    ADocument[json::json_pointer(APointer)] = std::move(AValue);
    return ADocument;
}

// Removes the key named by the pointer's last token from its parent. For "/items/0/tax" the parent
// is "/items/0" and the key is "tax". Every use here names a key inside an object.
json Without(json ADocument, const char* APointer) {
    const json::json_pointer p(APointer);
    ADocument[p.parent_pointer()].erase(p.back());
    return ADocument;
}

// One row of the fault table. Faults lists every fault the conversion must report, and the count
// has to match exactly.
struct TFaultCase {
    const char* Family;
    const char* Operation;
    json Params;
    std::vector<std::pair<std::string, std::string>> Faults;  // path, a part of the message
};

TEST(JsonReceiptFaults, EveryFaultWithItsPathAndNothingElse) {
    // The examples are fetched once, and each row patches its own copy.
    const json sale = Example("Check", 0);
    const json cashier = Example("Cashier", 0);
    const json correction = Example("Correction", 0);
    const TFaultCase cases[] = {
        {"unknown field", "ProcessCheck", {{"Check", Patched(sale, "/items/1/colour", "red")}},
         {{"items[1].colour", "unknown field"}}},
        {"unknown field", "ProcessCheck", {{"Check", Patched(sale, "/customer/fax", "1")}}, {{"customer.fax", "unknown field"}}},
        {"unknown param", "ProcessCheck", {{"Check", sale}, {"Copies", 2}}, {{"Copies", "unknown param"}}},
        {"missing required", "ProcessCheck", {{"Check", Without(sale, "/type")}}, {{"type", "required"}}},
        {"missing required", "ProcessCheck", {{"Check", Without(sale, "/items/0/tax")}}, {{"items[0].tax", "required"}}},
        {"missing required", "OpenShift", {{"Cashier", json::object()}}, {{"name", "required"}}},
        {"missing required", "CashInOutcome", {{"Cashier", cashier}}, {{"Amount", "required"}}},
        {"wrong kind", "ProcessCheck", {{"Check", Patched(sale, "/items/1/price", true)}},
         {{"items[1].price", "expected number or string, got boolean"}}},
        {"wrong kind", "ProcessCheck", {{"Check", "<CheckPackage/>"}}, {{"Check", "expected object, got string"}}},
        {"wrong kind", "ProcessCheck", {{"Check", Patched(sale, "/items", json::object())}}, {{"items", "expected array"}}},
        {"wrong kind", "ProcessCheck", {{"Check", Patched(sale, "/items/0/tax", 20)}}, {{"items[0].tax", "one of"}}},
        {"wrong kind", "ProcessCheck", {{"Check", Patched(sale, "/payments", 225.3)}}, {{"payments", "expected object"}}},
        {"wrong kind", "ProcessCheck", {{"Check", Patched(sale, "/items/0/department", 1.5)}},
         {{"items[0].department", "expected integer"}}},
        {"out of range", "ProcessCheck", {{"Check", Patched(sale, "/tax_system", 6)}}, {{"tax_system", "at most 5"}}},
        {"out of range", "ProcessCheck", {{"Check", Patched(sale, "/items/0/quantity", 0)}},
         {{"items[0].quantity", "greater than 0"}}},
        {"out of range", "ProcessCheck", {{"Check", Patched(sale, "/items/0/quantity", "0.000")}},
         {{"items[0].quantity", "greater than 0"}}},
        {"out of range", "ProcessCheck", {{"Check", Patched(sale, "/items/0/price", -1)}}, {{"items[0].price", "at least 0"}}},
        {"out of range", "ProcessCheck", {{"Check", Patched(sale, "/items/0/price", "10000000000")}},
         {{"items[0].price", "at most 9999999999.99"}}},
        {"out of range", "ProcessCheck", {{"Check", Patched(sale, "/items", json::array())}}, {{"items", "at least 1"}}},
        {"out of range", "ProcessCheck",
         {{"Check", Patched(Patched(sale, "/items/0/price", "9999999999.99"), "/items/0/quantity", 99999999)}},
         {{"items[0]", "price × quantity is above 9999999999.99"}}},
        {"out of range", "ProcessCheck",
         {{"Check", Patched(Patched(sale, "/items/0/price", "9999999999.99"), "/items/1/price", "1")}},
         {{"items", "the total is above 9999999999.99"}}},
        {"out of range", "ProcessCheck", {{"Check", Patched(sale, "/items/1/object", 20)}}, {{"items[1].object", "at most 19"}}},
        {"out of range", "ProcessCheck", {{"Check", Patched(sale, "/cashier/vatin", "12345")}}, {{"cashier.vatin", "pattern"}}},
        {"too many decimals", "ProcessCheck", {{"Check", Patched(sale, "/items/0/price", 45.505)}},
         {{"items[0].price", "at most 2 decimals"}}},
        {"too many decimals", "ProcessCheck", {{"Check", Patched(sale, "/items/1/price", "89.901")}},
         {{"items[1].price", "at most 2 decimals"}}},
        {"too many decimals", "ProcessCheck", {{"Check", Patched(sale, "/items/0/quantity", "1.0000001")}},
         {{"items[0].quantity", "at most 6 decimals"}}},
        {"too many decimals", "CashInOutcome", {{"Cashier", cashier}, {"Amount", "1.005"}}, {{"Amount", "at most 2 decimals"}}},
        {"payments below total", "ProcessCheck", {{"Check", Patched(sale, "/payments/card", "25.29")}},
         {{"payments", "(225.29) are below the total (225.30)"}}},
        {"payments below total", "ProcessCheck", {{"Check", Without(sale, "/payments")}},
         {{"payments", "(0.00) are below the total (225.30)"}}},
        {"payments below total", "ProcessCorrectionCheck", {{"Correction", Patched(correction, "/payments/cash", 99.99)}},
         {{"payments", "below the sum (100.00)"}}},
        {"non-cash above total", "ProcessCheck", {{"Check", Patched(sale, "/payments/card", 300)}},
         {{"payments", "other than cash (300.00) are above the total (225.30)"}}},
        {"both forms", "ProcessCheck", {{"Check", sale}, {"CheckPackage", "<CheckPackage/>"}}, {{"CheckPackage", "not both"}}},
        {"both forms", "ProcessCheck", {{"Check", sale}, {"Electronically", true}}, {{"Electronically", "not both"}}},
        {"both forms", "CloseShift", {{"Cashier", cashier}, {"InputParameters", "<InputParameters/>"}},
         {{"InputParameters", "not both"}}},
        {"marking", "ProcessCheck", {{"Check", Patched(sale, "/items/0/marking", {{"stamp_type", "02"}, {"gtin", "1"}})}},
         {{"items[0].marking.stamp", "\"02\""}}},
        {"barcode", "ProcessCheck", {{"Check", Patched(sale, "/barcodes", {{{"type", "EAN13"}, {"value", "46012345"}}})}},
         {{"barcodes[0].value", "12 or 13 digits"}}},
        {"base date", "ProcessCorrectionCheck", {{"Correction", Patched(correction, "/base/date", "2026-02-29")}},
         {{"base.date", "calendar date"}}},
        {"every fault at once", "ProcessCheck",
         {{"Check", Patched(Patched(Patched(sale, "/items/1/price", "x"), "/items/0/quantity", 0.1234567), "/sender", 1)}},
         {{"items[1].price", "pattern"}, {"items[0].quantity", "at most 6 decimals"}, {"sender", "unknown field"}}},
    };
    // Converted stays true even when faults are found: the JSON form was recognised, so its faults
    // are reported rather than the params being passed through.
    for (const TFaultCase& c : cases) {
        const TParamsConversion out = ConvertJsonParams(c.Operation, c.Params);
        SCOPED_TRACE(std::string(c.Family) + ": " + c.Params.dump());
        EXPECT_TRUE(out.Converted);
        std::string got;
        for (const TFault& f : out.Faults) got += f.Path + ": " + f.Message + "\n";
        // Comparing counts catches any extra fault. The collected text is printed so the
        // unexpected ones can be seen.
        ASSERT_EQ(out.Faults.size(), c.Faults.size()) << got;
        for (const auto& [path, message] : c.Faults) {
            // The path must match exactly, while the message only needs to contain the expected
            // fragment.
            const bool found = std::any_of(out.Faults.begin(), out.Faults.end(), [&](const TFault& f) {
                return f.Path == path && f.Message.find(message) != std::string::npos;
            });
            EXPECT_TRUE(found) << path << ": ..." << message << "... not in\n" << got;
        }
        // Each fault becomes one entry of the error's details, so the sizes must be equal.
        const json error = InvalidDocumentError(out.Faults);
        EXPECT_EQ(error["error"]["code"], "invalid_document");
        EXPECT_EQ(error["error"]["details"].size(), c.Faults.size());
    }
}

// Params that are already in the add-in's XML form, operations without a JSON form, and params
// that are not an object must all come back unchanged, unconverted and without faults.
// PrintTextDocument's numeric "Check" is left alone because only the receipt operations read that
// key.
TEST(JsonReceiptFaults, TheAddInFormAndOtherOperationsPassUnchanged) {
    // The operation name is held as json so that the whole table can be one array; it is read back
    // with get<std::string>.
    const json cases[][2] = {
        {"ProcessCheck", {{"Electronically", false}, {"CheckPackage", "<CheckPackage/>"}}},
        {"GetDataKKT", json::object()},
        {"PrintTextDocument", {{"DocumentPackage", "<Document/>"}, {"Check", 1}}},
        {"ProcessCheck", "not an object"},
    };
    for (const auto& [operation, params] : cases) {
        const TParamsConversion out = ConvertJsonParams(operation.get<std::string>(), params);
        EXPECT_FALSE(out.Converted) << params;
        EXPECT_TRUE(out.Ok());
        EXPECT_EQ(out.Params, params);
    }
}

// The attribute AAttr of the element at AXPath, read as the driver reads it.
std::string Attr(const pugi::xml_document& ADoc, const char* AXPath, const char* AAttr) {
    // Takes the first node matching the XPath. A missing node is reported, but the test carries on
    // with the remaining attributes.
    const pugi::xml_node node = ADoc.select_node(AXPath).node();
    EXPECT_TRUE(node) << AXPath;
    return fr::AttrText(node, AAttr);
}

// Parses the XML string stored in the converted params under AName. at() throws if the conversion
// did not produce that parameter.
pugi::xml_document Load(const json& AParams, const char* AName) {
    pugi::xml_document doc;
    fr::LoadXmlDocument(doc, AParams.at(AName).get<std::string>());
    return doc;
}

// The check is filled out with every optional part so that each mapping can be checked in one
// document.
TEST(JsonReceiptDocuments, KeyAttributesAsTheDriverReadsThem) {
    json full = Example("Check", 0);
    full["tax_system"] = 2;
    full["electronically"] = true;
    full["agent_sign"] = 6;
    full["customer"] = Example("Customer", 1);
    full["items"][0].update({{"agent_sign", 4}, {"country", "643"}, {"customs_declaration", "10702070/011220/0001"},
                             {"excise", "1.50"}, {"agent", Example("Agent", 0)}, {"purveyor", Example("Purveyor", 0)},
                             {"marking", Example("Marking", 0)}, {"discount", -5}, {"department", 3}});
    full["items"][1].update({{"object", 4}, {"method", 1}});
    full["texts"] = {"Спасибо!"};
    full["barcodes"] = {Example("Barcode", 0)};
    struct TCase {
        const char* XPath;
        const char* Attr;
        const char* Expected;
    };
    // Item 2 at 89.90 × 2 gives 179.80, and at a 10 rate its tax is 179.80 × 10 / 110 = 16.345…,
    // written as 16.35. Cash 200.00 plus electronic 25.30 covers the 225.30 total.
    const TCase expected[] = {
        {"/CheckPackage/Parameters", "PaymentType", "1"},
        {"/CheckPackage/Parameters", "TaxVariant", "2"},
        {"/CheckPackage/Parameters", "CashierName", "Петрова А.С."},
        {"/CheckPackage/Parameters", "CashierVATIN", "500100732259"},
        {"/CheckPackage/Parameters", "CustomerPhone", "+79991234567"},
        {"/CheckPackage/Parameters", "CustomerInfo", "ООО Ромашка"},
        {"/CheckPackage/Parameters", "CustomerINN", "7707083893"},
        {"/CheckPackage/Parameters", "AgentSign", "6"},
        {"/CheckPackage/Positions/FiscalString[1]", "Name", "Хлеб"},
        {"/CheckPackage/Positions/FiscalString[1]", "Quantity", "1"},
        {"/CheckPackage/Positions/FiscalString[1]", "PriceWithDiscount", "45.50"},
        {"/CheckPackage/Positions/FiscalString[1]", "SumWithDiscount", "45.50"},
        {"/CheckPackage/Positions/FiscalString[1]", "DiscountSum", "-5.00"},
        {"/CheckPackage/Positions/FiscalString[1]", "Tax", "none"},
        {"/CheckPackage/Positions/FiscalString[1]", "TaxSum", "0.00"},
        {"/CheckPackage/Positions/FiscalString[1]", "Department", "3"},
        {"/CheckPackage/Positions/FiscalString[1]", "SignCalculationObject", "1"},
        {"/CheckPackage/Positions/FiscalString[1]", "SignMethodCalculation", "4"},
        {"/CheckPackage/Positions/FiscalString[1]", "SignSubjectCalculationAgent", "4"},
        {"/CheckPackage/Positions/FiscalString[1]", "CountryOfOrigin", "643"},
        {"/CheckPackage/Positions/FiscalString[1]", "CustomsDeclaration", "10702070/011220/0001"},
        {"/CheckPackage/Positions/FiscalString[1]", "ExciseAmount", "1.50"},
        {"/CheckPackage/Positions/FiscalString[1]/AgentData", "PayingAgentPhone", "+79990000000"},
        {"/CheckPackage/Positions/FiscalString[1]/PurveyorData", "PurveyorVATIN", "7707083893"},
        {"/CheckPackage/Positions/FiscalString[1]/GoodCodeData", "StampType", "02"},
        {"/CheckPackage/Positions/FiscalString[1]/GoodCodeData", "Stamp", "ABC123"},
        {"/CheckPackage/Positions/FiscalString[1]/GoodCodeData", "GTIN", "4601234567893"},
        {"/CheckPackage/Positions/FiscalString[2]", "Quantity", "2"},
        {"/CheckPackage/Positions/FiscalString[2]", "SumWithDiscount", "179.80"},
        {"/CheckPackage/Positions/FiscalString[2]", "Tax", "10"},
        {"/CheckPackage/Positions/FiscalString[2]", "TaxSum", "16.35"},
        {"/CheckPackage/Positions/FiscalString[2]", "Department", "1"},
        {"/CheckPackage/Positions/FiscalString[2]", "SignCalculationObject", "4"},
        {"/CheckPackage/Positions/FiscalString[2]", "SignMethodCalculation", "1"},
        {"/CheckPackage/Positions/TextString", "Text", "Спасибо!"},
        {"/CheckPackage/Positions/Barcode", "BarcodeType", "QR"},
        {"/CheckPackage/Payments", "Cash", "200.00"},
        {"/CheckPackage/Payments", "ElectronicPayment", "25.30"},
        {"/CheckPackage/Payments", "AdvancePayment", "0.00"},
        {"/CheckPackage/Payments", "CashProvision", "0.00"},
    };
    // Dereferencing front() is reached only when Ok() is false, which here means at least one
    // fault exists.
    const TParamsConversion out = ConvertJsonParams("ProcessCheck", {{"Check", full}});
    ASSERT_TRUE(out.Ok()) << out.Faults.front().Path << ": " << out.Faults.front().Message;
    // The JSON "electronically" field is lifted out into the add-in's Electronically parameter
    // alongside CheckPackage, which makes two parameters.
    EXPECT_EQ(out.Params.size(), 2u);
    EXPECT_EQ(out.Params["Electronically"], true);
    const pugi::xml_document doc = Load(out.Params, "CheckPackage");
    for (const TCase& c : expected) EXPECT_EQ(Attr(doc, c.XPath, c.Attr), c.Expected) << c.XPath << " @" << c.Attr;
    // Text, then the barcode, after the items.
    EXPECT_STREQ(doc.select_node("/CheckPackage/Positions/*[3]").node().name(), "TextString");
    EXPECT_STREQ(doc.select_node("/CheckPackage/Positions/*[4]").node().name(), "Barcode");
    // The driver's money reader turns "25.30" into 253000, which is 25.30 × 10000.
    EXPECT_EQ(fr::AttrMoney(doc.select_node("/CheckPackage/Payments").node(), "ElectronicPayment"), 253000);

    // In the correction, a sum of 100.00 at the 20/120 rate gives 100 × 20 / 120 = 16.666…,
    // written as 16.67. With no vatin in the example, CashierVATIN is present but empty.
    const json correction = ConvertJsonParams("ProcessCorrectionCheck", {{"Correction", Example("Correction", 0)}}).Params;
    const pugi::xml_document c = Load(correction, "CheckCorrectionPackage");
    for (const auto& [attr, value] : {std::pair{"PaymentType", "1"}, {"CorrectionType", "0"}, {"TaxVariant", "0"},
                                      {"CorrectionBaseDate", "2026-12-01"}, {"CorrectionBaseNumber", "1"},
                                      {"Sum", "100.00"}, {"SumTAX120", "16.67"}, {"SumTAX20", "0.00"},
                                      {"CashierVATIN", ""}})
        EXPECT_EQ(Attr(c, "/CheckCorrectionPackage/Parameters", attr), value) << attr;
    EXPECT_EQ(Attr(c, "/CheckCorrectionPackage/Payments", "Cash"), "100.00");

    // The cashier as the add-in's shift and report operations read it: a missing taxpayer number
    // is an empty attribute, which they take, not a missing one, which they refuse.
    for (const json& cashier : {Example("Cashier", 0), Example("Cashier", 1)}) {
        // The string amount is turned into a number, and the cashier object becomes the
        // InputParameters XML that the driver reads.
        const TParamsConversion shift = ConvertJsonParams("CashInOutcome", {{"Cashier", cashier}, {"Amount", "-250.50"}});
        ASSERT_TRUE(shift.Ok());
        EXPECT_EQ(shift.Params["Amount"], -250.5);
        std::string name, vatin;
        fr::ReadCashier(Load(shift.Params, "InputParameters"), name, vatin);
        EXPECT_EQ(name, cashier["name"]);
        // One example has no vatin, so the expected value falls back to an empty string.
        EXPECT_EQ(vatin, cashier.value("vatin", ""));
    }
}

// In each row the sum is rounded to two decimals with ties going to the even digit. For example,
// 0.05 × 0.5 = 0.025 gives 0.02, 0.15 × 0.5 = 0.075 gives 0.08, 0.35 × 0.1 = 0.035 gives 0.04, and
// 19.99 × 1.5 = 29.985 gives 29.98. Price and quantity come as both strings and numbers.
TEST(JsonReceiptDocuments, DefaultSumIsPriceTimesQuantityRoundedHalfToEven) {
    const std::tuple<json, json, const char*> cases[] = {
        {"0.05", "0.5", "0.02"},  {"0.15", "0.5", "0.08"},     {"10", "0.333333", "3.33"},
        {1.01, 3, "3.03"},        {"0.25", 0.1, "0.02"},       {"0.35", 0.1, "0.04"},
        {"9999999999.99", 1, "9999999999.99"}, {19.99, "1.5", "29.98"},
    };
    for (const auto& [price, quantity, sum] : cases) {
        // Cash at the upper limit is never below any of these totals. Surplus cash is accepted,
        // unlike surplus non-cash.
        json check = {{"type", "sale"},
                      {"items", {{{"name", "x"}, {"price", price}, {"quantity", quantity}, {"tax", "none"}}}},
                      {"payments", {{"cash", "9999999999.99"}}}};
        const TParamsConversion out = ConvertJsonParams("ProcessCheck", {{"Check", check}});
        ASSERT_TRUE(out.Ok()) << out.Faults.front().Message;
        EXPECT_EQ(Attr(Load(out.Params, "CheckPackage"), "//FiscalString", "SumWithDiscount"), sum)
            << price << " x " << quantity;
    }
}

// The documents go through the driver's own receipt operations to the simulated register.
class JsonReceiptOnRegister : public ::testing::Test {
protected:
    // Reg is declared before Env, so it is constructed first and its device already exists when
    // Env binds to it.
    JsonReceiptOnRegister() : Reg(TSimLink::Tcp), Env(*Reg.Device) {}
    void SetUp() override {
        // The line width is set on the simulator before the driver connects.
        Reg.Sim.SetLineWidth(32);
        ASSERT_EQ(Reg.Connect(), 0);
    }
    // Disables the device after every test, including one whose SetUp assertion failed after the
    // connection.
    void TearDown() override { Reg.Device->Disable(); }

    TSimRegister Reg;
    TPlainEnvironment Env;
    // Default-constructed tax values, passed to the check body as they are.
    fr::TTaxValues Taxes;
};

TEST_F(JsonReceiptOnRegister, SaleReturnPurchaseAndCorrectionAreRegistered) {
    // The purchase is paid entirely in cash, so the drawer pays out 225.30; this is why money is
    // put in first.
    json purchase = Example("Check", 0);
    purchase["type"] = "purchase";
    purchase["items"][0]["marking"] = Example("Marking", 1);
    purchase["items"][0]["agent_sign"] = 2;
    purchase["items"][0]["agent"] = Example("Agent", 0);
    purchase["payments"] = {{"cash", "225.30"}};
    json cashReturn = Example("Check", 1);
    cashReturn["payments"] = {{"cash", 45.5}};
    struct TCase {
        const char* Name;
        const char* Operation;
        json Params;
        std::uint16_t Type;
        std::int64_t Total;
        std::int64_t CashChange;
        std::vector<std::pair<std::string, std::uint64_t>> Positions;
    };
    // Totals and sums are in kopecks. The sale's drawer change of 20000 is only its 200.00 cash
    // share, and the card return leaves the drawer unchanged.
    const TCase cases[] = {
        {"sale", "ProcessCheck", {{"Check", Example("Check", 0)}}, 3, 22530, 20000, {{"Хлеб", 4550}, {"Молоко 1 л", 17980}}},
        {"return by card", "ProcessCheck", {{"Check", Example("Check", 1)}}, 3, 4550, 0, {{"Хлеб", 4550}}},
        {"return in cash", "ProcessCheck", {{"Check", cashReturn}}, 3, 4550, -4550, {{"Хлеб", 4550}}},
        {"purchase", "ProcessCheck", {{"Check", purchase}}, 3, 22530, -22530, {{"Хлеб", 4550}, {"Молоко 1 л", 17980}}},
        {"correction", "ProcessCorrectionCheck", {{"Correction", Example("Correction", 0)}}, 31, 10000, 10000, {}},
    };
    // 2000.00 into the drawer, for the purchase.
    ASSERT_EQ(Reg.Sim.Execute({0x50, 30, 0, 0, 0, 0x40, 0x0D, 0x03, 0, 0}).at(1), 0);
    // The cases run in order on one register, so cash accumulates across them. The drawer is
    // therefore measured before each case.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TParamsConversion out = ConvertJsonParams(c.Operation, c.Params);
        ASSERT_TRUE(out.Ok()) << out.Faults.front().Path << ": " << out.Faults.front().Message;
        const std::int64_t cash = Reg.Sim.Status().CashKopecks;
        fr::TReceiptOutputs outputs;
        fr::TSideChannels side;
        // The operation selects both the XML parameter to load and the driver body that registers
        // it.
        const bool check = std::string(c.Operation) == "ProcessCheck";
        const pugi::xml_document doc = Load(out.Params, check ? "CheckPackage" : "CheckCorrectionPackage");
        const std::int32_t r = check ? fr::ProcessCheckBody(Env, Taxes, out.Params["Electronically"], doc, outputs, side)
                                     : fr::ProcessCorrectionCheckBody(Env, doc, outputs, side);
        ASSERT_EQ(r, 0) << side.ExtErrorDescr;
        // The newest document in the simulator is the one this case just registered. Its number
        // must match what the driver reported.
        const fr::sim::TSimDocument registered = Reg.Sim.Documents().back();
        EXPECT_EQ(registered.Number, outputs.CheckNumber);
        EXPECT_EQ(registered.Type, c.Type);
        EXPECT_EQ(registered.Total, c.Total);
        EXPECT_EQ(Reg.Sim.Status().CashKopecks - cash, c.CashChange);
        ASSERT_EQ(registered.Positions.size(), c.Positions.size());
        for (std::size_t i = 0; i < c.Positions.size(); ++i) {
            // The register stores names in its own encoding, so the expected names are converted
            // with fr::Oem before comparing.
            EXPECT_EQ(registered.Positions[i].Name, fr::Oem(c.Positions[i].first));
            EXPECT_EQ(registered.Positions[i].Sum, c.Positions[i].second);
        }
    }
}

}  // namespace
}  // namespace frd::api
