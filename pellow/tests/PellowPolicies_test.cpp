// The device policy XML as lomacy passes it, turned into the JSON object a
// redirection session declares; malformed or hostile texts give {}.
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "PellowLog.h"
#include "Policies.h"

namespace {

// Parses the text into a fresh document and writes it back as compact JSON, so each case compares
// plain strings.
std::string Parsed(const char* text) {
    rapidjson::Document policies;
    pellow::parse_policies(text, policies);
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    policies.Accept(writer);
    return out.GetString();
}

// Each ID is read as hex "vid:pid": 0951 gives 0x0951 = 2385 and 1666 gives 5734. A missing Desc
// gives "", and a Dev with a bad or missing ID is skipped.
TEST(PellowPolicies, PolicyTextsAsATable) {
    struct Case {
        const char* name;
        std::string xml;
        std::string json;
    } cases[] = {
        {"white and black lists",
         "<Conf><RemoteApp><USBDeviceMap><WhiteList><Dev ID=\"0951:1666\" Desc=\"Kingston\"/>"
         "<Dev ID=\"abcd:ef01\"/></WhiteList><BlackList><Dev ID=\"1234:0001\" Desc=\"x\"/>"
         "</BlackList></USBDeviceMap></RemoteApp></Conf>",
         "{\"white_list\":[{\"vid\":2385,\"pid\":5734,\"desc\":\"Kingston\"},{\"vid\":43981,"
         "\"pid\":61185,\"desc\":\"\"}],\"black_list\":[{\"vid\":4660,\"pid\":1,\"desc\":\"x\"}]}"},
        {"bad ids and missing ids are skipped",
         "<Conf><RemoteApp><USBDeviceMap><WhiteList><Dev ID=\"zz:1\"/><Dev Desc=\"no id\"/>"
         "<Dev ID=\"0001:0002\"/></WhiteList></USBDeviceMap></RemoteApp></Conf>",
         "{\"white_list\":[{\"vid\":1,\"pid\":2,\"desc\":\"\"}],\"black_list\":[]}"},
        {"no device map", "<Conf><RemoteApp><Other/></RemoteApp></Conf>", "{}"},
        {"no RemoteApp", "<Conf><USBDeviceMap/></Conf>", "{}"},
        {"names are case-sensitive",
         "<Conf><remoteapp><USBDeviceMap><WhiteList><Dev ID=\"0001:0001\"/></WhiteList>"
         "</USBDeviceMap></remoteapp></Conf>",
         "{}"},
        {"empty text", "", "{}"},
        {"not well-formed", "<Conf><RemoteApp><USBDeviceMap><WhiteList><Dev ID=\"0001:0001\"",
         "{}"},
        {"unclosed attribute", "<Conf a=\"x><RemoteApp/></Conf>", "{}"},
        {"nested deeper than the limit", std::string(1000, '<') + "a>", "{}"},
        {"deep elements",
         [] {
             // Five thousand opening tags with none closed. Like the case above, the only check is
             // that parsing returns and gives {}.
             std::string deep;
             for (int i = 0; i < 5000; ++i)
                 deep += "<a>";
             return deep;
         }(),
         "{}"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(item.json, Parsed(item.xml.c_str()));
    }
    // A null text gives {} just as an empty one does.
    EXPECT_EQ("{}", Parsed(nullptr));
    // A well-formed text whose length exceeds kMaxPolicyText still gives {}.
    std::string huge = "<Conf>" + std::string(pellow::kMaxPolicyText, ' ') + "</Conf>";
    EXPECT_EQ("{}", Parsed(huge.c_str()));
}

}  // namespace
