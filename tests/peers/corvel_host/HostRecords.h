// The records corvel hands to the libraries it loads, declared here from the
// libraries' published tables alone. No header of a library is included: a
// layout misread on either side shows up as a failing test.
#pragma once

#include <sys/uio.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace corvel {

// libvorn: the link configuration of a connect.
struct LinkCfg {
    // protocol_type fills bytes 0 to 3, and the two one-byte flags after it sit at 4 and 5.
    uint32_t protocol_type;
    uint8_t sdt_opt_flag;
    uint8_t sdt_v2_enable;
    // Bytes 6 and 7 are padding: a 32-bit field aligns to 4, so sdt_mss starts at 8, not 6.
    int32_t sdt_mss;
    uint32_t link_mode;
    uint32_t connect_timeout;
    // The last two one-byte fields end at byte 22, and the record's 4-byte alignment rounds its
    // size up to 24, as the checks below require.
    uint8_t direct_sdt_enable;
    uint8_t ad_sdt_enable;
};
// Each check stops the build if the compiler places a field anywhere other than the offset named
// here.
static_assert(offsetof(LinkCfg, protocol_type) == 0, "");
static_assert(offsetof(LinkCfg, sdt_opt_flag) == 4, "");
static_assert(offsetof(LinkCfg, sdt_v2_enable) == 5, "");
static_assert(offsetof(LinkCfg, sdt_mss) == 8, "");
static_assert(offsetof(LinkCfg, link_mode) == 12, "");
static_assert(offsetof(LinkCfg, connect_timeout) == 16, "");
static_assert(offsetof(LinkCfg, direct_sdt_enable) == 20, "");
static_assert(offsetof(LinkCfg, ad_sdt_enable) == 21, "");
static_assert(sizeof(LinkCfg) == 24, "");

// libvorn: the VDC proxy configuration.
struct VdcProxyCfg {
    // The arrays run back to back with no padding: 16 key bytes, then 129 of sslctx, so proxy_host
    // starts at 145 and ends at 196.
    uint8_t request_key[16];
    char sslctx[129];
    char proxy_host[51];
    // 196 is already a multiple of 4, so proxy_port needs no padding; request_block fills 200 to
    // 300, and request_word ends the 304-byte record.
    uint32_t proxy_port;
    uint8_t request_block[100];
    uint32_t request_word;
};
static_assert(offsetof(VdcProxyCfg, sslctx) == 16, "");
static_assert(offsetof(VdcProxyCfg, proxy_host) == 145, "");
static_assert(offsetof(VdcProxyCfg, proxy_port) == 196, "");
static_assert(offsetof(VdcProxyCfg, request_block) == 200, "");
static_assert(offsetof(VdcProxyCfg, request_word) == 300, "");
static_assert(sizeof(VdcProxyCfg) == 304, "");

// libvorn: the AD proxy configuration.
struct AdProxyCfg {
    // Two 48-byte host fields, each followed by a 32-bit port: 48 + 4 + 48 + 4 = 104 bytes, all on
    // 4-byte boundaries, so there is no padding.
    char host[48];
    uint32_t port;
    char host_v6[48];
    uint32_t port_v6;
};
static_assert(offsetof(AdProxyCfg, port) == 48, "");
static_assert(offsetof(AdProxyCfg, host_v6) == 52, "");
static_assert(offsetof(AdProxyCfg, port_v6) == 100, "");
static_assert(sizeof(AdProxyCfg) == 104, "");

// libvorn: the cipher settings of a record layer.
struct SettingInfo {
    // 4 + 32 + 32 + 8 = 76 bytes. The byte arrays need no alignment, so the size is not rounded
    // past 76.
    uint32_t enc_method;
    uint8_t key_material_a[32];
    uint8_t key_material_b[32];
    uint8_t rest[8];
};
static_assert(offsetof(SettingInfo, key_material_a) == 4, "");
static_assert(offsetof(SettingInfo, key_material_b) == 36, "");
static_assert(sizeof(SettingInfo) == 76, "");

// libvorn: the host's transport under a record layer.
struct SockBase {
    // Four pointer-wide fields, so the offsets 8, 16 and 24 and the size 32 hold only where
    // pointers are 8 bytes wide.
    void* opaque;
    int32_t (*send)(void* opaque, const void* data, uint32_t len, int32_t flags);
    int32_t (*recv)(void* opaque, void* buff, uint32_t len, int32_t flags);
    void* spare;
};
static_assert(offsetof(SockBase, send) == 8, "");
static_assert(offsetof(SockBase, recv) == 16, "");
static_assert(offsetof(SockBase, spare) == 24, "");
static_assert(sizeof(SockBase) == 32, "");

// libvorn's exports as the host binds them.
struct VornApi {
    // Nothing checks these members against the library at build time. A symbol bound into a member
    // is called through that member's type, so a wrong signature here only shows at run time.
    void* (*transport_init)(const VdcProxyCfg*, const AdProxyCfg*);
    int32_t (*transport_connect)(void*, const LinkCfg*, const char*, uint32_t);
    uint32_t (*transport_connect_pre)(const LinkCfg*, uint32_t*, uint32_t);
    int32_t (*transport_check_recvable)(void*, uint32_t);
    int32_t (*transport_send)(void*, const void*, uint32_t, uint32_t);
    int32_t (*transport_recv)(void*, void*, uint32_t, uint32_t);
    uint32_t (*transport_get_data_len)(void*);
    int32_t (*transport_get_fd)(void*);
    uint32_t (*transport_get_current_mode)(void*);
    uint32_t (*transport_get_current_protocol_type)(void*);
    int32_t (*transport_get_local_port)(void*);
    void (*transport_disconnect)(void*);
    void (*transport_deinit)(void*);
    int32_t (*transport_set_no_delay)(int32_t, int32_t);
    int32_t (*transport_set_blocking)(int32_t, int32_t);
    int32_t (*transport_select)(int32_t, uint32_t, uint32_t);
    int32_t (*transport_sock_connect)(const char*, uint32_t, uint32_t);
    int32_t (*transport_sock_send)(int32_t, const void*, int32_t, uint32_t);
    int32_t (*transport_sock_recv)(int32_t, void*, int32_t, uint32_t);
    void (*transport_log_set)(int32_t, void (*)(int32_t, const char*, va_list));
    // crypto_new takes the cipher settings and the transport record declared above.
    void* (*crypto_new)(const SettingInfo*, const SockBase*);
    int32_t (*crypto_init)(void*);
    int32_t (*crypto_write)(void*, const void*, uint32_t);
    int32_t (*crypto_writev)(void*, const struct iovec*, int32_t);
    int32_t (*crypto_read)(void*, void*, uint32_t);
    void (*crypto_destroy)(void*);
    const char* (*algorithm_name)(uint32_t);
};

