#include "qiro_conf_file.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

TEST(QiroConfFileTest, OneQueueRenderLineServesTheManagerAndItsDisplay) {
    testsupport::TempRoot root;
    std::string path = root.WriteFile("/flags.ini",
                                      "[qiro_is_queue_render]\n"
                                      "is_queue_render0=1\n");
    struct Case {
        const char* key;
        int result;
        const char* value;
    };
    const Case cases[] = {
        {"is_queue_render", 1, "1"},
        {"is_queue_render0", 1, "1"},
        {"is_queue_render1", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        char value[16];
        EXPECT_EQ(c.result, config_file_get(path.c_str(), "qiro_is_queue_render", c.key, value,
                                            sizeof(value)));
        EXPECT_STREQ(c.value, value);
    }
}

// The host also loads a library whose own config_file_get takes other
// arguments: the plug-in's reader must never be the one the host binds, nor
// the other way round.
TEST(QiroConfFileTest, ThePluginExportsNoReaderOfItsOwn) {
    FILE* pipe = popen("nm -D --defined-only " QIRO_LIBRARY, "r");
    ASSERT_NE(nullptr, pipe);
    std::string symbols;
    char line[512];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        symbols += line;
    }
    ASSERT_EQ(0, pclose(pipe));
    EXPECT_EQ(std::string::npos, symbols.find("config_file_get")) << symbols;
}

}  // namespace
