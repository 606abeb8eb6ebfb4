// Reassembly of the shell messages the server sends over MvS2Cvc: the
// channel delivers each message in chunks flagged first and last, with the
// message's total length on every chunk.
#pragma once

#include <winpr/wtypes.h>

#include <vector>

class ShellChunkReader {
public:
    enum Result {
        kMore,       // a chunk was taken; the message is not complete yet
        kMessage,    // the message is complete (handed out through `message`)
        kIgnored,    // a suspend or resume notice, not data
        kDropped,    // a chunk without a first one before it
        kReadError,  // the chunks do not add up to the announced total (13)
        kNoMemory,   // no room for the announced total (12)
    };

    // Takes one chunk as the channel's open event delivers it.
    Result Add(const BYTE* data, UINT32 dataLength, UINT32 totalLength, UINT32 dataFlags,
               std::vector<BYTE>* message);
    // Forgets a message under reassembly (at disconnection).
    void Reset();
    bool Pending() const { return pending_; }

private:
    std::vector<BYTE> data_;
    UINT32 total_ = 0;
    bool pending_ = false;
};
