/*
 * Maps the numeric results that state, resource and session reports carry onto the hint texts
 * shown to the user. Most texts are marked with QT_TRANSLATE_NOOP under the "SystemTray" context
 * and returned as untranslated sources. The state-7 hint, NameHeldErrorText and the unknown-code
 * case of WinServerSbcErrorText are translated here instead. QueryFailedHint routes a failed state
 * report by precedence: first the server's own message, then ActionFailedHint, then StateHint or
 * ResErrorHint. Each other public function maps one report kind through a switch, a fixed array or
 * the lazily built RcResultTable map. Codes without a text are logged and give an empty or generic
 * string.
 */
#include "ProgressHints.h"

#include <QCoreApplication>
#include <map>

#include "QtStart/StartRefusal.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"

namespace fennig {

namespace {

// Looks the text up in the same "SystemTray" context that the QT_TRANSLATE_NOOP marks use, so the
// marked sources are found; a text with no translation comes back unchanged.
std::string Translated(const char* text) {
    return QCoreApplication::translate("SystemTray", text).toStdString();
}

// Indexed by resState, with 11 entries. States 0..5 and 8..10 have a hint; 6 and 7 are null and
// are handled in StateHint; index 10 is the last entry.
const char* const kStateHints[] = {
    QT_TRANSLATE_NOOP("SystemTray",
                      "Failed to load virtual machine configuration. Please try again later."),
    QT_TRANSLATE_NOOP("SystemTray",
                      "The virtual machine is being powered on. Please try again later."),
    QT_TRANSLATE_NOOP("SystemTray",
                      "The virtual machine is preparing for deployment. Please try again later."),
    QT_TRANSLATE_NOOP("SystemTray", "The virtual machine is normal. Please try again later."),
    QT_TRANSLATE_NOOP(
        "SystemTray",
        "The virtual machine is normal and reverse connection is being searched for. Please try "
        "again later."),
    QT_TRANSLATE_NOOP("SystemTray", "The virtual machine is offline. Please try again later."),
    nullptr,  // 6 has no hint of its own
    nullptr,  // 7 is composed from the server's message
    QT_TRANSLATE_NOOP("SystemTray", "The virtual machine is rebooting. Please try again later."),
    QT_TRANSLATE_NOOP("SystemTray", "The virtual machine is unavailable. Please try again later."),
    QT_TRANSLATE_NOOP("SystemTray",
                      "Status of the virtual machine is unknown. Please try again later."),
};

// Codes 0..3 take entries 0..3, codes 769..786 entries 4..21, 1023 the last.
const char* const kResErrorHints[] = {
    QT_TRANSLATE_NOOP("SystemTray",
                      "Failed to load virtual machine configuration. Please try again later."),
    QT_TRANSLATE_NOOP("SystemTray",
                      "Load virtual machine configuration successfully. Please try again later."),
    QT_TRANSLATE_NOOP(
        "SystemTray",
        "Network connection error occurred when obtaining virtual machine configuration. Please "
        "try again later."),
    QT_TRANSLATE_NOOP(
        "SystemTray",
        "Unknown error occurred when obtaining virtual machine configuration. Please try again "
        "later."),
    QT_TRANSLATE_NOOP("SystemTray",
                      "The virtual machine is being powered off. Please try again later."),
    QT_TRANSLATE_NOOP("SystemTray",
                      "The virtual machine is being upgraded. Please try again later."),
    QT_TRANSLATE_NOOP(
        "SystemTray",
        "Unable to upgrade the virtual machine automatically for it is in restored mode. Please "
        "contact the administrator."),
    QT_TRANSLATE_NOOP(
        "SystemTray",
        "Failed to allocate a virtual machine or there is no virtual machine available. Please "
        "contact the administrator."),
    QT_TRANSLATE_NOOP("SystemTray",
                      "The virtual machine is unavailable. Please contact the administrator."),
    QT_TRANSLATE_NOOP("SystemTray", "User has not logged in. Please try again later."),
    QT_TRANSLATE_NOOP("SystemTray", "Failed to find the virtual machine. Please try again later."),
    QT_TRANSLATE_NOOP("SystemTray", "Protocol is invalid. Please try again later."),
    QT_TRANSLATE_NOOP("SystemTray",
                      "Error logging in to the virtual machine. Please try again later."),
    QT_TRANSLATE_NOOP("SystemTray",
                      "The virtual machine is being added to the domain. Please try again later."),
    nullptr,  // 779 has no hint
    QT_TRANSLATE_NOOP("SystemTray",
                      "Failed to obtain IP address of the Dranvel. Please try again later."),
    QT_TRANSLATE_NOOP("SystemTray", "Failed to connect to KZO. Please try again."),
    QT_TRANSLATE_NOOP("SystemTray", "Failed to obtain parameters to power on virtual machine."),
    QT_TRANSLATE_NOOP(
        "SystemTray",
        "Other unknown error occurred when obtaining virtual machine configuration. Please try "
        "again later."),
    QT_TRANSLATE_NOOP("SystemTray",
                      "Morvane Dranvel (KZO) is in maintenance mode. Please try again later."),
    QT_TRANSLATE_NOOP("SystemTray", "The system is heavy loaded. Please try again later."),
    QT_TRANSLATE_NOOP("SystemTray",
                      "Failed to load exclusive desktop configuration. Please try again later."),
};

// Built once, on the first call, as a function-local static. The res_error values 10..16, 18, any
// value above 21 and any negative value have no key, so they fall back to the generic text in
// RcStateFailedHint.
const std::map<int32_t, const char*>& RcResultTable() {
    static const std::map<int32_t, const char*> table = {
        {0, QT_TRANSLATE_NOOP("SystemTray", "get rc successfull")},
        {1, QT_TRANSLATE_NOOP("SystemTray", "Auth Failed")},
        {2, QT_TRANSLATE_NOOP("SystemTray", "no usefull app server connect for this resource")},
        {3, QT_TRANSLATE_NOOP("SystemTray",
                              "unused app server for this resource or server is overload")},
        {4, QT_TRANSLATE_NOOP("SystemTray", "invalid parameter")},
        {5, QT_TRANSLATE_NOOP("SystemTray", "IO error")},
        {6, QT_TRANSLATE_NOOP("SystemTray",
                              "access dened, current user may has logoff, please relogin VDI")},
        {7, QT_TRANSLATE_NOOP("SystemTray", "mismatch server version")},
        {8, QT_TRANSLATE_NOOP("SystemTray", "resource is not exist, may be delete or forbidened")},
        {9, QT_TRANSLATE_NOOP("SystemTray", "logoff failed")},
        {17, QT_TRANSLATE_NOOP(
                 "SystemTray",
                 "server user check error, please contact administrator to check agent log")},
        {19, QT_TRANSLATE_NOOP("SystemTray", "server CPU overload")},
        {20, QT_TRANSLATE_NOOP("SystemTray", "server memory overload")},
        {21, QT_TRANSLATE_NOOP("SystemTray", "server IO overload")},
    };
    return table;
}

// Only -1 and -2 have texts; any other negative ret, -3 included, gives an empty hint.
std::string ActionFailedHint(int32_t ret) {
    if (ret == -1) {
        return QT_TRANSLATE_NOOP(
            "SystemTray",
            "Failed to get virtual machine configuration. It may be network error or central "
            "manager failure. Please try again later or contact the administrator.");
    }
    if (ret == -2) {
        return QT_TRANSLATE_NOOP(
            "SystemTray",
            "Failed to load virtual machine configuration, possibly because network "
            "connection error or controller failure. Please try again later or contact the "
            "administrator.");
    }
    return "";
}

// State 7 is built from the server's errorMsg. An empty message becomes "Please try again later.",
// and a message containing either memory sentence is replaced by a fixed sentence; the host check
// wins when both appear. Example: errorMsg "... Physical memory is insufficient." yields the lead
// sentence followed by "Failed to power on the virtual machine, for physical memory is
// insufficient.", both passed through the translator.
std::string StateHint(const QueryState& state) {
    if (state.resState == 7) {
        std::string detail = QT_TRANSLATE_NOOP("SystemTray", "Please try again later.");
        if (!state.errorMsg.empty()) {
            detail = state.errorMsg;
        }
        if (detail.find("Host memory is insufficient.") != std::string::npos) {
            detail = QT_TRANSLATE_NOOP(
                "SystemTray",
                "Failed to power on the virtual machine, for host memory is insufficient.");
        } else if (detail.find("Physical memory is insufficient.") != std::string::npos) {
            detail = QT_TRANSLATE_NOOP(
                "SystemTray",
                "Failed to power on the virtual machine, for physical memory is insufficient.");
        }
        // Two sentences, each its own translation source: the server's detail
        // stays as it came when no translation holds it.
        return Translated(QT_TRANSLATE_NOOP(
                   "SystemTray", "The virtual machine cannot be powered on currently.")) +
               Translated(detail.c_str());
    }
    // Example: resState 6 has a null entry and resState 12 lies past the 11 entries; both are
    // logged and get the unknown-state hint at index 10.
    size_t count = sizeof(kStateHints) / sizeof(kStateHints[0]);
    if (state.resState < count && kStateHints[state.resState] != nullptr) {
        return kStateHints[state.resState];
    }
    // States without a hint of their own say what the unknown state says.
    MV_LOGW("invalid resState id:[ %u ]", state.resState);
    return kStateHints[10];
}

// Three code ranges share one array. Codes 0..3 map straight; 769..786 subtract 765, so 775 gives
// index 10, "Failed to find the virtual machine"; 1023 reuses index 21, the same text as 786. Code
// 779 lands on the null entry 14 and, like any code outside the ranges, is logged and yields an
// empty string.
std::string ResErrorHint(uint32_t code) {
    const char* hint = nullptr;
    if (code <= 3) {
        hint = kResErrorHints[code];
    } else if (code >= 769 && code <= 786) {
        hint = kResErrorHints[code - 765];
    } else if (code == 1023) {
        hint = kResErrorHints[21];
    }
    if (hint == nullptr) {
        MV_LOGE("invalid resError id:[ %d ]", static_cast<int>(code));
        return "";
    }
    return hint;
}

}  // namespace

// A negative ret ends the start whatever resState says; states 3 and 4 are the two whose hints
// report the machine as normal.
bool QueryStateGoesOn(const QueryState& state) {
    return state.ret >= 0 && (state.resState == 3 || state.resState == 4);
}

// silent must not be null. It is set from ret first, so it holds whichever branch returns.
// showServerMsg returns errorMsg untouched, even when empty. A negative ret other than -4 goes to
// ActionFailedHint; ret -4 or ret >= 0 falls through to the state. Example: ret -4, resState 0,
// resError 772 gives index 7, the allocation-failure hint.
std::string QueryFailedHint(const QueryState& state, bool* silent) {
    *silent = state.ret == -3;
    if (state.showServerMsg) {
        return state.errorMsg;
    }
    if (state.ret < 0 && state.ret != -4) {
        return ActionFailedHint(state.ret);
    }
    // resState 0 takes its hint from resError instead of from kStateHints.
    return state.resState != 0 ? StateHint(state) : ResErrorHint(state.resError);
}

// Each negative ret picks a fixed text: -2 and -4 share one, and unlisted values get the generic
// text. Only ret 0 consults resError. Example: ret 0 with resError 19 gives "server CPU overload";
// resError 18 is not a key, so it is logged and gives "unknown error!".
std::string RcStateFailedHint(int32_t ret, int32_t resError) {
    if (ret < 0) {
        switch (ret) {
            case -1:
                return QT_TRANSLATE_NOOP(
                    "SystemTray",
                    "Failed to get remoteapp server or there is no remoteapp server "
                    "available. Please contact the administrator.");
            case -2:
            case -4:
                return QT_TRANSLATE_NOOP(
                    "SystemTray",
                    "Failed to load remoteapp server configuration, possibly because network "
                    "connection error or controller failure. Please try again later or "
                    "contact the administrator.");
            case -5:
                return QT_TRANSLATE_NOOP(
                    "SystemTray",
                    "Failed to query resouce internal, possibly because network connection "
                    "error or controller failure. Please try again later or contact the "
                    "administrator.");
            case -6:
                return QT_TRANSLATE_NOOP(
                    "SystemTray",
                    "Failed to open resource due to exceeded max lomacy. Please try again "
                    "later or contact the administrator.");
            case -7:
                return QT_TRANSLATE_NOOP(
                    "SystemTray",
                    "Failed to open resource due to process exception. Please try again "
                    "later or contact the administrator.");
            default:
                return QT_TRANSLATE_NOOP("SystemTray", "unknown error!");
        }
    }
    if (ret > 0) {
        return "";
    }
    auto found = RcResultTable().find(resError);
    if (found == RcResultTable().end()) {
        MV_LOGE("invalid resError id:[ %d ]", resError);
        return QT_TRANSLATE_NOOP("SystemTray", "unknown error!");
    }
    return found->second;
}

// text must not be null. Any unlisted code, such as -1 or 5, returns false and leaves *text
// untouched. Codes -2 and 0 pass the peer's message through as it came; the others replace it with
// a fixed source text.
bool WinSbcErrorText(int32_t code, const std::string& message, std::string* text) {
    switch (code) {
        case -50:
        case -49:
            *text = QT_TRANSLATE_NOOP(
                "SystemTray",
                "open remote app failed due to virtual machine error, please contact "
                "administrator...");
            return true;
        case -48:
            *text =
                QT_TRANSLATE_NOOP("SystemTray", "disk map error,please contact administrator...");
            return true;
        case -6:
            *text = QT_TRANSLATE_NOOP(
                "SystemTray",
                "The correct resolution is not obtained, please plug in the monitor and try "
                "again");
            return true;
        case -5:
            *text = QT_TRANSLATE_NOOP(
                "SystemTray", "this resolution is unspport, please use supported resolution");
            return true;
        case -4:
            *text = QT_TRANSLATE_NOOP(
                "SystemTray",
                "you can't use remote app to open file, please contact administrator to "
                "open share forder policy...");
            return true;
        case -3:
            *text = QT_TRANSLATE_NOOP(
                "SystemTray", "don't support multi monitor, please user only one monitor...");
            return true;
        case -2:
        case 0:
            *text = message;
            return true;
        default:
            MV_LOGW("unknow error code %d", code);
            return false;
    }
}

// Unlike most functions here, the unknown-code case returns text already translated, with %1
// replaced by the code: code 5 gives "...unknown error code 5...". Code 0 passes the message
// through as it came.
std::string WinServerSbcErrorText(int32_t code, const std::string& message) {
    if (code == -1) {
        return QT_TRANSLATE_NOOP(
            "SystemTray",
            "open remote app failed due to server config failed, please contact "
            "administrator...");
    }
    if (code == 0) {
        return message;
    }
    MV_LOGW("unknow error code %d", code);
    return QCoreApplication::translate(
               "SystemTray",
               "open remote app failed due to unknown error code %1, please "
               "contact administrator...")
        .arg(code)
        .toStdString();
}

// Fills a HeldName with the path, the holder's uid and the name torvin::UserName gives for that
// uid. It then joins the tray's translated lead line with the held-name text through the QtStart
// helpers; the result is already translated.
std::string NameHeldErrorText(const std::string& path, uint32_t holder) {
    torvin::HeldName held;
    held.path = path;
    held.uid = holder;
    held.userName = torvin::UserName(holder);
    return qtstart::StartRefusalText(QCoreApplication::translate(
                                         "SystemTray", "The remote application cannot start now:"),
                                     qtstart::HeldNameText(held))
        .toStdString();
}

// Only types 256, 257 and 258 have their own text; every other value, negative ones included, gets
// the generic unknown-error text.
std::string ExpiredErrorText(int64_t type) {
    switch (type) {
        case 256:
            return QT_TRANSLATE_NOOP(
                "SystemTray",
                "The VDC network is unreachable. Please check whether the network "
                "configuration is normal or contact the administrator to confirm whether the "
                "VDC access address is configured correctly!");
        case 257:
            return QT_TRANSLATE_NOOP("SystemTray", "Network may be disconnected.");
        case 258:
            return QT_TRANSLATE_NOOP(
                "SystemTray",
                "only one VDC can be opened at a time. Please close the current session "
                "before connect another VDC.");
        default:
            return QT_TRANSLATE_NOOP("SystemTray",
                                     "Unknown error occurred. Please try again later.");
    }
}

}  // namespace fennig
