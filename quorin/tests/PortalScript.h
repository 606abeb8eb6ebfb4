// Pieces of the loopback portal's script shared by quorin's flow tests.
#pragma once

#include <string>

namespace portalscript {

// A 1024-bit modulus the portal's password field is encrypted with.
inline const char* Modulus() {
    return "B68A7010B78635291DE14BB00A1C3FF08BE93D8A9B6DBECA09462BCC93DB68B466E0E9EBA70459D63D4CEA"
           "8C08C78353E76A9DBE5BF5211BD038AAA5A9FF49758D941F6C3ED60C18A774D036ACFC25B84903818A25D4"
           "A4727199A5257450828F8DB2F83BA13F428F08CD60BD1C5C2DF63CA3EB2FEBEA1B803B0CB61B3A8B971D";
}

// text as a JSON string.
inline std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// One scripted answer.
inline std::string Answer(const std::string& body, int status = 200) {
    return "{\"status\":" + std::to_string(status) + ",\"body\":" + Quote(body) + "}";
}

// The answer of the local agent's endpoint.
inline std::string AgentReply(bool success, const std::string& msg) {
    return Answer(std::string("{\"type\":\"\",\"success\":") + (success ? "true" : "false") +
                  ",\"msg\":" + Quote(msg) + ",\"errCode\":0}");
}

// A complete pre-login reply with the modulus and client version 7.1.0.
inline std::string PreLogin(int udm = 0) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"utf-8\"?><Auth><TwfID>tw-9</TwfID>"
               "<allowresetpwd>1</allowresetpwd><enablesavepwd>1</enablesavepwd>"
               "<enableautologin>1</enableautologin><RSA_ENCRYPT_KEY>") +
           Modulus() +
           "</RSA_ENCRYPT_KEY><RndImg>0</RndImg><StartAuth>1</StartAuth><SmsInterval>60"
           "</SmsInterval><DAAS_ENABLE>0</DAAS_ENABLE><enableUDM>" +
           std::to_string(udm) +
           "</enableUDM><AD_SERVER></AD_SERVER><VDI_LINUX_CLIENT_VERSION>7.1.0"
           "</VDI_LINUX_CLIENT_VERSION></Auth>";
}

}  // namespace portalscript
