#!/bin/sh
# The browsers' trust in the local agent's HTTPS endpoint. Fixed paths only.
#
# Without arguments (wardeck runs it once at its start, as root): no
# certificate is trusted system-wide any more. Earlier versions copied one
# endpoint certificate, whose key every local user could read, into the
# system's CA store; that copy is removed, so that the old key is trusted by
# nobody.
#
# With the one argument --user (the local agent runs it as the user, once it
# made the user's own certificate): the certificate on standard input becomes
# a trusted peer, never a CA, in the user's own browser databases: Chromium's
# ~/.pki/nssdb (made when missing) and every Firefox profile there is. A
# browser that is not installed is no failure. The certificate is never read
# from a file by its name, which another program could swap in between.
set -eu
nick="Morvane local agent"

if [ "$#" -eq 0 ]; then
    root="${MORVANE_ROOT:-}"
    old="$root/usr/local/share/ca-certificates/morvane-agent.crt"
    if [ ! -e "$old" ] && [ ! -L "$old" ]; then
        exit 0
    fi
    rm -f "$old"
    if [ -z "$root" ] && command -v update-ca-certificates >/dev/null 2>&1; then
        update-ca-certificates --fresh >/dev/null
    fi
    exit 0
fi

if [ "$#" -ne 1 ] || [ "$1" != "--user" ]; then
    echo "usage: $0 [--user]" >&2
    exit 2
fi
home="${HOME:?HOME is not set}"
if ! command -v certutil >/dev/null 2>&1; then
    echo "import_cert.sh: certutil (libnss3-tools) is missing" >&2
    exit 1
fi

umask 077
# A folder of this run's own, made by mkdir: nobody else can put anything in
# it. Only the first certificate of the input is taken, and at most 1 MiB of
# the input is read.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pem="$work/agent.pem"
head -c 1048576 |
    sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/{p;/-----END CERTIFICATE-----/q}' \
        >"$pem"
if [ ! -s "$pem" ]; then
    echo "import_cert.sh: no certificate on standard input" >&2
    exit 1
fi

failed=0
# One database (a folder holding cert9.db): an earlier certificate of the
# agent goes, so that a replaced key stops being trusted, and this one comes.
import() {
    db="sql:$1"
    tries=0
    while [ "$tries" -lt 16 ] &&
        certutil -D -d "$db" -n "$nick" </dev/null >/dev/null 2>&1; do
        tries=$((tries + 1))
    done
    if ! certutil -A -d "$db" -n "$nick" -t "P,," -a -i "$pem" -f /dev/null \
        </dev/null >/dev/null 2>&1; then
        echo "import_cert.sh: cannot add the certificate to $1" >&2
        failed=1
    fi
}

nssdb="$home/.pki/nssdb"
if [ ! -f "$nssdb/cert9.db" ]; then
    [ -d "$home/.pki" ] || mkdir -m 0700 "$home/.pki"
    [ -d "$nssdb" ] || mkdir -m 0700 "$nssdb"
    if ! certutil -N -d "sql:$nssdb" --empty-password </dev/null >/dev/null 2>&1; then
        echo "import_cert.sh: cannot make $nssdb" >&2
        failed=1
    fi
fi
if [ -f "$nssdb/cert9.db" ]; then
    import "$nssdb"
fi
for db in "$home"/.mozilla/firefox/*/cert9.db; do
    if [ -f "$db" ] && [ ! -L "$db" ]; then
        import "${db%/cert9.db}"
    fi
done
exit "$failed"
