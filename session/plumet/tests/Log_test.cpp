/*
 * Tests the logging layer through a callback that records every message it gets. The tests cover
 * which levels pass a given threshold, that nothing is sent without a callback, which fields a
 * record carries, and that the GLZ decoder's debug reporter logs through the same path. TearDown
 * removes the callback so later tests no longer append to g_records.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "plz/common/mix264_log.h"
#include "plz/decoder/GlzDecoder.h"

namespace {

struct Record {
    int level;
    std::string file, function, tag, text;
};
std::vector<Record> g_records;

// Log callback that formats into 256 bytes, so longer text is cut off, and appends a Record to the
// global list. The line number is ignored.
int capture(int level, const char* file, int, const char* function, const char* tag,
            const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_records.push_back(Record{level, file, function, tag, text});
    return 0;
}

class DecoderLog : public ::testing::Test {
protected:
    // Removes the callback after each test so no later message reaches g_records.
    void TearDown() override { mix264_init_log(nullptr, 5); }
    // One record at each level in use.
    std::vector<int> emit_all() {
        g_records.clear();
        for (int level : {1, 2, 4, 5}) {
            MIX264_LOG(level, "cache_manager", "init", "value %d", level);
        }
        std::vector<int> levels;
        for (const Record& r : g_records) {
            levels.push_back(r.level);
        }
        return levels;
    }
};

}  // namespace

TEST_F(DecoderLog, LevelDecidesWhatReachesTheCallback) {
    struct Case {
        uint32_t level;
        std::vector<int> passed;
    };
    // A message passes when its level is at least the threshold: 2 drops level 1, 6 drops
    // everything, and 0 acts like 1. Afterwards mix264_set_log_level lowers a threshold that was
    // set at init.
    const Case cases[] = {{1, {1, 2, 4, 5}}, {2, {2, 4, 5}}, {5, {5}}, {6, {}}, {0, {1, 2, 4, 5}}};
    for (const Case& c : cases) {
        mix264_init_log(capture, c.level);
        EXPECT_EQ(emit_all(), c.passed) << "level " << c.level;
    }
    mix264_init_log(capture, 6);
    mix264_set_log_level(4);
    EXPECT_EQ(emit_all(), (std::vector<int>{4, 5}));
}

TEST_F(DecoderLog, NothingWithoutACallback) {
    mix264_init_log(nullptr, 1);
    EXPECT_TRUE(emit_all().empty());
}

TEST_F(DecoderLog, RecordCarriesUnitFunctionAndTag) {
    mix264_init_log(capture, 1);
    emit_all();
    ASSERT_FALSE(g_records.empty());
    // MIX264_LOG's second and third arguments arrive as file and function, while the tag comes out
    // as mix264 rather than from the call.
    EXPECT_EQ(g_records[0].file, "cache_manager");
    EXPECT_EQ(g_records[0].function, "init");
    EXPECT_EQ(g_records[0].tag, "mix264");
    EXPECT_EQ(g_records[0].text, "value 1");
}

TEST_F(DecoderLog, GlzDebugReportsThroughTheLog) {
    struct Case {
        void (plumet::GlzDecoderWindowDebug::*report)(const std::string&);
        int level;
        const char* function;
    };
    // error and info both log at level 5 and warn at 4. The function field names the method, the
    // file is cache_manager, and the text passes through unchanged, newline included.
    const Case cases[] = {
        {&plumet::GlzDecoderWindowDebug::error, 5, "error"},
        {&plumet::GlzDecoderWindowDebug::warn, 4, "warn"},
        {&plumet::GlzDecoderWindowDebug::info, 5, "info"},
    };
    mix264_init_log(capture, 1);
    plumet::GlzDecoderWindowDebug debug;
    for (const Case& c : cases) {
        g_records.clear();
        (debug.*c.report)("bad magic\n");
        ASSERT_EQ(g_records.size(), 1u) << c.function;
        EXPECT_EQ(g_records[0].level, c.level);
        EXPECT_EQ(g_records[0].function, c.function);
        EXPECT_EQ(g_records[0].file, "cache_manager");
        EXPECT_EQ(g_records[0].text, "bad magic\n");
    }
}
