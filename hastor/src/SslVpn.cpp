// The connection to the VDC's SSL VPN service: a plain TCP connection opened
// with three fixed records (client hello with the session id, the server's
// hello, the client's finishing block). Nothing is derived from the exchange;
// the caller masks what it sends itself.
#include <unistd.h>

#include <cstring>
#include <string>

#include "ServiceManager.h"
#include "SslVpn.h"
#include "Torvin/LogFile.h"
#include "TupalClient.h"
#include "VdcExchange.h"

// The client hello: record head, handshake head, version 3.1, a fixed 32-byte
// random field, the session-id length 32, the 16 TWFID characters (44..59,
// written per connection), 16 fixed bytes, one cipher suite and the
// compression list.
const unsigned char kSslVpnHello[SSLVPN_HELLO_LEN] = {
    0x16, 0x03, 0x01, 0x00, 0x4D, 0x01, 0x00, 0x00, 0x49, 0x03, 0x01,  // 0..10
    0x52, 0x41, 0x50, 0x50, 0x5E, 0x1B, 0xC7, 0x2A, 0x90, 0x3D, 0x6E, 0xF1, 0x08, 0xB4, 0x57,
    0xCE, 0x13, 0x7A, 0xE9, 0x64, 0x2F, 0xD0, 0x85, 0x4B, 0xA6, 0x39, 0xFC, 0x71, 0x0E, 0xC2,
    0x5D, 0x98,  // 11..42
    0x20,        // 43
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00,  // 44..59, the TWFID
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00,                                // 60..75
    0x00, 0x02, 0x00, 0x04, 0x01, 0x00,  // 76..81
};

// The finishing block: a ChangeCipherSpec record and a 32-byte handshake record.
const unsigned char kSslVpnFinish[SSLVPN_FINISH_LEN] = {
    0x14, 0x03, 0x01, 0x00, 0x01, 0x01, 0x16, 0x03, 0x01, 0x00, 0x20, 0xA7, 0x3C, 0x61, 0xD8,
    0x0F, 0x95, 0x2E, 0xB3, 0x48, 0xCA, 0x7D, 0x16, 0xE4, 0x59, 0x82, 0x3B, 0xF0, 0x6D, 0x24,
    0x9E, 0xC1, 0x57, 0x0A, 0xBD, 0x68, 0xF3, 0x12, 0x8F, 0x45, 0xDA, 0x33, 0x7E,
};

// The SSL VPN service opens with records of the same sizes as the VDC link.
static_assert(SSLVPN_HELLO_LEN == VD_CLIENT_HELLO_LEN &&
                  SSLVPN_SERVER_HELLO_LEN == VD_SERVER_HELLO_LEN &&
                  SSLVPN_FINISH_LEN == VD_CLIENT_ACK_LEN,
              "the opening's record sizes");

int TupalClient::ConnectSSLVpn(bool cancellable) {
    const std::string host = GetVdcConnectHost();
    if (host.empty()) {
        MV_LOGE("vdc ip is empty");
        return -1;
    }
    const int port = GetVdcPort();
    if (port < 0) {
        MV_LOGE("https port is error");
        return -1;
    }
    const int timeout = GetVdcIoTimeout();
    int sfd = VdcConnect(host, port, timeout, cancellable ? &queryCancel_ : nullptr);
    if (sfd < 0) {
        return sfd;
    }

    const std::string twfid = GetVdcSessionId();
    if (twfid.size() != SSLVPN_TWFID_LEN) {
        MV_LOGE("invalid twfid");
        close(sfd);
        return -1;
    }

    unsigned char hello[SSLVPN_HELLO_LEN];
    memcpy(hello, kSslVpnHello, sizeof(hello));
    memcpy(hello + SSLVPN_HELLO_TWFID_OFFSET, twfid.data(), SSLVPN_TWFID_LEN);
    unsigned char serverHello[SSLVPN_SERVER_HELLO_LEN];
    VdcExchange io(sfd, timeout, &queryCancel_);
    if (vdRunOpening(io, hello, serverHello, kSslVpnFinish) != 0) {
        close(sfd);
        return -1;
    }
    MV_LOGI("connect vdc success");
    return sfd;
}
