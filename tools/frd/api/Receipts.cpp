/*
 * Turns the JSON forms of job params (a receipt "Check", a correction "Correction", a cashier
 * "Cashier") into the XML params the add-in takes, and collects every fault found on the way.
 * ConvertJsonParams looks the operation up in Forms, validates the JSON document against its
 * schema from ReceiptSchemas, then walks it with a TReader in CheckParams, CorrectionParams or
 * CashierParams, building pugixml documents that are serialized as raw XML strings. TReader
 * appends code-level faults to the same TFaults list as the schema check and sets Broken, so that
 * totals are not judged on partial values. Money and quantities are parsed exactly from their text
 * into scaled integers (kopecks, millionths), with bounds taken from the schemas themselves. The
 * converted params replace the input only when no fault was found.
 */
#include "api/Receipts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace frd::api {
namespace {

using json = nlohmann::json;

// Throws (nlohmann's at) when AName is not a schema in ReceiptSchemas, so every name passed here
// must exist there.
const json& Schema(const char* AName) { return ReceiptSchemas().at(AName); }

// The rule of a decimal schema (Money, SignedMoney, Quantity): the bounds of its number form and
// the decimals it allows, as scaled integers.
struct TDecimalRule {
    // Count of decimal digits the schema allows; Min and Max are scaled by 10^Decimals, e.g. a
    // maximum of 1000.5 with 2 decimals is held as 100050.
    int Decimals = 0;
    std::int64_t Min = 0;
    // When set, a value must be strictly above Min; otherwise at least Min.
    bool ExclusiveMin = false;
    std::int64_t Max = 0;
};

// Plain repeated multiplication, exact for exponents up to 18; the callers pass a schema's
// "x-decimals" or 6.
std::int64_t Pow10(int AExp) {
    std::int64_t p = 1;
    for (int i = 0; i < AExp; ++i) p *= 10;
    return p;
}

// Reads "x-decimals" and the bounds of the "number" branch of "anyOf"; string branches are
// skipped, and if several number branches exist the last one wins. Bounds are rounded to the
// nearest scaled integer, so a minimum of 0.01 at 2 decimals becomes exactly 1 despite binary
// error.
TDecimalRule RuleOf(const char* AName) {
    const json& s = Schema(AName);
    TDecimalRule rule;
    rule.Decimals = s.at("x-decimals").get<int>();
    const double scale = static_cast<double>(Pow10(rule.Decimals));
    for (const json& b : s.at("anyOf")) {
        if (b.at("type") != "number") continue;
        if (b.contains("exclusiveMinimum")) {
            rule.ExclusiveMin = true;
            rule.Min = std::llround(b["exclusiveMinimum"].get<double>() * scale);
        } else {
            rule.Min = std::llround(b.at("minimum").get<double>() * scale);
        }
        rule.Max = std::llround(b.at("maximum").get<double>() * scale);
    }
    return rule;
}

// NotDecimal means the text is outside the decimal grammar; the schema is expected to have
// reported that, so callers add no fault for it.
enum class TDecimalStatus { Ok, NotDecimal, TooManyDecimals, TooLarge };

// AText ("-12.5", "1e+16", "1.25e-07") as a count of 10^-ADecimals, exactly: no binary floating
// point in between.
TDecimalStatus ScaleDecimal(std::string_view AText, int ADecimals, bool ANumber, bool ASigned, std::int64_t& AValue) {
    std::size_t i = 0;
    const bool negative = i < AText.size() && AText[i] == '-';
    // A sign the string form does not allow was the pattern's fault; a number's is the minimum's.
    if (negative && !ANumber && !ASigned) return TDecimalStatus::NotDecimal;
    if (negative) ++i;
    // All digits in order, leading zeros included; the point itself is dropped and only counted
    // through scale.
    std::string digits;
    int scale = 0;  // digits / 10^scale is the value
    bool any = false, point = false;
    for (; i < AText.size(); ++i) {
        const char c = AText[i];
        if (c >= '0' && c <= '9') {
            digits += c;
            any = true;
            if (point) ++scale;
        } else if (c == '.' && !point) {
            point = true;
            // A point must be followed by a digit: "12." is refused, while ".5" passes because a
            // digit follows.
            if (i + 1 >= AText.size() || AText[i + 1] < '0' || AText[i + 1] > '9') return TDecimalStatus::NotDecimal;
        } else {
            break;
        }
    }
    if (!any) return TDecimalStatus::NotDecimal;
    // The only text allowed after the digits is an exponent, and only in the number form; a
    // decimal string with "e" is refused.
    if (i < AText.size()) {
        if (!ANumber || (AText[i] != 'e' && AText[i] != 'E')) return TDecimalStatus::NotDecimal;
        ++i;
        const bool minus = i < AText.size() && AText[i] == '-';
        if (i < AText.size() && (AText[i] == '-' || AText[i] == '+')) ++i;
        int exp = 0;
        if (i >= AText.size()) return TDecimalStatus::NotDecimal;
        for (; i < AText.size(); ++i) {
            // The exp > 1000 guard stops exp from overflowing int on a long exponent.
            if (AText[i] < '0' || AText[i] > '9' || exp > 1000) return TDecimalStatus::NotDecimal;
            exp = exp * 10 + (AText[i] - '0');
        }
        // A positive exponent moves the point right: "1e+16" gives digits "1" with scale -16.
        scale += minus ? exp : -exp;
    }
    // Trailing zeros after the point carry no value and must not count as decimals: "12.500"
    // becomes "125" with scale 1.
    while (scale > 0 && digits.back() == '0') {
        digits.pop_back();
        --scale;
    }
    // After leading zeros are gone, an all-zero input such as "-0.000" is an exact 0 whatever its
    // decimals.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) {
        AValue = 0;
        return TDecimalStatus::Ok;
    }
    // "1.25e-07" gives digits "125" with scale 2 + 7 = 9, above 6 for a quantity, so
    // TooManyDecimals.
    if (scale > ADecimals) return TDecimalStatus::TooManyDecimals;
    // A negative scale pads further: "1e+16" at 2 decimals becomes "1" and 18 zeros, 19 digits.
    digits.append(static_cast<std::size_t>(ADecimals - scale), '0');
    // At most 18 digits keeps the value below 10^18, within int64, so std::stoll cannot overflow.
    if (digits.size() > 18) return TDecimalStatus::TooLarge;
    AValue = std::stoll(digits) * (negative ? -1 : 1);
    return TDecimalStatus::Ok;
}

