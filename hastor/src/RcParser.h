// The user's resource list and the VDC's configuration document, as tables the
// rest of hastor reads: the resources by key, the desktops and remote
// applications in list order, the VDCs of a UDM list and the configuration
// values. The list comes as XML in ordinary mode and as JSON in UDM mode.
//
// A resource key is the resource id in decimal in ordinary mode, and the
// VDC's access key followed directly by the decimal id in UDM mode.
//
// Every parse builds new tables and puts them in place in one step under the
// parser's lock, so a reader on another thread sees either the former tables
// or the new ones. Readers get copies.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "garvo/RpcAnswer.h"

typedef std::map<std::string, std::string> RcAttrMap;

// One listed resource.
struct RcBrief {
    int id = 0;
    int vdcId = 0;    // the resource's VDC (UDM lists only)
    std::string svc;  // "VIRTUALDESK", "REMOTEAPP", "WORKSTATION", "SHAREDESK", ...
    std::string name;
};

// A remote application offered for desktop shortcuts.
struct ShortcutRc {
    int id = 0;
    std::string name;
    std::string logo;       // icon name
    std::string shellLogo;  // icon name prepared for a single-quoted shell word
    std::string realName;   // program name, for file associations
    int allowCreate = 0;    // attr & 0x400: non-zero when a desktop shortcut is allowed
};

// One VDC of a UDM list.
struct VdcInfo {
    int vdcId = 0;
    std::string lanAddr;
    std::string wanAddr;
    std::string accessKey;
};

class RcParser {
public:
    static RcParser* GetInstance();

    RcParser() = default;
    RcParser(const RcParser&) = delete;
    RcParser& operator=(const RcParser&) = delete;

    // The resource list: JSON (json true) or XML. A parse that succeeds
    // replaces the former list; one that fails keeps it.
    bool ParseRcList(const std::string& text, bool json);
    // The configuration document. An empty text is accepted and changes nothing.
    bool ParseConfXml(const std::string& text);
    // The configuration document last parsed (empty before any).
    std::string GetConfXmlText() const;

    // The resource's attributes, or an empty map.
    RcAttrMap GetRcById(const std::string& key) const;
    // The resource list's default resource id, or an empty text.
    std::string GetDefaultId() const;
    RcAttrMap GetOtherConf() const;
    std::string GetOtherConfValue(const std::string& key) const;
    RcAttrMap GetSpiceConf() const;
    // Copies the configuration's "sslctx" text into buffer, without a
    // terminator; the caller zeroes the buffer. False for a size of 15 or less,
    // an empty sslctx, or one that does not leave room for the terminator.
    bool GetRandom(char* buffer, uint32_t size) const;
    std::string GetAllocateVip() const;
    // The first VDC (in id order) with that access key.
    std::optional<VdcInfo> GetVdcByAccessKey(const std::string& accessKey) const;
    int GetRcCount() const;
    // Marks a VDC of the list as signed on to: true the first time.
    bool MarkVdcSignedOn(int vdcId);
    std::vector<RcBrief> GetRcList() const;
    std::vector<ShortcutRc> GetShortcutRcList() const;

    // The answer to get_all_rclist: the result [{"id":..,"name":..},..] with
    // the desktops of the list; with a current VDC id other than -1 only
    // those of that VDC. False (nothing answered) when the list is empty.
    bool AnswerRcList(garvo::RpcAnswer& answer, int curVdcId) const;
    // The same as the whole reply text to the request with id requestId
    // (out untouched on false).
    bool GetRcListString(int requestId, std::string& out, int curVdcId) const;

private:
    // One parsed resource list.
    struct RcTables {
        std::map<std::string, RcAttrMap> resources;
        std::vector<RcBrief> rcList;
        std::vector<ShortcutRc> shortcutRcs;
        std::map<int, VdcInfo> vdcs;
        int rcCount = 0;
    };

    bool ParseRcJson(const std::string& text, RcTables& tables);
    bool ParseRcXml(const std::string& text, RcTables& tables, RcAttrMap& other, bool& hasOther);
    bool ParseConfigXml(const std::string& text);

    mutable std::mutex lock_;
    std::string rcListText_;
    std::string confXmlText_;
    RcTables tables_;
    RcAttrMap otherConf_;
    RcAttrMap resourceOther_;
    RcAttrMap spiceConf_;
    std::set<int> signedOnVdcs_;
};

// Copies in into out so that out can stand between single quotes in a shell
// command: every single quote becomes '\'' and an empty input becomes ''.
// False when out (size bytes with the terminator) is too small; out is then
// the empty text.
bool format_str(char* out, int size, const char* in);
