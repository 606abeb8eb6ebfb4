// The JSON message framing of the local sockets: the scanner must give the same
// answer however the bytes are split, never read past what it was given, and
// hand out only whole values; the connection reader must hand out, in order,
// exactly the values the scanner finds, and stop at the first bad one.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Torvin/LocalSocket.h"

namespace {

using torvin::JsonFrameScanner;

void Check(bool condition) {
    if (!condition) {
        abort();
    }
}

struct Scan {
    JsonFrameScanner::Result result;
    size_t used;
    size_t leading;
};

Scan ScanInPieces(const uint8_t* data, size_t size, size_t piece) {
    JsonFrameScanner scanner;
    Scan scan{JsonFrameScanner::Result::kNeedMore, 0, 0};
    for (size_t offset = 0; offset < size && scan.result == JsonFrameScanner::Result::kNeedMore;
         offset += piece) {
        size_t used = 0;
        size_t length = size - offset < piece ? size - offset : piece;
        scan.result = scanner.Feed(reinterpret_cast<const char*>(data) + offset, length, &used);
        Check(used <= length);
        scan.used += used;
    }
    Check(scan.used == scanner.scanned());
    scan.leading = scanner.leading();
    return scan;
}

// Every value a reader hands out is one whole value by itself.
void CheckWholeValue(const std::string& value) {
    Check(!value.empty());
    Check(value.front() == '{' || value.front() == '[');
    Check(value.back() == (value.front() == '{' ? '}' : ']'));
    JsonFrameScanner scanner;
    size_t used = 0;
    Check(scanner.Feed(value.data(), value.size(), &used) == JsonFrameScanner::Result::kComplete);
    Check(used == value.size() && scanner.leading() == 0);
}

void ReadThroughAConnection(const uint8_t* data, size_t size) {
    const size_t kCap = 4096;
    int fds[2];
    if (size > 32 * 1024 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return;
    }
    bool sent = torvin::SendAll(fds[1], data, size, 1000);
    close(fds[1]);
    if (!sent) {
        close(fds[0]);
        return;
    }
    torvin::LocalConnection connection(fds[0], torvin::PeerCredentials());
    torvin::LocalTimeouts timeouts;
    timeouts.receiveMs = 1000;
    connection.SetTimeouts(timeouts);

    // The reference: the scanner applied value after value to the input.
    size_t offset = 0;
    for (;;) {
        std::string message;
        torvin::SocketStatus status = connection.ReadJson(message, kCap);
        JsonFrameScanner scanner;
        size_t used = 0;
        size_t window = size - offset < kCap ? size - offset : kCap;
        JsonFrameScanner::Result expected =
            scanner.Feed(reinterpret_cast<const char*>(data) + offset, window, &used);
        if (status == torvin::SocketStatus::kOk) {
            Check(expected == JsonFrameScanner::Result::kComplete);
            CheckWholeValue(message);
            Check(message.compare(0, std::string::npos,
                                  reinterpret_cast<const char*>(data) + offset + scanner.leading(),
                                  used - scanner.leading()) == 0);
            offset += used;
            continue;
        }
        Check(status != torvin::SocketStatus::kTimeout && status != torvin::SocketStatus::kError);
        if (status == torvin::SocketStatus::kBadFraming) {
            // Bad bytes, or a value the peer cut off by closing.
            Check(expected == JsonFrameScanner::Result::kBadFraming ||
                  (expected == JsonFrameScanner::Result::kNeedMore && size - offset <= kCap &&
                   scanner.scanned() > scanner.leading()));
        } else if (status == torvin::SocketStatus::kTooLarge) {
            Check(expected == JsonFrameScanner::Result::kNeedMore && size - offset > kCap);
        } else {
            Check(status == torvin::SocketStatus::kClosed);
            Check(scanner.scanned() == scanner.leading() && window == size - offset);
        }
        Check(!connection.IsOpen() || status == torvin::SocketStatus::kClosed);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Scan whole = ScanInPieces(data, size, size == 0 ? 1 : size);
    Check(whole.used <= size && whole.leading <= whole.used);
    if (whole.result == JsonFrameScanner::Result::kComplete) {
        CheckWholeValue(std::string(reinterpret_cast<const char*>(data) + whole.leading,
                                    whole.used - whole.leading));
    } else if (whole.result == JsonFrameScanner::Result::kNeedMore) {
        Check(whole.used == size);
    }
    // Split at a point the input chooses, and byte by byte for short inputs.
    const size_t piece = size > 1 ? 1 + data[0] % (size - 1) : 1;
    for (size_t p : {piece, size_t{1}}) {
        if (p == 1 && size > 4096) {
            continue;
        }
        const Scan split = ScanInPieces(data, size, p);
        Check(split.result == whole.result && split.used == whole.used &&
              split.leading == whole.leading);
    }
    ReadThroughAConnection(data, size);
    return 0;
}
