// Reads arbitrary bytes as an AGT stream. The first byte picks the head form
// (bit 0) and, with the second, how the rest is cut into reads. The frames
// handed out must not depend on the cut, must fit the limit, and the payload
// check of each frame's type must run cleanly over it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Torvin/AgentProtocol.h"

namespace {

using torvin::AgentFrame;
using torvin::AgentFrameReader;
using torvin::AgentHead;

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

struct Outcome {
    std::vector<AgentFrame> frames;
    AgentFrameReader::Result last = AgentFrameReader::Result::kNeedMore;
    size_t buffered = 0;
};

// Feeds the bytes in pieces of 1 to maxPiece bytes (all at once for 0).
Outcome ReadAll(AgentHead form, const uint8_t* data, size_t size, uint32_t seed, size_t maxPiece) {
    Outcome out;
    AgentFrameReader reader(form);
    size_t offset = 0;
    while (offset < size && out.last != AgentFrameReader::Result::kBadFrame) {
        seed = seed * 1103515245u + 12345u;
        size_t n = maxPiece == 0 ? size : 1 + (seed >> 16) % maxPiece;
        if (n > size - offset) {
            n = size - offset;
        }
        reader.Feed(data + offset, n);
        offset += n;
        AgentFrame frame;
        while ((out.last = reader.Next(frame)) == AgentFrameReader::Result::kFrame) {
            Check(frame.payload.size() <= torvin::kAgentMaxPayload);
            torvin::CheckAgentPayload(frame.type, frame.payload.data(), frame.payload.size());
            out.frames.push_back(frame);
        }
    }
    out.buffered = reader.Buffered();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    AgentHead form = (data[0] & 1) ? AgentHead::kAgent : AgentHead::kClient;
    size_t maxPiece = 1 + (data[0] >> 1) % 64;
    uint32_t seed = data[1];
    const uint8_t* stream = data + 2;
    size_t length = size - 2;

    Outcome whole = ReadAll(form, stream, length, 0, 0);  // one read
    Outcome cut = ReadAll(form, stream, length, seed, maxPiece);
    Check(whole.last == cut.last);
    Check(whole.frames.size() == cut.frames.size());
    for (size_t i = 0; i < whole.frames.size(); ++i) {
        Check(whole.frames[i].type == cut.frames[i].type);
        Check(whole.frames[i].payload == cut.frames[i].payload);
    }
    // Every byte is accounted for: handed out in frames or still held.
    if (whole.last != AgentFrameReader::Result::kBadFrame) {
        size_t used = whole.buffered;
        for (const AgentFrame& frame : whole.frames) {
            used += torvin::AgentHeadSize(form) + frame.payload.size();
        }
        Check(used == length);
    }
    return 0;
}