// libvistrel: the server's camera configuration corvel passes at creation.
struct CameraSrvCfg {
    // Six leading bytes and two one-byte fields fill bytes 0 to 7, so format lands on its 4-byte
    // boundary at 8 with no padding. Nine 32-bit fields then end the record at 44.
    uint8_t lead[6];
    uint8_t configured;
    uint8_t pad;
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t partrest_front;
    uint32_t partreset_back;
    uint32_t fullreset;
    uint32_t startacc;
    uint32_t change_id;
    uint32_t reqproxy;
};
static_assert(offsetof(CameraSrvCfg, configured) == 6, "");
static_assert(offsetof(CameraSrvCfg, format) == 8, "");
static_assert(sizeof(CameraSrvCfg) == 44, "");

// libvistrel: the client-wide camera policy, nine 32-bit fields.
struct CameraGlobalConfig {
    // 9 × 4 = 36 bytes with no padding.
    uint32_t frame_format;
    uint32_t compress_format;
    uint32_t image_send_rate;
    uint32_t encode_quanlity;
    uint32_t binarization;
    uint32_t avc_enable;
    uint32_t avc_hw;
    uint32_t avc_rate;
    uint32_t avc_bitrate;
};
static_assert(sizeof(CameraGlobalConfig) == 36, "");

// libsorrel: the listener record the host fills (fields 5 to 18) and the
// library completes (fields 1 to 4); every field one pointer wide but the
// sixth.
struct SorrelListener {
    // The four library-filled handles take bytes 0 to 32, and hostContext takes 32 to 40.
    void* hClipChannel;
    void* hClipManager;
    void* hClipOperation;
    void* hClipStrategy;
    void* hostContext;
    // This is the only 32-bit field. Four padding bytes follow it, so sendDvcData starts on its
    // 8-byte boundary at 48, not 44.
    uint32_t bPreloadFiles;
    // From here there are twelve 8-byte function pointers. The twelfth, noticeClipError, sits at
    // 48 + 11 × 8 = 136, and the record ends at 144.
    bool (*sendDvcData)(void* hostContext, void* message, uint32_t length);
    void (*setClipFormatList)(uint32_t* hostTypes, uint32_t count);
    void (*setClipboardData)(uint32_t hostType, void* data, uint32_t size);
    void (*setClipboardSliceStart)(uint32_t hostType, void* data, uint32_t length, uint32_t total);
    void (*setClipboardSlice)(uint32_t hostType, void* data, uint32_t length);
    void (*setClipboardSliceEnd)(uint32_t hostType, void* data, uint32_t length);
    bool (*requestClipboardData)(uint32_t hostType);
    void (*clipboardRelease)();
    void (*noticeClipStatus)(uint32_t code, uint32_t hostType, const char* text);
    uint32_t (*getClipSerialNum)();
    void (*setCopyProgress)(uint32_t progress, uint64_t bytesLeft, const char* fileName,
                            int32_t id);
    void (*noticeClipError)(uint32_t code, uint32_t hostType, const char* text);
};
static_assert(offsetof(SorrelListener, hostContext) == 32, "");
static_assert(offsetof(SorrelListener, bPreloadFiles) == 40, "");
static_assert(offsetof(SorrelListener, sendDvcData) == 48, "");
static_assert(offsetof(SorrelListener, noticeClipError) == 136, "");
static_assert(sizeof(SorrelListener) == 144, "");

// libsorrel: the copy-policy record.
struct SorrelStrategyIn {
    // Three 32-bit fields, 12 bytes.
    uint32_t uMode;
    uint32_t uRevCpySize;
    uint32_t uflowLimite;
};
static_assert(sizeof(SorrelStrategyIn) == 12, "");

// A printf-style logger: the variadic arguments follow format.
typedef void (*SorrelLog)(uint32_t level, const char* file, const char* function, uint32_t line,
                          const char* format, ...);

// libsorrel's exports as the host binds them.
struct SorrelApi {
    // No layout check covers this table. Only the member types decide how the bound symbols are
    // called.
    uint32_t (*init)(SorrelListener*, SorrelStrategyIn*);
    void (*uninit)();
    uint32_t (*sendDvcData)(void*, uint32_t);
    void (*setLog)(SorrelLog);
    void (*printStatus)();
    // The sorrel mode passes its clipboard serial as the third, 64-bit argument.
    void (*sendFormatList)(uint32_t*, uint32_t, int64_t);
    void (*getFormatList)();
    void (*noticeRelease)();
    void (*requestClipData)(uint32_t);
    void (*sendClipboardData)(uint32_t, void*, uint32_t);
    void (*cancelReceiveFiles)(uint32_t);
    void (*sendErr)(uint32_t, uint32_t);
};

}  // namespace corvel
