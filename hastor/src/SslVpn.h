// The fixed records that open a connection to the VDC's SSL VPN service
// (TupalClient::ConnectSSLVpn): the 82-byte client hello, whose bytes 44..59
// carry the 16 TWFID characters, the 122-byte server hello (read, not
// examined) and the 43-byte finishing block.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t SSLVPN_HELLO_LEN = 82;
constexpr size_t SSLVPN_HELLO_TWFID_OFFSET = 44;
constexpr size_t SSLVPN_TWFID_LEN = 16;
constexpr size_t SSLVPN_SERVER_HELLO_LEN = 122;
constexpr size_t SSLVPN_FINISH_LEN = 43;

// The templates (the TWFID bytes of the hello are zero).
extern const unsigned char kSslVpnHello[SSLVPN_HELLO_LEN];
extern const unsigned char kSslVpnFinish[SSLVPN_FINISH_LEN];
