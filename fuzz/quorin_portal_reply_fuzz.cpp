// The login client's portal reply parsers over arbitrary texts: the first
// byte picks the parser (and the UDM form of the resource list), the rest is
// the reply. Every parser must refuse or read without reading outside the
// reply, and leave values a later step can show.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ConfigData.h"
#include "FuzzSupport.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// UDM on, so that the resource list is read as JSON.
const char kUdmPreLogin[] =
    "<Auth><TwfID>t</TwfID><allowresetpwd>0</allowresetpwd><enablesavepwd>0</enablesavepwd>"
    "<enableautologin>0</enableautologin><RSA_ENCRYPT_KEY>A</RSA_ENCRYPT_KEY><RndImg>0</RndImg>"
    "<StartAuth>1</StartAuth><SmsInterval>0</SmsInterval><DAAS_ENABLE>0</DAAS_ENABLE>"
    "<enableUDM>1</enableUDM></Auth>";

using Reader = void (*)(ConfigData*, const std::string&);

const Reader kReaders[] = {
    [](ConfigData* c, const std::string& r) { c->ParsePreLoginXml(r); },
    [](ConfigData* c, const std::string& r) { c->ParseLoginXml(r); },
    [](ConfigData* c, const std::string& r) { c->ParseBindPhoneNumXml(r); },
    [](ConfigData* c, const std::string& r) { c->ParseTotpParamsXml(r); },
    [](ConfigData* c, const std::string& r) {
        std::string text;
        c->ParseConfXml(r);
        c->GetPwdPolicyNote(r, text, true);
    },
    [](ConfigData* c, const std::string& r) { c->ParseRcList(r); },
    [](ConfigData* c, const std::string& r) {
        c->ParsePreLoginXml(kUdmPreLogin);
        Check(c->isUdmMode());
        c->ParseRcList(r);
    },
    [](ConfigData* c, const std::string& r) { c->ParseAdAuthsvr(r); },
    [](ConfigData* c, const std::string& r) {
        std::string text;
        c->GetPwdPolicyNote(r, text, false);
        c->ParsPhoneNumUpdateContent(r, text);
        c->ParsPersonNoteUpdateContent(r, text);
    },
    [](ConfigData* c, const std::string& r) {
        // A step after a step: nothing of the first may stay behind wrongly.
        c->ParseLoginXml(r);
        c->ParseLoginXml(r);
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool prepared = (fuzzsupport::PrepareProcess("quorin_portal_reply_fuzz"), true);
    (void)prepared;
    if (size == 0) {
        return 0;
    }
    ConfigData* config = ConfigData::getInstance();
    config->Reset();
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    kReaders[data[0] % (sizeof(kReaders) / sizeof(kReaders[0]))](config, reply);
    // What a page would show is bounded.
    Check(config->getAuthNote().size() <= ConfigData::kMaxTextValue);
    Check(config->getRcList().size() <= 10000);
    for (const RcInfo& rc : config->getRcList()) {
        Check(rc.type >= -1 && rc.type <= 4);
    }
    return 0;
}
