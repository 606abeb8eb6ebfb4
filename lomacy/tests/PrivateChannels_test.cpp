// The private channels' one table: every row is both linked into the client
// context as its channel connects and unlinked as it disconnects, through
// the context's connection events, so that no link outlives the interface
// the plug-in frees.
#include <freerdp/event.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "lomacy/ClientContext.h"
#include "xf_channels.h"
#include "xf_client.h"
#include "xf_printer.h"
#include "xf_shell_channel.h"

namespace {

// Fills only the name and interface of the connect event and calls the client's handler directly,
// as the context's connection event would.
void Connect(xf_context* xfc, const char* name, void* pInterface) {
    ChannelConnectedEventArgs e{};
    e.name = name;
    e.pInterface = pInterface;
    xf_OnChannelConnectedEventHandler(xfc, &e);
}

// The disconnect counterpart, filling the same two fields.
void Disconnect(xf_context* xfc, const char* name, void* pInterface) {
    ChannelDisconnectedEventArgs e{};
    e.name = name;
    e.pInterface = pInterface;
    xf_OnChannelDisconnectedEventHandler(xfc, &e);
}

TEST(PrivateChannels, EveryRowIsUnlinkedWhereItIsLinked) {
    // The table ends at a row with a null name. Looking a row up by its own name must return that
    // very row, and each row must carry both handlers, so nothing can be linked without a way to
    // unlink it.
    for (const xf_private_channel* row = xf_private_channel_table; row->name != nullptr; row++) {
        SCOPED_TRACE(row->name);
        EXPECT_EQ(xf_private_channel_find(row->name), row);
        EXPECT_NE(row->connected, nullptr);
        EXPECT_NE(row->disconnected, nullptr);
    }
    // Names absent from the table, a near miss and a standard channel name, give null.
    EXPECT_EQ(xf_private_channel_find("MvS2Cv"), nullptr);
    EXPECT_EQ(xf_private_channel_find("cliprdr"), nullptr);
}

TEST(PrivateChannels, ConnectedThenDisconnectedLeavesNoLink) {
    testsupport::LomacyClientContext client;
    xf_context* xfc = client.get();
    xfc->VirtualPrinter = 1;
    ShellWriteContext write{};
    PrinterContext printer{};

    // After each event, linked and unlinked probe the context and the interface. For the shell
    // writer, unlinking must clear both the context's pointer and the writer's custom field.
    struct Case {
        const char* name;
        void* pInterface;
        std::function<bool()> linked;
        std::function<bool()> unlinked;
    } const cases[] = {
        {"MvC2Svc", &write, [&] { return xfc->shellWrite == &write; },
         [&] { return xfc->shellWrite == nullptr && write.custom == nullptr; }},
        {"MvPrS2C", &printer, [&] { return printer.custom == xfc; },
         [&] { return printer.custom == nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(xfc, c.name, c.pInterface);
        EXPECT_TRUE(c.linked());
        Disconnect(xfc, c.name, c.pInterface);
        EXPECT_TRUE(c.unlinked());
    }
}

}  // namespace