// Splits the magnitude into whole and fractional parts by 10^ADecimals; the magnitude is taken as
// unsigned so the most negative int64 is negated without overflow. The fraction is zero-padded to
// ADecimals; ATrim drops trailing zeros and the point when nothing is left: (1500000, 6, true)
// gives "1.5", (4550, 2, false) gives "45.50".
std::string FormatScaled(std::int64_t AValue, int ADecimals, bool ATrim) {
    const std::int64_t scale = Pow10(ADecimals);
    const auto magnitude = AValue < 0 ? 0 - static_cast<std::uint64_t>(AValue) : static_cast<std::uint64_t>(AValue);
    std::string frac = fmt::format("{:0{}}", magnitude % static_cast<std::uint64_t>(scale), ADecimals);
    if (ATrim) frac.erase(frac.find_last_not_of('0') + 1);
    return fmt::format("{}{}{}{}", AValue < 0 ? "-" : "", magnitude / static_cast<std::uint64_t>(scale),
                       frac.empty() ? "" : ".", frac);
}

// Kopecks as the add-in's money text: "45.50".
std::string MoneyText(std::int64_t AKopecks) { return FormatScaled(AKopecks, 2, false); }

// Walks a JSON document that the schema already judged: reads what it needs, builds the XML, and
// adds the faults no schema can state. Values of the wrong kind were reported by the schema and
// read as absent here; then Broken keeps totals from being judged on partial values.
class TReader {
public:
    explicit TReader(TFaults& AFaults) : FFaults(AFaults) {}

    // Set by every faulty decimal read and by a total above the Money maximum; CheckCovered and
    // CheckNoChangeFromNonCash skip once it is set.
    bool Broken = false;

    void Fault(const std::string& APath, std::string AMessage) { FFaults.push_back({APath, std::move(AMessage)}); }

