/*
 * Keeps the sign-in record in an encrypted INI-style file, where each file line is the hexadecimal
 * form of one AES-CBC-encrypted text line. EncDecConf splits a file into lines, decrypts and
 * parses them, and rebuilds the entries; on save it does the reverse and replaces the file whole.
 * AuthKeepConf supplies the lock, the key, the IV and the cached cipher contexts, and maps an
 * AuthKeepData onto the "cf" section. SetEncKey must come before any encryption, decryption, save
 * or load; until then each is refused. The IV comes from the agent's first key file, and every
 * line is encrypted from that same IV.
 */
#include "AuthKeepConf.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <utility>
#include <vector>

#include "Torvin/AESCBCSafeKey.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/FileRead.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Util.h"

namespace {

// The AES block size; the IV is the first kIvChars characters of the key part, and its last byte
// stays zero.
constexpr size_t kBlock = 16;
constexpr int kIvChars = 15;
// Lines before any section header land in kHeaderSection, which is never written back as a "[...]"
// line; kNotePrefix names note entries so they round-trip as bare lines.
const char kHeaderSection[] = "__g_header__";
const char kNotePrefix[] = "__m_note";
const char kSection[] = "cf";

// Compares only the prefix's length, so text shorter than the prefix compares unequal and gives
// false.
bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// One decrypted line as the INI reader takes it: a section, an entry or a
// note; anything else is dropped.
struct ParsedLine {
    enum Kind { kDropped, kNote, kSectionLine, kEntry } kind = kDropped;
    std::string first;
    std::string second;
};

// After trimming, a line of two characters or fewer survives only as a note, so "[]" and "a=" are
// dropped while "[x]" becomes section "x". An entry splits at the first '=', so "k=a=b" gives key
// "k" and value "a=b". A longer line with no '=' is dropped.
ParsedLine ParseLine(std::string line) {
    pcxx::ConfFile::trim(line);
    ParsedLine parsed;
    bool note = line.empty() || line[0] == ';' || line[0] == '#' || StartsWith(line, "//");
    if (line.size() <= 2) {
        if (note) {
            parsed.kind = ParsedLine::kNote;
            parsed.first = line;
        }
        return parsed;
    }
    if (note) {
        parsed.kind = ParsedLine::kNote;
        parsed.first = line;
    } else if (line.front() == '[' && line.back() == ']') {
        parsed.kind = ParsedLine::kSectionLine;
        parsed.first = line.substr(1, line.size() - 2);
        pcxx::ConfFile::trim(parsed.first);
    } else {
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            parsed.kind = ParsedLine::kEntry;
            parsed.first = line.substr(0, eq);
            parsed.second = line.substr(eq + 1);
            pcxx::ConfFile::trim(parsed.first);
            pcxx::ConfFile::trim(parsed.second);
        }
    }
    return parsed;
}

}  // namespace

AuthKeepData::AuthKeepData(const std::string& vdcIp, const std::string& hardId,
                           const std::string& sessionId, const std::string& language,
                           const std::string& vdcPort, const std::string& sn)
    : mVDCIP(vdcIp),
      mHardId(hardId),
      mSessionId(sessionId),
      mLanguage(language),
      mVDCPort(vdcPort),
      mSn(sn) {}

void AuthKeepData::Clean() {
    MV_LOGD("AuthKeepData::Clean");
    mVDCIP.clear();
    mHardId.clear();
    mSessionId.clear();
    mLanguage.clear();
    mVDCPort.clear();
    mSn.clear();
}

