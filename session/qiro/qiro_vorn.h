// The transport functions of libvorn, which the plug-in does not link: they
// are bound by name from the host process, which loads libvorn first.
#pragma once

#include <cstdint>

#include "vorn/vorn_transport.h"

struct qiro_vorn_api {
    VornTransport* (*transport_init)(const VornVdcProxyCfg* vdc_cfg, const VornAdProxyCfg* ad_cfg);
    int32_t (*transport_connect)(VornTransport* transport, const VornTransportLinkCfg* cfg,
                                 const char* host, uint32_t port);
    int32_t (*transport_set_blocking)(int32_t fd, int32_t blocking);
    uint32_t (*transport_get_data_len)(VornTransport* transport);
    int32_t (*transport_recv)(VornTransport* transport, void* buff, uint32_t len, uint32_t timeout);
    int32_t (*transport_send)(VornTransport* transport, const void* data, uint32_t len,
                              uint32_t timeout);
    void (*transport_deinit)(VornTransport* transport);
};

// The functions as the process provides them, or null (with an error
// logged) when one of them is missing.
const qiro_vorn_api* qiro_vorn();
// Tests and fuzz targets put a stand-in in place; null returns to the process's.
void qiro_vorn_override(const qiro_vorn_api* api);
