// A VDC's address as the suite takes it from outside (a command line, the
// web page, a portal's answer) and hands it on: a host and a port, each
// checked where it enters. The host is kept in URL form (an IPv6 literal in
// brackets, as URLs and hastor's -h take it); a resolver or a TCP connect
// takes it without them.
#pragma once

#include <cstdint>
#include <string>

namespace torvin {

class VdcAddress {
public:
    // The one check of a port's text: decimal digits only, from 1 to 65535.
    static bool ParsePort(const std::string& text, uint16_t& port);

    // A host given alone: a name, an IPv4 literal, or an IPv6 literal with or
    // without brackets. False (the address unchanged) when it is none of them.
    bool SetHost(const std::string& host);
    // A port's text, checked as ParsePort does.
    bool SetPort(const std::string& text);
    // "host", "host:port", "[v6]" or "[v6]:port": the host ends at the first
    // colon, or with the bracket that closes it. Without a port, defaultPort
    // (0: a port is required). False (the address unchanged) when either
    // part fails its check or anything but ":port" follows the host.
    bool Parse(const std::string& text, uint16_t defaultPort);

    // The host in URL form ("" until one is set).
    const std::string& host() const { return host_; }
    // The host as a resolver takes it: an IPv6 literal without brackets.
    std::string bareHost() const;
    uint16_t port() const { return port_; }
    // The port in plain decimal ("0" until one is set).
    std::string portText() const { return std::to_string(port_); }

    // Resolves the host. numeric: the first address found, as a TCP connect
    // takes it; urlForm: the same with an IPv6 address in brackets. False
    // (logged by the resolver) when it does not resolve.
    bool Resolve(std::string& numeric, std::string& urlForm) const;

private:
    std::string host_;
    uint16_t port_ = 0;
};

}  // namespace torvin
