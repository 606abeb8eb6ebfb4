// The forgotten-password worker's reply parsers and its cookie-list reader
// over arbitrary texts: the first byte picks the parser, the rest is the
// reply. A reply is refused or read; what is read is what the reply said.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "RetrievePwdWorker.h"
#include "Torvin/CookieList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool prepared = (fuzzsupport::PrepareProcess("quorin_retrieval_reply_fuzz"), true);
    (void)prepared;
    if (size == 0) {
        return 0;
    }
    static RetrievePwdWorker worker;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {
            RetrievePwdWorker::RandVerifiedReply out;
            const int ret = worker.parseRandVerifiedRespone(body, out);
            fuzzsupport::Check(ret == 0 || (ret == -1 && out.telephone.empty()));
            fuzzsupport::Check(out.telephone.size() <= body.size());
            break;
        }
        case 1: {
            int code = -1;
            fuzzsupport::Check(worker.parseSmsCodeRetrieveRespone(body, code) == 0 || code == -1);
            break;
        }
        case 2: {
            RetrievePwdWorker::SmsVerifiedReply out;
            const int ret = worker.parseSMSVerifiedRespone(body, out);
            fuzzsupport::Check(ret == 0 || (out.code == -1 && out.encryptKey.empty()));
            fuzzsupport::Check(out.encryptKey.size() <= body.size());
            break;
        }
        case 3: {
            int code = -1;
            fuzzsupport::Check(worker.parsePwdResetRespone(body, code) == 0 || code == -1);
            break;
        }
        default: {
            // The reply's cookie lines, as the request function lists them.
            std::vector<std::string> lines;
            size_t start = 0;
            while (start <= body.size()) {
                const size_t end = body.find('\n', start);
                lines.push_back(body.substr(start, end == std::string::npos ? end : end - start));
                if (end == std::string::npos) {
                    break;
                }
                start = end + 1;
            }
            const std::string value = RetrievePwdWorker::CookieValue(lines, "SMS_INTERVAL");
            fuzzsupport::Check(value.empty() || torvin::IsPlainCookieValue(value));
            break;
        }
    }
    return 0;
}
