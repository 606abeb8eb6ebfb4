// The conflict value of the resources in use, from the params hastor sends,
// with the records of what it skipped or refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UsbConflict.h"

namespace {

TEST(UsbConflict, EachMixOfResourcesHasItsValue) {
    const struct {
        const char* params;
        int value;
        std::vector<std::string> records;  // each as "level text", in order
    } cases[] = {
        {R"({"result":[]})", 0, {"2 vdi:no, windows sbc:no, winserver sbc:no"}},
        {R"({"result":[{"rcid":1,"rc_type":0,"pid":5}]})", 1, {}},
        {R"({"result":[{"rc_type":1}]})", 2, {}},
        {R"({"result":[{"rc_type":2}]})", 3, {}},
        {R"({"result":[{"rc_type":0},{"rc_type":1}]})", 4, {}},
        {R"({"result":[{"rc_type":2},{"rc_type":0}]})",
         5,
         {"2 vdi:yes, windows sbc:no, winserver sbc:yes"}},
        {R"({"result":[{"rc_type":2},{"rc_type":1}]})", 6, {}},
        {R"({"result":[{"rc_type":2},{"rc_type":1},{"rc_type":0},{"rc_type":0}]})", 7, {}},
        // Elements that are not objects, lack rc_type or carry another type are skipped.
        {R"({"result":[3,{"rcid":1},{"rc_type":"0"},{"rc_type":-1},{"rc_type":9},{"rc_type":1}]})",
         2,
         {"0 resInfo value type invalid, expect object.", "0 rc_type not found in the resInfo[1]",
          "0 rc_type value type invalid, expect string.",
          "0 rc_type value type invalid, expect string.", "1 unkown rc type: 9",
          "2 vdi:no, windows sbc:yes, winserver sbc:no"}},
        {R"({"result":{}})", -1, {"0 result value type invalid, expect array."}},
        {R"({"other":[]})", -1, {"0 no result node"}},
        {R"([1])", -1, {"0 parse json doc failed:[1]"}},
        {"null", -1, {"0 parse json doc failed:null"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        rapidjson::Document params;
        params.Parse(c.params);
        ASSERT_FALSE(params.HasParseError());
        std::vector<std::string> records;
        const int value = pellow::CheckUSBManagementConflict(
            params, [&](pellow::ConflictRecord level, const std::string& text) {
                records.push_back(std::to_string(static_cast<int>(level)) + " " + text);
            });
        EXPECT_EQ(value, c.value);
        if (!c.records.empty()) {
            EXPECT_EQ(records, c.records);
        }
    }
    // No log: the value all the same.
    rapidjson::Document params;
    params.Parse(R"({"result":[{"rc_type":1},{"rc_type":2}]})");
    EXPECT_EQ(pellow::CheckUSBManagementConflict(params, nullptr), 6);
}

}  // namespace
