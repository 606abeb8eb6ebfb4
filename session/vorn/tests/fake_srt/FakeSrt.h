// A stand-in for the SRT library, linked into one test program ahead of the
// real one: it records every call libvorn makes, with the option numbers and
// bytes it sets, and answers as the test scripts it. Stock SRT refuses the
// flags of the SRT build libvorn was written for, so only this records the
// whole option sequence.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace fakesrt {

struct Script {
    int refusedFlag = -1;     // srt_setsockflag of this option answers -1
    int connectResult = 0;    // srt_connect's answer
    int connectError = 1001;  // the error code after a failed connect
    // srt_recv's and srt_send's answers in turn: (result, error code).
    std::deque<std::pair<int, int>> recv;
    std::deque<std::pair<int, int>> send;
};

Script& TheScript();
// "create 7", "flag 7 50 01000000", "opt 7 0 36 e8030000", "connect 7",
// "close 7", "recv 7 4", "send 7 4".
std::vector<std::string>& Calls();
// Where the last srt_connect went: "127.0.0.1:9000", "[::1]:9000".
std::string& ConnectedTo();
void Reset();

}  // namespace fakesrt
