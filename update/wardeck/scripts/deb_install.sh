#!/bin/sh
# Run by wardeck (as root) after the package's signature was verified:
#   deb_install.sh PACKAGE SECONDS
# installs the client package with dpkg, waiting up to SECONDS for other
# package tasks to finish. Exit status: 0 installed, 2 the package system
# stayed busy, 1 anything else.
set -u
package="$1"
wait="${2:-120}"
case "$wait" in ''|*[!0-9]*) wait=120 ;; esac
[ -f "$package" ] || exit 1
waited=0
while fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock >/dev/null 2>&1; do
    [ "$waited" -ge "$wait" ] && exit 2
    sleep 1
    waited=$((waited + 1))
done
if dpkg -i -- "$package"; then
    exit 0
fi
exit 1
