#include <gtest/gtest.h>

#include "Torvin/Redact.h"

TEST(Redact, MaskSecret) {
    EXPECT_EQ(torvin::MaskSecret(""), "<empty>");
    EXPECT_EQ(torvin::MaskSecret("short"), "****");
    EXPECT_EQ(torvin::MaskSecret("0123456789abcdef"), "0123****");
}

TEST(Redact, RedactQueryMasksSecretValuesOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://h:443/por/logout.csp?twfid=0123456789abcdef&active_logout=1",
         "https://h:443/por/logout.csp?twfid=0123****&active_logout=1"},
        {"op=GET&token=secret&arg1=x", "op=GET&token=****&arg1=x"},
        {"user=bob; password=hunter2", "user=bob; password=****"},
        {"vdi_access_key=abc&rcid=5", "vdi_access_key=****&rcid=5"},
        {"monkey=banana", "monkey=banana"},
        {"no query at all", "no query at all"},
        {"twfid=", "twfid=<empty>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(torvin::RedactQuery(c.in), c.out) << c.in;
    }
}
