/*
 * Checks the helpers that hide secret values in log text. MaskSecret shortens a value, and
 * IsSecretKey decides which key names count as secret. RedactQuery, RedactJson and
 * RedactXmlAttributes find key and value pairs in query strings, JSON and XML attributes, and pass
 * the values of secret keys through the mask. Each test is a table of inputs compared with their
 * exact expected output, and the input is streamed into the failure message so that a failing row
 * names itself.
 */
#include <gtest/gtest.h>

#include "Torvin/Redact.h"

TEST(Redact, MaskSecret) {
    EXPECT_EQ(torvin::MaskSecret(""), "<empty>");
    EXPECT_EQ(torvin::MaskSecret("short"), "****");
    // An empty value gives the <empty> marker. A 5-character value gives four stars with nothing
    // kept. A 16-character value keeps its first four characters and then four stars, so in these
    // cases the masked text does not show how long the value was.
    EXPECT_EQ(torvin::MaskSecret("0123456789abcdef"), "0123****");
}

TEST(Redact, SecretKeysAreOneListWholeOrAsTheLastPart) {
    struct Case {
        const char* key;
        bool secret;
    } cases[] = {
        {"twfid", true},      {"TWFID", true},      {"Pwd", true},      {"safepwd", true},
        {"user", true},       {"session_id", true}, {"sslctx", true},   {"vdi_access_key", true},
        {"svpn-token", true}, {"auth_code", true},  {"vdiuser", false}, {"binduser", false},
        {"monkey", false},    {"key_id", false},    {"title", false},   {"_", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The rows show that a key is matched whatever its letter case, whole or as the last part
        // after "_" or "-". Names such as vdiuser, binduser, monkey, key_id and title are not
        // secret, and neither are a lone separator or the empty string.
        EXPECT_EQ(torvin::IsSecretKey(c.key), c.secret) << c.key;
    }
}

TEST(Redact, RedactQueryMasksSecretValuesOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://h:443/por/logout.csp?twfid=0123456789abcdef&active_logout=1",
         "https://h:443/por/logout.csp?twfid=0123****&active_logout=1"},
        {"op=GET&token=secret&arg1=x", "op=GET&token=****&arg1=x"},
        {"user=bob; password=hunter2", "user=****; password=****"},
        {"name=bob; password=hunter2", "name=bob; password=****"},
        {"vdi_access_key=abc&rcid=5", "vdi_access_key=****&rcid=5"},
        {"monkey=banana", "monkey=banana"},
        {"no query at all", "no query at all"},
        {"twfid=", "twfid=<empty>"},
    };
    for (const auto& c : cases) {
        // In these rows a value runs to the next "&" or ";". A key may follow "?" or a separator
        // and a space. Text without "=" is copied unchanged, and an empty value of a secret key
        // becomes <empty>.
        EXPECT_EQ(torvin::RedactQuery(c.in), c.out) << c.in;
    }
}

TEST(Redact, RedactJsonMasksStringValuesOfSecretKeys) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"result":{"user":"bob","password":"hunter2"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"user":"****","password":"****"}})"},
        {R"({"twfid" : "0123456789abcdef", "n": 3})", R"({"twfid" : "0123****", "n": 3})"},
        {R"({"safepwd":"s3cret","title":"u"})", R"({"safepwd":"****","title":"u"})"},
        {R"({"vdi_access_key":"a\"b","code":5})", R"({"vdi_access_key":"****","code":5})"},
        {R"({"text":"password","x":"y"})", R"({"text":"password","x":"y"})"},
        // JSON carried inside a string value is masked there too.
        {R"({"params":{"cmd":"{\"App\":\"calc\",\"Pwd\":\"hunter2\"}"},"id":4})",
         R"({"params":{"cmd":"{\"App\":\"calc\",\"Pwd\":\"****\"}"},"id":4})"},
        {R"({"cmd":"{\"App\":\"calc\"}","n":"[1]"})", R"({"cmd":"{\"App\":\"calc\"}","n":"[1]"})"},
        // A cut text: the secret is masked to its end.
        {R"({"token":"unterminated)", R"({"token":"****)"},
        {R"({"a":1,"twfid": "0123456789abcdef0123)", R"({"a":1,"twfid": "0123****)"},
        {R"({"password":"a\"b\)", R"({"password":"****)"},
        {R"({"user":"bob","password":")", R"({"user":"****","password":"<empty>)"},
        // Cut elsewhere: nothing secret is shown, the rest stays.
        {R"({"name":"cut)", R"({"name":"cut)"},
        {R"({"token")", R"({"token")"},
        {R"({"token":)", R"({"token":)"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Only string values of secret keys are masked, so "password" used as a value stays.
        // Escaped quotes inside a value are taken along with it, and JSON held in a string is
        // scanned through its escaped quotes. In cut text, an open secret value is masked to the
        // end. A cut after the key, after the colon or inside a value that is not secret leaves
        // the text as it was.
        EXPECT_EQ(torvin::RedactJson(c.in), c.out) << c.in;
    }
}

TEST(Redact, RedactXmlAttributesMasksSecretValues) {
    // Both quote styles and spaces around "=" are handled, and the long sslctx value keeps its
    // first four characters.
    EXPECT_EQ(torvin::RedactXmlAttributes(
                  R"(<Conf><Other sslctx="0123456789abcdef0123" name='v' token = 'tk'/></Conf>)"),
              R"(<Conf><Other sslctx="0123****" name='v' token = '****'/></Conf>)");
    // A value whose quote never closes is masked to the end of the text.
    EXPECT_EQ(torvin::RedactXmlAttributes("<a b=unquoted password=\"x"),
              "<a b=unquoted password=\"****");
    // The single quote that never closes makes the rest of the text part of name's value, so b
    // inside it is not read as an attribute and the text comes back unchanged.
    EXPECT_EQ(torvin::RedactXmlAttributes("<a name='open b=\"c\"/>"), "<a name='open b=\"c\"/>");
}
