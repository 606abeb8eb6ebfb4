// The login client's portal reply parsers over arbitrary texts: the first
// byte picks the parser (and the UDM form of the resource list), the rest is
// the reply. Every parser must refuse or read without reading outside the
// reply, and leave values a later step can show.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ConfigData.h"
#include "Torvin/LogFile.h"

namespace {

void Quiet(int, const char*) {}

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        ECGlobalSetLogCallback(Quiet, 0);
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    ConfigData* config = ConfigData::getInstance();
    config->Reset();
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string text;
    switch (data[0] % 10) {
        case 0:
            config->ParsePreLoginXml(reply);
            break;
        case 1:
            config->ParseLoginXml(reply);
            break;
        case 2:
            config->ParseBindPhoneNumXml(reply);
            break;
        case 3:
            config->ParseTotpParamsXml(reply);
            break;
        case 4:
            config->ParseConfXml(reply);
            config->GetPwdPolicyNote(reply, text, true);
            break;
        case 5:
            config->ParseRcList(reply);
            break;
        case 6:
            // UDM on, so the list is read as JSON.
            config->ParsePreLoginXml(
                "<Auth><TwfID>t</TwfID><allowresetpwd>0</allowresetpwd>"
                "<enablesavepwd>0</enablesavepwd><enableautologin>0</enableautologin>"
                "<RSA_ENCRYPT_KEY>A</RSA_ENCRYPT_KEY><RndImg>0</RndImg><StartAuth>1</StartAuth>"
                "<SmsInterval>0</SmsInterval><DAAS_ENABLE>0</DAAS_ENABLE><enableUDM>1</enableUDM>"
                "</Auth>");
            Check(config->isUdmMode());
            config->ParseRcList(reply);
            break;
        case 7:
            config->ParseAdAuthsvr(reply);
            break;
        case 8:
            config->GetPwdPolicyNote(reply, text, false);
            config->ParsPhoneNumUpdateContent(reply, text);
            config->ParsPersonNoteUpdateContent(reply, text);
            break;
        default:
            config->ParseLoginXml(reply);
            config->ParseLoginXml(reply);
            break;
    }
    // What a page would show is bounded.
    Check(config->getAuthNote().size() <= ConfigData::kMaxTextValue);
    Check(config->getRcList().size() <= 10000);
    for (const RcInfo& rc : config->getRcList()) {
        Check(rc.type >= -1 && rc.type <= 4);
    }
    return 0;
}