    // A Money, SignedMoney or Quantity value, scaled to its decimals; empty when absent or faulty.
    std::optional<std::int64_t> Decimal(const json& AObject, const char* AName, const std::string& APath,
                                        const char* ARule) {
        // An absent member is no fault here and leaves Broken clear: required members are the
        // schema's to report.
        const auto it = AObject.find(AName);
        if (it == AObject.end()) return std::nullopt;
        // The rules are read from the schemas once, on the first call, and shared by all later
        // calls.
        static const TDecimalRule kMoney = RuleOf("Money"), kSigned = RuleOf("SignedMoney"),
                                  kQuantity = RuleOf("Quantity");
        // Any rule name other than "Money" and "SignedMoney" is read as Quantity.
        const TDecimalRule& rule = std::string_view(ARule) == "Money"         ? kMoney
                                   : std::string_view(ARule) == "SignedMoney" ? kSigned
                                                                              : kQuantity;
        const std::string path = MemberPath(APath, AName);
        // A JSON number is judged on fmt's shortest round-trip text of its double ("0.1",
        // "1e+16"), so its decimals are counted as written, not as stored in binary.
        const bool number = it->is_number();
        // A value that is neither number nor string was the schema's fault: no message, only
        // Broken.
        if (!number && !it->is_string()) return Broke();
        std::int64_t value = 0;
        switch (ScaleDecimal(number ? fmt::format("{}", it->get<double>()) : it->get<std::string>(), rule.Decimals,
                             number, rule.Min < 0, value)) {
            case TDecimalStatus::NotDecimal: return Broke();
            case TDecimalStatus::TooManyDecimals:
                Fault(path, fmt::format("at most {} decimals allowed", rule.Decimals));
                return Broke();
            case TDecimalStatus::TooLarge:
                // For the number form the schema's maximum has already reported it, so only a
                // decimal string gets a message here.
                if (!number) Fault(path, "must be at most " + FormatScaled(rule.Max, rule.Decimals, true));
                return Broke();
            case TDecimalStatus::Ok: break;
        }
        // The number form's bounds are the schema's; the string form keeps them here.
        const bool low = rule.ExclusiveMin ? value <= rule.Min : value < rule.Min;
        if (low || value > rule.Max) {
            // With an exclusive minimum of 0, the string "0.00" scales to 0 and gets "must be
            // greater than 0"; a number out of bounds gets no message here, since the schema
            // reports it.
            if (!number)
                Fault(path, value > rule.Max ? "must be at most " + FormatScaled(rule.Max, rule.Decimals, true)
                                             : fmt::format("must be {} {}", rule.ExclusiveMin ? "greater than" : "at least",
                                                           FormatScaled(rule.Min, rule.Decimals, true)));
            return Broke();
        }
        return value;
    }

private:
    // Marks the reader broken for every faulty value, whether or not a message was written for it.
    std::optional<std::int64_t> Broke() {
        Broken = true;
        return std::nullopt;
    }
    TFaults& FFaults;
};