namespace ostrel {

// The output needs length/2 bytes. An odd length is refused, and a bad digit returns false after
// the earlier bytes have already been written; for example, "12" gives 1*16+2 = 18.
bool DecodeHex(const char* text, size_t length, unsigned char* out) {
    if (length % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < length; i += 2) {
        int high = HexDigitValue(static_cast<unsigned char>(text[i]));
        int low = HexDigitValue(static_cast<unsigned char>(text[i + 1]));
        if (high < 0 || low < 0) {
            return false;
        }
        out[i / 2] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

bool DecodeHex(const std::string& text, std::vector<unsigned char>& out) {
    // Sized to half the text; an odd size then fails in the inner call.
    out.resize(text.size() / 2);
    return DecodeHex(text.data(), text.size(), out.data());
}

// Needs at least kIvChars characters from the key part, and wipes the read buffer on both the
// failure and the success path.
bool AgentIv(unsigned char iv[kAgentKeyLength]) {
    char part1[SafeKey::kKeyPartChars + 1] = {};
    if (SafeKey::GetKeyFromFile(torvin::paths::AgentKeyFiles().part1.c_str(), part1,
                                SafeKey::kKeyPartChars) != 0 ||
        strnlen(part1, sizeof(part1)) < static_cast<size_t>(kIvChars)) {
        OPENSSL_cleanse(part1, sizeof(part1));
        MV_LOGE("load key1 failed!");
        return false;
    }
    memset(iv, 0, kAgentKeyLength);
    memcpy(iv, part1, kIvChars);
    OPENSSL_cleanse(part1, sizeof(part1));
    return true;
}

// With a null iv the agent IV is loaded. The length must be nonzero whole blocks within an
// unsigned 32-bit count.
bool AgentCbc(const unsigned char key[kAgentKeyLength], bool encrypt, const unsigned char* in,
              unsigned char* out, size_t len, const unsigned char* iv) {
    unsigned char fresh[kBlock] = {};
    if (iv == nullptr) {
        if (!AgentIv(fresh)) {
            return false;
        }
        iv = fresh;
    }
    if (len == 0 || len % kBlock != 0 || len > UINT32_MAX) {
        return false;
    }
    unsigned char vector[kBlock];
    // The IV is copied into a local vector, so whatever the cipher call does to it never reaches
    // the caller's iv.
    memcpy(vector, iv, kBlock);
    return SafeKey::AESCBCEncDec(key, kAgentKeyLength, in, out, static_cast<unsigned>(len), vector,
                                 encrypt ? SAFEKEY_ENCRYPT : SAFEKEY_DECRYPT);
}

}  // namespace ostrel

namespace pcxx {

EncDecConf::~EncDecConf() = default;

// Appends to an in-memory string rather than writing a file; a null pointer or a negative length
// is refused.
bool EncDecConf::WriteToFile(const char* data, long length, std::string* file) {
    if (data == nullptr || file == nullptr || length < 0) {
        MV_LOGE("paramters is null");
        return false;
    }
    file->append(data, static_cast<size_t>(length));
    return true;
}

bool EncDecConf::loadFromFile(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    std::string text;
    torvin::FileReadOptions options;
    options.noFollow = true;
    options.privateFile = true;
    options.secret = true;
    // The read does not follow links, expects a private file and is size-bounded; a missing or
    // oversized file fails before any decryption.
    if (torvin::ReadFileBounded(path, kMaxFileSize, text, options) != torvin::FileReadResult::kOk) {
        MV_LOGE("cannot read %s (missing, unreadable or over %zu bytes)", path.c_str(),
                kMaxFileSize);
        return false;
    }
    // Every line is read and decrypted before anything is stored, so a
    // damaged file changes nothing.
    std::vector<ParsedLine> lines;
    std::string line;
    size_t start = 0;
    std::vector<char> output(kLineBuffer);
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Every line must end in '\n', so a final line without one fails the whole load; an empty
        // file loads nothing and returns true.
        if (end == std::string::npos) {
            MV_LOGE("unfinished last line in %s", path.c_str());
            return false;
        }
        line.assign(text, start, end - start);
        start = end + 1;
        // One call rather than a loop over the bytes, which the fuzz build
        // instruments byte by byte.
        memset(output.data(), 0, output.size());
        if (!DecMsg(line.c_str(), output.data(), output.size())) {
            OPENSSL_cleanse(output.data(), output.size());
            return false;
        }
        // Decrypted text ends at the first zero byte, which drops the zero padding EncMsg added;
        // the buffer was zeroed beforehand so strnlen always finds an end.
        lines.push_back(ParseLine(std::string(output.data(), strnlen(output.data(), kLineBuffer))));
    }
    OPENSSL_cleanse(output.data(), output.size());
    // Notes are numbered per section from zero, for example __m_note0 and __m_note1, and the count
    // restarts at each section header; notes before any header go to the header section.
    std::string section = kHeaderSection;
    int notes = 0;
    for (const ParsedLine& line : lines) {
        switch (line.kind) {
            case ParsedLine::kNote:
                setValue(section, kNotePrefix + intToStr(notes++), line.first);
                break;
            case ParsedLine::kSectionLine:
                section = line.first;
                notes = 0;
                break;
            case ParsedLine::kEntry:
                setValue(section, line.first, line.second);
                break;
            case ParsedLine::kDropped:
                break;
        }
    }
    return true;
}

bool EncDecConf::saveToFile(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    // The whole file is built in memory first, so a single line that cannot be encrypted leaves
    // the file on disk untouched.
    std::string file;
    std::vector<char> output(kLineBuffer);
    bool ok = true;
    auto put = [&](const std::string& plain) {
        memset(output.data(), 0, output.size());
        // A line longer than kLineBuffer-2 bytes is refused here instead of being cut by EncMsg's
        // bounded length count.
        if (plain.size() > kLineBuffer - 2 ||
            !EncMsg(plain.c_str(), output.data(), output.size()) ||
            !WriteToFile(output.data(), static_cast<long>(strnlen(output.data(), kLineBuffer)),
                         &file)) {
            ok = false;
        }
    };
    std::list<std::string> sections;
    enumSection(sections);
    for (const std::string& section : sections) {
        if (!ok) {
            break;
        }
        // Leaving out the header section's bracket line puts its notes first, where the load
        // places them again.
        if (section != kHeaderSection) {
            put("[" + section + "]\n");
        }
        std::list<std::pair<std::string, std::string>> entries;
        enumKeyValue(section, entries);
        for (const auto& entry : entries) {
            if (!ok) {
                break;
            }
            // Notes are written as their bare text so that ParseLine reads them back as notes.
            put(StartsWith(entry.first, kNotePrefix) ? entry.second + "\n"
                                                     : entry.first + "=" + entry.second + "\n");
        }
    }
    if (!ok) {
        MV_LOGE("a line of %s could not be encrypted; the file is left as it was", path.c_str());
        return false;
    }
    // Only ciphertext reaches the file, owner-only, replaced whole.
    return torvin::WriteFileAtomic(path, file, 0600);
}

AuthKeepConf::AuthKeepConf() = default;

AuthKeepConf::~AuthKeepConf() {
    // The key and IV bytes are wiped when the object goes away.
    OPENSSL_cleanse(key_, sizeof(key_));
    OPENSSL_cleanse(iv_, sizeof(iv_));
}

bool AuthKeepConf::loadFromFile(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return EncDecConf::loadFromFile(path);
}

bool AuthKeepConf::saveToFile(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return EncDecConf::saveToFile(path);
}

// The key must be exactly kAgentKeyLength bytes.
bool AuthKeepConf::SetEncKey(const unsigned char* key, size_t length) {
    if (key == nullptr || length != ostrel::kAgentKeyLength) {
        MV_LOGE("SetEncKey pameters is error");
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    memcpy(key_, key, sizeof(key_));
    keySet_ = true;
    // Dropping both contexts makes Cbc rebuild them with the new key. If the IV load fails here,
    // ivSet_ stays false and Iv retries on the next Cbc.
    encrypt_.reset();
    decrypt_.reset();
    ivSet_ = false;
    Iv();
    MV_LOGI("AuthKeepConf set key success!");
    return true;
}

bool AuthKeepConf::Cbc(bool encrypt, unsigned char* data, size_t len) {
    // The context checks the length; only one it could not take is refused here.
    const unsigned char* iv = Iv();
    if (iv == nullptr || len > UINT32_MAX) {
        return false;
    }
    // One context is cached per direction. Because the vector is copied fresh on each call, every
    // line starts its chaining from the same IV.
    std::unique_ptr<CbcContext>& context = encrypt ? encrypt_ : decrypt_;
    if (!context) {
        context.reset(
            new CbcContext(key_, sizeof(key_), encrypt ? SAFEKEY_ENCRYPT : SAFEKEY_DECRYPT));
    }
    unsigned char vector[kBlock];
    memcpy(vector, iv, kBlock);
    return context->Run(data, data, static_cast<unsigned>(len), vector);
}

// Loaded lazily; a failed load is retried on the next call, and until one succeeds Cbc refuses.
const unsigned char* AuthKeepConf::Iv() {
    if (!ivSet_) {
        ivSet_ = ostrel::AgentIv(iv_);
    }
    return ivSet_ ? iv_ : nullptr;
}

bool AuthKeepConf::EncMsg(const char* text, char* out, size_t size) {
    size_t length = text == nullptr ? 0 : strnlen(text, kLineBuffer);
    if (length == 0 || out == nullptr || size == 0) {
        MV_LOGE("EncMsg is failed, parameters is wrong!");
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!keySet_) {
        MV_LOGE("error, key is not inited");
        return false;
    }
    // Zero-pads to whole blocks. For example, a 20-byte line pads to 32 bytes, becomes 64 hex
    // characters, and needs 66 bytes of out for the newline and the NUL.
    size_t padded = (length + kBlock - 1) / kBlock * kBlock;
    // The hexadecimal text, its newline and a NUL must fit.
    if (padded * 2 + 2 > size) {
        MV_LOGE("encry msg is failed! a line of %zu bytes does not fit", length);
        return false;
    }
    // Encrypted in place, on the stack: the line is at most kLineBuffer bytes,
    // whole blocks.
    static_assert(kLineBuffer % kBlock == 0, "a line's blocks fit the buffer");
    unsigned char block[kLineBuffer] = {};
    memcpy(block, text, length);
    if (!Cbc(true, block, padded)) {
        OPENSSL_cleanse(block, sizeof(block));
        MV_LOGE("encry msg is failed!");
        return false;
    }
    int written = SafeKey::ToHex(block, static_cast<int>(padded), out, static_cast<int>(size));
    OPENSSL_cleanse(block, sizeof(block));
    if (written != static_cast<int>(padded * 2)) {
        MV_LOGE("encry msg is failed!");
        return false;
    }
    // The trailing newline is what loadFromFile splits lines on.
    out[written] = '\n';
    out[written + 1] = '\0';
    return true;
}

bool AuthKeepConf::DecMsg(const char* text, char* out, size_t size) {
    // Counts at most one character past the longest accepted hex line, so an overlong line fails
    // the length check below.
    size_t length = text == nullptr ? 0 : strnlen(text, 2 * kLineBuffer + 1);
    if (length == 0 || out == nullptr || size == 0) {
        MV_LOGE("DecMsg is failed, parameters is wrong!");
        return false;
    }
    // Whole blocks of hexadecimal digits only, no longer than the longest
    // line a save writes.
    if (length % (2 * kBlock) != 0 || length / 2 > kMaxPlainLine + kBlock - 1 ||
        length / 2 > size) {
        MV_LOGE("decMsg is failed! a line of %zu characters is not whole blocks that fit", length);
        return false;
    }
    // Decoded into out and decrypted there: a line costs no buffer of its own.
    unsigned char* cipher = reinterpret_cast<unsigned char*>(out);
    if (!ostrel::DecodeHex(text, length, cipher)) {
        MV_LOGE("decMsg is failed! the line is not hexadecimal");
        return false;
    }
    // The lock is taken only after decoding, which touches nothing but out.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!keySet_) {
        MV_LOGE("error, key is not inited");
        return false;
    }
    if (!Cbc(false, cipher, length / 2)) {
        MV_LOGE("decMsg is failed!");
        return false;
    }
    return true;
}

bool AuthKeepConf::SaveConfToFile(const std::string& path, const AuthKeepData& record) {
    MV_LOGI("SaveConfToFile");
    if (path.empty()) {
        MV_LOGE("filepath is empty");
        return false;
    }
    // The hard id, address, port and key are required. An empty language leaves any previously
    // loaded language entry in place, and other loaded sections and notes are saved along with the
    // record.
    if (record.mHardId.empty() || record.mVDCIP.empty() || record.mVDCPort.empty() ||
        record.mAuthkey.empty()) {
        MV_LOGE("authKeepData msg is empty");
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!keySet_) {
        MV_LOGE("error, key is not inited");
        return false;
    }
    setValue(kSection, "hard_id", record.mHardId);
    setValue(kSection, "vdc_ip", record.mVDCIP);
    setValue(kSection, "vdc_port", record.mVDCPort);
    // The key is stored prefixed with the hard id and "+", so that a load can check the key
    // belongs to this device.
    setValue(kSection, "auth_key", record.mHardId + "+" + record.mAuthkey);
    if (!record.mLanguage.empty()) {
        setValue(kSection, "language", record.mLanguage);
    }
    if (!saveToFile(path)) {
        MV_LOGE("savetofile is failed!");
        return false;
    }
    MV_LOGI("savetofile success!");
    return true;
}

bool AuthKeepConf::LoadConfFromConf(const std::string& path, AuthKeepData& record,
                                    const std::string& localHardId) {
    if (path.empty() || localHardId.empty()) {
        MV_LOGE("filepath or localHardId is empty");
        return false;
    }
    struct stat st;
    // A missing path fails before the key is checked or the lock is taken.
    if (lstat(path.c_str(), &st) != 0) {
        MV_LOGE("file:%s is not exist", path.c_str());
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!keySet_) {
        MV_LOGE("error, key is not inited");
        return false;
    }
    // Read into a copy, so that a refused file leaves the entries as they were.
    AuthKeepConf loaded;
    memcpy(loaded.key_, key_, sizeof(key_));
    loaded.keySet_ = true;
    memcpy(loaded.iv_, iv_, sizeof(iv_));
    loaded.ivSet_ = ivSet_;
    if (!loaded.loadFromFile(path)) {
        MV_LOGE("load file:%s failed!", path.c_str());
        return false;
    }
    std::string hardId = loaded.getValue(kSection, "hard_id");
    std::string vdcIp = loaded.getValue(kSection, "vdc_ip");
    std::string vdcPort = loaded.getValue(kSection, "vdc_port");
    std::string authKey = loaded.getValue(kSection, "auth_key");
    if (hardId.empty() || vdcIp.empty() || vdcPort.empty() || authKey.empty()) {
        MV_LOGE("not found auth msg from config");
        return false;
    }
    // The file has to match this device twice: in hard_id and in the prefix of auth_key.
    if (hardId != localHardId) {
        MV_LOGE("Configuration file does not match!");
        return false;
    }
    // Exactly one '+' with text on both sides is required; "abc+k1" yields the key "k1", while
    // "abc+k+1" is refused.
    size_t plus = authKey.find('+');
    if (plus == std::string::npos || authKey.find('+', plus + 1) != std::string::npos ||
        plus == 0 || plus + 1 == authKey.size()) {
        MV_LOGE("msg is not correct!");
        return false;
    }
    if (authKey.substr(0, plus) != hardId) {
        MV_LOGE("Configuration file does not match!");
        return false;
    }
    std::string language = loaded.getValue(kSection, "language");
    if (language.empty()) {
        // A file without a language entry yields zh_CN.
        language = "zh_CN";
    }
    // The object keeps what it loaded, so that a later save writes it back.
    static_cast<Conf&>(*this) = static_cast<const Conf&>(loaded);
    record.mAuthkey = authKey.substr(plus + 1);
    record.mHardId = hardId;
    record.mVDCIP = vdcIp;
    record.mVDCPort = vdcPort;
    record.mLanguage = language;
    MV_LOGI("load config success!");
    return true;
}

}  // namespace pcxx
