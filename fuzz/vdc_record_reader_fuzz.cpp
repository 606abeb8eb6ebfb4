// What a VDC sends on a binary link, read as the client reads it: the server
// hello, then records (head, RC4-encrypted body, message head). Every length
// and offset must be checked against the bytes at hand.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Torvin/VDIConn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The server hello: refused unless whole and well framed; the key half is
    // always the bytes at its fixed offset.
    unsigned char serverHalf[32];
    memset(serverHalf, 0, sizeof(serverHalf));
    const bool helloOk = vdServerHelloKeyHalf(data, size, serverHalf);
    if (helloOk &&
        (size < VD_SERVER_HELLO_LEN || memcmp(serverHalf, data + VD_SERVER_KEY_OFFSET, 32) != 0)) {
        abort();
    }
    const size_t start = helloOk ? VD_SERVER_HELLO_LEN : 0;

    // Keys from the hello, as the handshake derives them.
    unsigned char ackRandom[32];
    unsigned char clientHalf[16];
    memset(ackRandom, 0x5A, sizeof(ackRandom));
    memset(clientHalf, 0xA5, sizeof(clientHalf));
    unsigned char digest[16];
    if (!vdDeriveKeyDigest(static_cast<int>(size & 1), ackRandom, serverHalf, clientHalf, digest)) {
        abort();
    }
    VdRc4State receive;
    if (!receive.SetKey(digest, sizeof(digest))) {
        abort();
    }

    // Records, until the bytes run out or a head is refused.
    size_t offset = start;
    while (offset < size) {
        uint16_t bodyLength = 0;
        VdRecordHead result = vdParseRecordHead(data + offset, size - offset, &bodyLength);
        if (result != VdRecordHead::Ok) {
            if (result == VdRecordHead::Short && size - offset >= VD_RECORD_HEAD_LEN) {
                abort();
            }
            break;
        }
        if (bodyLength == 0) {
            abort();
        }
        offset += VD_RECORD_HEAD_LEN;
        if (bodyLength > size - offset) {
            break;  // the rest of the body has not arrived
        }
        std::vector<unsigned char> body(data + offset, data + offset + bodyLength);
        if (!receive.Process(body.data(), body.data(), body.size())) {
            abort();
        }
        VdMsgHead head;
        const bool headOk = vdParseMsgHead(body.data(), body.size(), &head);
        if (headOk != (body.size() >= VD_MSG_HEAD_LEN)) {
            abort();
        }
        offset += bodyLength;
    }

    // Framing a reply of the same size must agree with the parser.
    if (size >= VD_RECORD_HEAD_LEN + VD_MSG_HEAD_LEN && size <= 65540) {
        std::vector<unsigned char> record(size);
        uint16_t bodyLength = 0;
        if (!vdBuildMsgHead(record.data(), record.size(), static_cast<uint16_t>(size)) ||
            vdParseRecordHead(record.data(), record.size(), &bodyLength) != VdRecordHead::Ok ||
            bodyLength != size - VD_RECORD_HEAD_LEN) {
            abort();
        }
    }
    return 0;
}
