// Pieces of the client context that need no connection: the map of pointer
// buttons to RDP pointer flags, and the control requests of the multiparty
// channel.
#include <freerdp/settings.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "lomacy/ClientContext.h"
#include "xf_client.h"

namespace {

// Lists the occupied entries of buttonMap in table order, skipping entries whose button is 0, so
// the size of the result is how many buttons got a slot.
std::vector<std::pair<UINT32, UINT16>> Map(const xf_context* xfc) {
    std::vector<std::pair<UINT32, UINT16>> map;
    for (const xf_button_map& entry : xfc->buttonMap) {
        if (entry.button != 0) {
            map.emplace_back(entry.button, entry.flags);
        }
    }
    return map;
}

// Stands in for the multiparty channel: only the control-level sender is set, and it records each
// PDU's Flags into sent_ instead of sending anything.
class ClientContextTest : public ::testing::Test {
protected:
    ClientContextTest() {
        settings_ = client_.Settings();
        encomsp_.ChangeParticipantControlLevel =
            [](EncomspClientContext* context,
               const ENCOMSP_CHANGE_PARTICIPANT_CONTROL_LEVEL_PDU* pdu) -> UINT {
            // The lambda captures nothing, so it can become the plain function pointer; it reaches
            // sent_ through handle, which the constructor sets next.
            static_cast<std::vector<UINT16>*>(context->handle)->push_back(pdu->Flags);
            return 0;
        };
        encomsp_.handle = &sent_;
    }

    testsupport::LomacyClientContext client_;
    // Initialised from client_, which must therefore stay declared before this member.
    xf_context* xfc_ = client_.get();
    rdpSettings* settings_ = nullptr;
    EncomspClientContext encomsp_{};
    std::vector<UINT16> sent_;
};

TEST_F(ClientContextTest, ButtonMaps) {
    // Zeros mark positions with no button and do not appear in the result. Positions 97 and 112
    // map to themselves and come out with the same flags as 8 and 9.
    std::vector<unsigned char> identity(112, 0);
    for (int p = 1; p <= 9; p++) {
        identity[p - 1] = static_cast<unsigned char>(p);
    }
    identity[96] = 97;
    identity[111] = 112;
    xf_button_map_from(xfc_, identity.data(), 112);
    EXPECT_EQ(Map(xfc_), (std::vector<std::pair<UINT32, UINT16>>{{1, 0x1000},
                                                                 {2, 0x4000},
                                                                 {3, 0x2000},
                                                                 {4, 0x0278},
                                                                 {5, 0x0388},
                                                                 {6, 0x0588},
                                                                 {7, 0x0478},
                                                                 {8, 0x0001},
                                                                 {9, 0x0002},
                                                                 {97, 0x0001},
                                                                 {112, 0x0002}}));

    // A left-handed mouse: the physical left button sends the right one.
    const unsigned char leftHanded[] = {3, 2, 1};
    // Mapping again replaces the whole table. Entries keep the order of physical positions, each
    // holding the logical value found there with that physical button's flags: logical 3 at
    // position 1 gets what button 1 sends in the identity map.
    xf_button_map_from(xfc_, leftHanded, 3);
    EXPECT_EQ(Map(xfc_),
              (std::vector<std::pair<UINT32, UINT16>>{{3, 0x1000}, {2, 0x4000}, {1, 0x2000}}));

    // Buttons beyond eleven find no room; values outside the mapped set none.
    std::vector<unsigned char> crowded(20, 1);
    // Position 1 holds 50, which has no flags and is dropped. The other 19 positions all say 1,
    // more than the table holds, so the table fills from position 2 onward.
    crowded[0] = 50;
    xf_button_map_from(xfc_, crowded.data(), 20);
    ASSERT_EQ(Map(xfc_).size(), kButtonMapSize);
    EXPECT_EQ(Map(xfc_)[0], (std::pair<UINT32, UINT16>{1, 0x4000}));  // physical 2
}

TEST_F(ClientContextTest, ControlRequestsToggleBetweenInteractAndView) {
    // Fails while no channel is linked; linking stores xfc_ in the channel's custom field.
    EXPECT_FALSE(xf_request_control_toggle(xfc_));  // no multiparty channel
    xf_multiparty_link(xfc_, &encomsp_);
    EXPECT_EQ(encomsp_.custom, xfc_);
    EXPECT_TRUE(xf_request_control_toggle(xfc_));
    EXPECT_TRUE(xf_request_control_toggle(xfc_));
    // Successive toggles alternate between the two flag values, starting with the one that asks
    // for control.
    EXPECT_EQ(sent_, (std::vector<UINT16>{0x0003, 0x0001}));
    xf_multiparty_unlink(xfc_, &encomsp_);
    EXPECT_FALSE(xf_request_control_toggle(xfc_));
}

TEST_F(ClientContextTest, AViewOnlyParticipantAsksForControlWhenTheSettingsSaySo) {
    xf_multiparty_link(xfc_, &encomsp_);
    ENCOMSP_PARTICIPANT_CREATED_PDU participant{};
    participant.Flags = ENCOMSP_MAY_VIEW;
    EXPECT_EQ(xf_participant_created_cb(&encomsp_, &participant), 0u);
    EXPECT_TRUE(sent_.empty());  // the setting is off

    settings_->RemoteAssistanceRequestControl = TRUE;
    participant.Flags = ENCOMSP_MAY_VIEW | ENCOMSP_MAY_INTERACT;
    EXPECT_EQ(xf_participant_created_cb(&encomsp_, &participant), 0u);
    EXPECT_TRUE(sent_.empty());  // it may interact already
    participant.Flags = ENCOMSP_MAY_VIEW;
    EXPECT_EQ(xf_participant_created_cb(&encomsp_, &participant), 0u);
    EXPECT_EQ(sent_, (std::vector<UINT16>{0x0003}));

    // A null channel or a null PDU returns 87 and sends nothing.
    EXPECT_EQ(xf_participant_created_cb(nullptr, &participant), 87u);
    EXPECT_EQ(xf_participant_created_cb(&encomsp_, nullptr), 87u);
}

}  // namespace
