// What the terminal manager sends, read as hastor's link reads it: a stream
// of messages, each a 16-byte head and a body of the head's size, refused
// when the version is wrong or the size is over the cap; the hello and logon
// replies, the client-name reply and the file request read within their bodies.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TcmgrdProtocol.h"
#include "TcmgrdWorker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CLongConnTcmgrdWorker* worker = new CLongConnTcmgrdWorker();
    size_t at = 0;
    while (size - at >= tccm::kHeadLength) {
        const tccm::Head head = tccm::ReadHead(data + at);
        at += tccm::kHeadLength;
        if (head.version != tccm::kVersion || head.size > tccm::kMaxBody || head.size > size - at) {
            return 0;  // the link would be dropped here
        }
        // An exact copy of the body, so that a read past it is seen.
        std::vector<uint8_t> body(data + at, data + at + head.size);
        at += head.size;
        const uint16_t code = head.cmd & 0x0FFF;
        switch (code) {
            case tccm::kHello: {
                std::vector<uint8_t> reply(tccm::kHeadLength + body.size());
                memcpy(reply.data(), data + at - head.size - tccm::kHeadLength, tccm::kHeadLength);
                if (!body.empty()) {
                    memcpy(reply.data() + tccm::kHeadLength, body.data(), body.size());
                }
                worker->ReadHelloReply(reply.data(), reply.size());
                for (size_t i = 0; i < CLongConnTcmgrdWorker::kThresholdCount; ++i) {
                    if (worker->GetThreshold(i) == 0) {
                        abort();  // always a default or a value within range
                    }
                }
                break;
            }
            case tccm::kLogon: {
                uint32_t version = 0;
                uint32_t packages = 0;
                if (tccm::ReadLogonReply(body.data(), body.size(), version, packages) &&
                    packages > tccm::kLogonMaxPackages) {
                    abort();
                }
                break;
            }
            case tccm::kClientName: {
                uint32_t code32 = 0;
                std::string name;
                tccm::ReadClientNameReply(body.data(), body.size(), code32, name);
                if (name.size() > body.size()) {
                    abort();
                }
                break;
            }
            case tccm::kFile: {
                tccm::FileRequest request;
                tccm::ReadFileRequest(head, body.data(), body.size(), request);
                break;
            }
            default:
                tccm::EkamRepHeaderEX(head, code, head.msgid);
                break;
        }
    }
    return 0;
}