// Empty for an absent member and for any value that is not a string.
std::string Text(const json& AObject, const char* AName) {
    const auto it = AObject.find(AName);
    return it != AObject.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a string counts as given; a number or null in that place reads as absent.
bool Has(const json& AObject, const char* AName) {
    const auto it = AObject.find(AName);
    return it != AObject.end() && it->is_string();
}

// Only finite whole numbers below 10^15 in magnitude are taken; 2.5, a string or a missing member
// all give ADefault.
std::int64_t Int(const json& AObject, const char* AName, std::int64_t ADefault) {
    const auto it = AObject.find(AName);
    if (it == AObject.end() || !it->is_number()) return ADefault;
    const double d = it->get<double>();
    return std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15 ? static_cast<std::int64_t>(d) : ADefault;
}

// The static empty object lets a reference be returned for an absent or non-object member, so
// callers read it as having no members.
const json& Member(const json& AObject, const char* AName) {
    static const json kEmpty = json::object();
    const auto it = AObject.find(AName);
    return it != AObject.end() && it->is_object() ? *it : kEmpty;
}

void SetAttr(pugi::xml_node ANode, const char* AName, const std::string& AValue) {
    ANode.append_attribute(AName).set_value(AValue.c_str());
}

void CopyIfGiven(pugi::xml_node ANode, const char* AAttr, const json& AObject, const char* AName) {
    if (Has(AObject, AName)) SetAttr(ANode, AAttr, Text(AObject, AName));
}

// One line of XML with no declaration, encoded as UTF-8, to be put into the JSON params as a
// string.
std::string XmlText(const pugi::xml_document& ADoc) {
    std::ostringstream out;
    ADoc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

// The cashier attributes; "CashierVATIN" is always written, empty when not given, since the
// add-in's shift and report operations refuse a document without it.
void SetCashier(pugi::xml_node AParams, const json& ACashier) {
    SetAttr(AParams, "CashierName", Text(ACashier, "name"));
    SetAttr(AParams, "CashierVATIN", Text(ACashier, "vatin"));
}

// The payments of ADocument as "Payments" attributes; their sum in kopecks, empty when they are
// faulty.
std::optional<std::int64_t> SetPayments(TReader& R, pugi::xml_node APayments, const json& ADocument) {
    // A missing or non-object "payments" reads as empty, so every amount below is written as
    // "0.00".
    const json& payments = Member(ADocument, "payments");
    // JSON payment names and the add-in's attribute names; each attribute is always written,
    // "0.00" when absent.
    static const std::pair<const char*, const char*> kPayments[] = {{"cash", "Cash"},
                                                                    {"card", "ElectronicPayment"},
                                                                    {"prepaid", "AdvancePayment"},
                                                                    {"credit", "Credit"},
                                                                    {"provision", "CashProvision"}};
    std::int64_t total = 0;
    bool whole = true;
    for (const auto& [name, attr] : kPayments) {
        const auto v = R.Decimal(payments, name, "payments", "Money");
        // An amount that was given but faulty makes the sum unknown rather than short by that
        // amount.
        if (!v && payments.contains(name)) whole = false;
        total += v.value_or(0);
        SetAttr(APayments, attr, MoneyText(v.value_or(0)));
    }
    // Payments of the wrong kind were the schema's fault: no total is judged by them.
    const bool given = !ADocument.contains("payments") || ADocument.at("payments").is_object();
    return whole && given ? std::optional<std::int64_t>(total) : std::nullopt;
}

void CheckCovered(TReader& R, std::optional<std::int64_t> APaid, std::optional<std::int64_t> ATotal,
                  const char* AWhat) {
    // Skipped when either side is unknown or a value was faulty. Paid 4550 against a total of 5000
    // gives "the payments (45.50) are below the total (50.00)".
    if (!APaid || !ATotal || R.Broken || *APaid >= *ATotal) return;
    R.Fault("payments", fmt::format("the payments ({}) are below the {} ({})", MoneyText(*APaid), AWhat,
                                    MoneyText(*ATotal)));
}

// Only cash gives change: the register refuses other payments above the total.
void CheckNoChangeFromNonCash(TReader& R, std::optional<std::int64_t> APaid, const json& APayments,
                              std::optional<std::int64_t> ATotal) {
    // Once past this line cash was read without fault in SetPayments, so reading it again adds no
    // duplicate fault.
    if (!APaid || !ATotal || R.Broken) return;
    // Total 100.00 with card 120.00 and no cash gives nonCash 12000 above 10000, a fault; cash
    // 30.00 with card 80.00 gives nonCash 8000 and passes.
    const std::int64_t nonCash = *APaid - R.Decimal(APayments, "cash", "payments", "Money").value_or(0);
    if (nonCash > *ATotal)
        R.Fault("payments", fmt::format("the payments other than cash ({}) are above the total ({})",
                                        MoneyText(nonCash), MoneyText(*ATotal)));
}

// price × quantity in kopecks, rounded half to even; a product beyond int64 gives its maximum (the
// caller's bound refuses it) rather than a wrapped value.
std::int64_t ItemSum(std::int64_t APriceKopecks, std::int64_t AQuantityMillionths) {
    // Quantity is in millionths, so price × quantity / 10^6 is kopecks; the 128-bit product (a
    // GCC/Clang extension) cannot overflow for two int64 values.
    const __int128 product = static_cast<__int128>(APriceKopecks) * AQuantityMillionths;
    constexpr std::int64_t kMillion = 1'000'000;
    const __int128 whole = product / kMillion;
    if (whole >= std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    auto kopecks = static_cast<std::int64_t>(whole);
    const auto rest = static_cast<std::int64_t>(product % kMillion);
    // Half to even: price 1999 × quantity 2500000 is 4997500000, whole 4997, rest 500000 exactly
    // half, 4997 is odd, so 4998 (49.975 becomes 49.98).
    if (rest > kMillion / 2 || (rest == kMillion / 2 && (kopecks & 1))) ++kopecks;
    return kopecks;
}

// "GoodCodeData" is always appended with "StampType", empty when not given; stamp, GTIN and serial
// are copied only when given as strings.
void AddMarking(TReader& R, pugi::xml_node APosition, const json& AMarking, const std::string& APath) {
    pugi::xml_node good = APosition.append_child("GoodCodeData");
    const std::string type = Text(AMarking, "stamp_type");
    SetAttr(good, "StampType", type);
    CopyIfGiven(good, "Stamp", AMarking, "stamp");
    CopyIfGiven(good, "GTIN", AMarking, "gtin");
    CopyIfGiven(good, "SerialNumber", AMarking, "serial");
    const auto blank = [&](const char* AName) {
        return Text(AMarking, AName).find_first_not_of(" \t") == std::string::npos;
    };
    // Without a stamp type string there is nothing to check the parts against; the schema reports
    // the missing type.
    if (!Has(AMarking, "stamp_type")) return;
    // Stamp type "02" needs the stamp, any other type needs the serial; empty text or text of only
    // spaces and tabs counts as blank.
    if (type == "02" && blank("stamp")) R.Fault(MemberPath(APath, "stamp"), "required for the stamp type \"02\"");
    if (type != "02" && blank("serial"))
        R.Fault(MemberPath(APath, "serial"), "required for a stamp type other than \"02\"");
}

// Appends one "FiscalString" and adds its sum to ATotal; once ATotal is reset it stays unknown for
// the remaining items.
void AddItem(TReader& R, pugi::xml_node APositions, const json& AItem, const std::string& APath,
             std::optional<std::int64_t>& ATotal) {
    static const std::int64_t kMaxKopecks = RuleOf("Money").Max;
    pugi::xml_node s = APositions.append_child("FiscalString");
    SetAttr(s, "Name", Text(AItem, "name"));
    const auto quantity = R.Decimal(AItem, "quantity", APath, "Quantity");
    const auto price = R.Decimal(AItem, "price", APath, "Money");
    const auto given = R.Decimal(AItem, "sum", APath, "Money");
    // A plain value and a flag: an optional assigned twice here trips a false "maybe uninitialized".
    std::int64_t sumValue = given.value_or(0);
    bool hasSum = given.has_value();
    // The sum is computed only when "sum" is absent entirely; a "sum" that is present but faulty
    // stays missing instead of being replaced.
    if (!AItem.contains("sum") && quantity && price) {
        sumValue = ItemSum(*price, *quantity);
        // A computed sum above the Money maximum is refused with a fault on the item and makes the
        // total unknown.
        hasSum = sumValue <= kMaxKopecks;
        if (!hasSum) R.Fault(APath, "price × quantity is above " + MoneyText(kMaxKopecks));
    }
    const auto discount = R.Decimal(AItem, "discount", APath, "SignedMoney");
    const auto taxSum = R.Decimal(AItem, "tax_sum", APath, "Money");
    const auto excise = R.Decimal(AItem, "excise", APath, "Money");
    // Quantity goes out with up to 6 decimals and trailing zeros trimmed: 2500000 becomes "2.5".
    SetAttr(s, "Quantity", FormatScaled(quantity.value_or(0), 6, true));
    SetAttr(s, "PriceWithDiscount", MoneyText(price.value_or(0)));
    SetAttr(s, "SumWithDiscount", MoneyText(hasSum ? sumValue : 0));
    SetAttr(s, "DiscountSum", MoneyText(discount.value_or(0)));
    SetAttr(s, "Tax", Text(AItem, "tax"));
    SetAttr(s, "TaxSum", MoneyText(taxSum.value_or(0)));
    // Defaults when absent or not a whole number: department 1, calculation object 1, calculation
    // method 4.
    SetAttr(s, "Department", std::to_string(Int(AItem, "department", 1)));
    SetAttr(s, "SignCalculationObject", std::to_string(Int(AItem, "object", 1)));
    SetAttr(s, "SignMethodCalculation", std::to_string(Int(AItem, "method", 4)));
    if (AItem.contains("agent_sign"))
        SetAttr(s, "SignSubjectCalculationAgent", std::to_string(Int(AItem, "agent_sign", -1)));
    CopyIfGiven(s, "CountryOfOrigin", AItem, "country");
    CopyIfGiven(s, "CustomsDeclaration", AItem, "customs_declaration");
    if (excise) SetAttr(s, "ExciseAmount", MoneyText(*excise));
    // The element is added whenever the key is present, but only string members are copied, each
    // under its JSON name as the attribute name.
    for (const auto& [name, element] : {std::pair{"agent", "AgentData"}, std::pair{"purveyor", "PurveyorData"}}) {
        const json& data = Member(AItem, name);
        if (!AItem.contains(name)) continue;
        pugi::xml_node node = s.append_child(element);
        for (const auto& [attr, value] : data.items())
            if (value.is_string()) SetAttr(node, attr.c_str(), value.get<std::string>());
    }
    if (AItem.contains("marking")) AddMarking(R, s, Member(AItem, "marking"), MemberPath(APath, "marking"));

    // One item without a sum makes the whole total unknown; a total above the Money maximum is a
    // fault and sets Broken so the payment checks are skipped.
    if (!hasSum) {
        ATotal.reset();
    } else if (ATotal) {
        *ATotal += sumValue;
        if (*ATotal > kMaxKopecks) {
            R.Fault("items", "the total is above " + MoneyText(kMaxKopecks));
            ATotal.reset();
            R.Broken = true;
        }
    }
}

// Type and value are always written, empty when not given; only the EAN13 type gets a length and
// digits check.
void AddBarcode(TReader& R, pugi::xml_node APositions, const json& ABarcode, const std::string& APath) {
    pugi::xml_node b = APositions.append_child("Barcode");
    SetAttr(b, "BarcodeType", Text(ABarcode, "type"));
    SetAttr(b, "Barcode", Text(ABarcode, "value"));
    const std::string value = Text(ABarcode, "value");
    if (Text(ABarcode, "type") == "EAN13" && Has(ABarcode, "value") &&
        ((value.size() != 12 && value.size() != 13) || value.find_first_not_of("0123456789") != std::string::npos))
        R.Fault(MemberPath(APath, "value"), "EAN13 takes 12 or 13 digits");
}

// "sale" through "purchase_return" map to 1 through 4 in that order; any other type gives 0, for
// the schema to report.
int PaymentTypeOf(const std::string& AType) {
    static const char* const kTypes[] = {"sale", "sale_return", "purchase", "purchase_return"};
    for (int i = 0; i < 4; ++i)
        if (AType == kTypes[i]) return i + 1;
    return 0;
}

// Builds Parameters, then Positions (items, texts, barcodes), then Payments; the payment checks
// run last because they need the total of the items.
json CheckParams(TReader& R, const json& ACheck) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("CheckPackage");
    pugi::xml_node p = root.append_child("Parameters");
    SetAttr(p, "PaymentType", std::to_string(PaymentTypeOf(Text(ACheck, "type"))));
    SetAttr(p, "TaxVariant", std::to_string(Int(ACheck, "tax_system", 0)));
    SetCashier(p, Member(ACheck, "cashier"));
    const json& customer = Member(ACheck, "customer");
    CopyIfGiven(p, "CustomerEmail", customer, "email");
    CopyIfGiven(p, "CustomerPhone", customer, "phone");
    CopyIfGiven(p, "CustomerInfo", customer, "name");
    CopyIfGiven(p, "CustomerINN", customer, "inn");
    CopyIfGiven(p, "SenderEmail", ACheck, "sender_email");
    if (ACheck.contains("agent_sign")) SetAttr(p, "AgentSign", std::to_string(Int(ACheck, "agent_sign", -1)));
    CopyIfGiven(p, "AdditionalAttribute", ACheck, "additional_attribute");

    pugi::xml_node positions = root.append_child("Positions");
    // Starts at 0 and is summed by AddItem; an unknown total means the payment checks are skipped.
    std::optional<std::int64_t> total = 0;
    const auto items = ACheck.find("items");
    // Without items there is no total to judge the payments by: the schema reports the items.
    if (items == ACheck.end() || !items->is_array() || items->empty()) total.reset();
    else
        for (std::size_t i = 0; i < items->size(); ++i)
            if ((*items)[i].is_object()) AddItem(R, positions, (*items)[i], ElementPath("items", i), total);
            else total.reset();
    if (const auto texts = ACheck.find("texts"); texts != ACheck.end() && texts->is_array())
        for (const json& t : *texts)
            if (t.is_string()) SetAttr(positions.append_child("TextString"), "Text", t.get<std::string>());
    if (const auto codes = ACheck.find("barcodes"); codes != ACheck.end() && codes->is_array())
        for (std::size_t i = 0; i < codes->size(); ++i)
            if ((*codes)[i].is_object()) AddBarcode(R, positions, (*codes)[i], ElementPath("barcodes", i));

    // Coverage and the non-cash rule are judged against the same payments object that filled the
    // Payments attributes.
    const auto paid = SetPayments(R, root.append_child("Payments"), ACheck);
    CheckCovered(R, paid, total, "total");
    CheckNoChangeFromNonCash(R, paid, Member(ACheck, "payments"), total);

    const auto electronically = ACheck.find("electronically");
    // Only a JSON true gives true; absent, false or a value of another kind gives false.
    const bool flag = electronically != ACheck.end() && electronically->is_boolean() && electronically->get<bool>();
    return {{"Electronically", flag}, {"CheckPackage", XmlText(doc)}};
}

// The year, month and day are read as integers; text after the day is not looked at here. February
// gets 29 days in leap years (divisible by 4 but not 100, or by 400).
bool CalendarDate(const std::string& AText) {
    int y = 0, m = 0, d = 0;
    if (std::sscanf(AText.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3 || m < 1 || m > 12 || d < 1) return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Builds "CheckCorrectionPackage"; only coverage of the sum by the payments is checked, not the
// non-cash rule.
json CorrectionParams(TReader& R, const json& ACorrection) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("CheckCorrectionPackage");
    pugi::xml_node p = root.append_child("Parameters");
    SetCashier(p, Member(ACorrection, "cashier"));
    SetAttr(p, "CorrectionType", std::to_string(Int(ACorrection, "correction_type", 0)));
    SetAttr(p, "TaxVariant", std::to_string(Int(ACorrection, "tax_system", 0)));
    // Type "purchase" gives "3"; every other value, absent included, gives "1".
    SetAttr(p, "PaymentType", Text(ACorrection, "type") == "purchase" ? "3" : "1");
    const json& base = Member(ACorrection, "base");
    SetAttr(p, "CorrectionBaseName", Text(base, "name"));
    SetAttr(p, "CorrectionBaseDate", Text(base, "date"));
    SetAttr(p, "CorrectionBaseNumber", Text(base, "number"));
    if (Has(base, "date") && !CalendarDate(Text(base, "date"))) R.Fault("base.date", "not a calendar date");
    const auto sum = R.Decimal(ACorrection, "sum", "", "Money");
    SetAttr(p, "Sum", MoneyText(sum.value_or(0)));
    static const std::pair<const char*, const char*> kVat[] = {{"20", "SumTAX20"},    {"10", "SumTAX10"},
                                                               {"0", "SumTAX0"},      {"none", "SumTAXNone"},
                                                               {"20/120", "SumTAX120"}, {"10/110", "SumTAX110"}};
    const json& vat = Member(ACorrection, "vat");
    // All six VAT attributes are always written, "0.00" for a rate not given.
    for (const auto& [rate, attr] : kVat) SetAttr(p, attr, MoneyText(R.Decimal(vat, rate, "vat", "Money").value_or(0)));
    const auto paid = SetPayments(R, root.append_child("Payments"), ACorrection);
    CheckCovered(R, paid, sum, "sum");
    return {{"CheckCorrectionPackage", XmlText(doc)}};
}

// No TReader: a cashier document has no faults beyond those of the schema.
json CashierParams(const json& ACashier) {
    pugi::xml_document doc;
    SetCashier(doc.append_child("InputParameters").append_child("Parameters"), ACashier);
    return {{"InputParameters", XmlText(doc)}};
}

// Where each JSON form goes: the operation, the JSON param, the XML params it replaces, and the
// other params it keeps.
struct TForm {
    // Host method name matched exactly against the job's operation.
    const char* Operation;
    const char* JsonParam;
    // Name of the entry in ReceiptSchemas that validates the JSON document and selects the
    // builder.
    const char* Schema;
    // Params the JSON form produces; giving them beside the JSON form is a fault.
    std::vector<const char*> XmlParams;
    // Params allowed and required beside the JSON form, each read as SignedMoney.
    std::vector<const char*> Kept;
};

// Operations not listed here, or listed but without their JSON param, pass through
// ConvertJsonParams unchanged.
const std::vector<TForm>& Forms() {
    static const std::vector<TForm> kForms{
        {"ProcessCheck", "Check", "Check", {"CheckPackage", "Electronically"}, {}},
        {"ProcessCorrectionCheck", "Correction", "Correction", {"CheckCorrectionPackage"}, {}},
        {"OpenShift", "Cashier", "Cashier", {"InputParameters"}, {}},
        {"CloseShift", "Cashier", "Cashier", {"InputParameters"}, {}},
        {"CashInOutcome", "Cashier", "Cashier", {"InputParameters"}, {"Amount"}},
        {"PrintXReport", "Cashier", "Cashier", {"InputParameters"}, {}},
        {"ReportCurrentStatusOfSettlements", "Cashier", "Cashier", {"InputParameters"}, {}},
    };
    return kForms;
}

}  // namespace

// Parsed once on the first call (thread-safe static initialization); json::parse throws if the
// included text is not valid JSON.
const json& ReceiptSchemas() {
    static const json kSchemas = json::parse(
#include "api/ReceiptSchemas.json.inc"
    );
    return kSchemas;
}

TParamsConversion ConvertJsonParams(const std::string& AOperation, const json& AParams) {
    TParamsConversion out;
    // The input is kept as Params, so callers that get back an unconverted or faulty result still
    // hold the original params.
    out.Params = AParams;
    const auto form = std::find_if(Forms().begin(), Forms().end(),
                                   [&](const TForm& f) { return AOperation == f.Operation; });
    // Not converted: Converted stays false and Faults stays empty.
    if (form == Forms().end() || !AParams.is_object() || !AParams.contains(form->JsonParam)) return out;
    out.Converted = true;

    const json& document = AParams.at(form->JsonParam);
    const std::size_t first = out.Faults.size();
    ValidateSchema(Schema(form->Schema), document, ReceiptSchemas(), "", out.Faults);
    // Schema faults with an empty path concern the document as a whole and are given the JSON
    // param's name, e.g. "Check".
    for (auto it = out.Faults.begin() + static_cast<std::ptrdiff_t>(first); it != out.Faults.end(); ++it)
        if (it->Path.empty()) it->Path = form->JsonParam;

    TReader reader(out.Faults);
    json params;
    // A document that is not an object has only schema faults; no XML params are built for it.
    if (document.is_object()) {
        const std::string schema = form->Schema;
        params = schema == "Check" ? CheckParams(reader, document)
                 : schema == "Correction" ? CorrectionParams(reader, document)
                                          : CashierParams(document);
    }
    // Each other param is either an XML param the JSON form replaces, a kept param, or unknown;
    // the first and last are faults.
    for (const auto& [name, value] : AParams.items()) {
        if (name == form->JsonParam) continue;
        const bool xml = std::any_of(form->XmlParams.begin(), form->XmlParams.end(),
                                     [&](const char* p) { return name == p; });
        const bool kept = std::any_of(form->Kept.begin(), form->Kept.end(), [&](const char* p) { return name == p; });
        if (xml) {
            reader.Fault(name, fmt::format("the JSON form \"{}\" replaces \"{}\": give one form, not both",
                                           form->JsonParam, name));
        } else if (!kept) {
            reader.Fault(name, "unknown param");
        }
    }
    // Each kept param must be present; it is checked against the SignedMoney schema and then read
    // exactly.
    for (const char* name : form->Kept) {
        if (!AParams.contains(name)) {
            reader.Fault(name, "required param is missing");
            continue;
        }
        // "Amount" stays a JSON number: a decimal string is read exactly and given as one.
        const std::size_t before = out.Faults.size();
        ValidateSchema(Schema("SignedMoney"), AParams.at(name), ReceiptSchemas(), name, out.Faults);
        const auto amount = reader.Decimal(AParams, name, "", "SignedMoney");
        // Written only when neither the schema nor the reader added a fault for it: "-12.50"
        // scales to -1250 and is given as -12.5.
        if (amount && out.Faults.size() == before) params[name] = static_cast<double>(*amount) / 100.0;
    }
    // Params are replaced only when there is no fault at all, including faults of the other
    // params.
    if (out.Faults.empty()) out.Params = std::move(params);
    return out;
}

// Details list every fault in order; the message names the count and the first fault, and ends
// with empty text when there are none.
json InvalidDocumentError(const TFaults& AFaults) {
    json details = json::array();
    for (const TFault& f : AFaults) details.push_back({{"path", f.Path}, {"message", f.Message}});
    const std::string first = AFaults.empty() ? std::string() : AFaults.front().Path + ": " + AFaults.front().Message;
    return {{"error",
             {{"code", "invalid_document"},
              {"message", fmt::format("The document has {} fault(s); the first: {}", AFaults.size(), first)},
              {"details", details}}}};
}

}  // namespace frd::api
