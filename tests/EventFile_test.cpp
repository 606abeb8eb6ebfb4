// The reader of the peers' record files: records read while the peer still
// writes them, chosen by event or by text, and waits for what comes later.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "EventFile.h"
#include "TestSupport.h"

namespace {

void Append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text << std::flush;
}

TEST(EventFile, ReadsTheWholeRecordsOfAFileStillBeingWritten) {
    testsupport::TempRoot root;
    const std::string path = root.path() + "/peer.jsonl";
    const std::string message = R"({"event": "message", "text": "a"})";
    const std::vector<std::string> lines = {R"({"event":"start","seq":0})",
                                            message,
                                            "a stray line",
                                            "",
                                            R"({"seq":3})",
                                            R"({"event":7})"};
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    Append(path, text + R"({"event":"message","te)");
    testsupport::EventFile events(path);

    EXPECT_EQ(events.Records().size(), 4u);
    EXPECT_EQ(events.Events().size(), 2u);
    ASSERT_EQ(events.Events("message").size(), 1u);
    EXPECT_STREQ(events.Events("message")[0]["text"].GetString(), "a");
    EXPECT_EQ(events.Lines("message"), (std::vector<std::string>{message}));
    EXPECT_EQ(events.LinesWith("\"seq\"").size(), 2u);
    // Chosen by what the record holds, an event name or not.
    auto afterTheStart = [](const rapidjson::Document& record) {
        return record.HasMember("seq") && record["seq"].IsInt() && record["seq"].GetInt() > 0;
    };
    EXPECT_EQ(events.LinesWhere(afterTheStart), (std::vector<std::string>{R"({"seq":3})"}));
    EXPECT_EQ(events.RecordLines(),
              (std::vector<std::string>{lines[0], message, lines[4], lines[5]}));
    EXPECT_TRUE(events.Events("exit").empty());

    // The line in the writing counts once it is whole.
    Append(path, "xt\":\"b\"}\n");
    ASSERT_EQ(events.Events("message").size(), 2u);
    EXPECT_STREQ(events.Events("message")[1]["text"].GetString(), "b");
}

TEST(EventFile, WaitsForEventsWrittenLater) {
    testsupport::TempRoot root;
    const std::string path = root.path() + "/peer.jsonl";
    testsupport::EventFile events(path);
    EXPECT_TRUE(events.Records().empty());

    std::thread writer([&] {
        for (int i = 0; i < 3; ++i) {
            Append(path, "{\"event\":\"tick\",\"n\":" + std::to_string(i) + "}\n");
        }
    });
    EXPECT_TRUE(events.WaitFor("tick", 3));
    EXPECT_TRUE(events.WaitUntil([](const std::vector<rapidjson::Document>& records) {
        return records.size() == 3 && records[2]["n"] == 2;
    }));
    writer.join();
    // Every writer is done: nothing more can come.
    EXPECT_FALSE(events.WaitFor("tick", 4, 100));
    EXPECT_FALSE(events.WaitFor("tock", 1, 100));
}

}  // namespace
