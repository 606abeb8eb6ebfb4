#!/bin/sh
# Run once by wardeck (as root) at its start: the local agent's certificate
# becomes trusted system-wide, so that the browsers' pages reach the agent's
# HTTPS endpoint. Fixed paths only; it takes no arguments.
set -eu
root="${MORVANE_ROOT:-}"
cert="$root/etc/morvane/hastor/cert.crt"
store="$root/usr/local/share/ca-certificates"
[ -f "$cert" ] || exit 0
mkdir -p "$store"
# cert.crt also holds the endpoint's key: only the certificate is copied.
tmp="$(mktemp "$store/.morvane-agent.XXXXXX")"
sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/p' "$cert" > "$tmp"
chmod 0644 "$tmp"
mv -f "$tmp" "$store/morvane-agent.crt"
if [ -z "$root" ] && command -v update-ca-certificates >/dev/null 2>&1; then
    update-ca-certificates >/dev/null
fi
