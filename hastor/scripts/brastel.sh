#!/bin/sh
# Packs the suite's log folder into a zip archive: into the file named by its
# one argument (hastor's terminal-manager link, which then sends and removes
# it, and the tray's log export, both run as the user), or to standard output
# without one (wardeck, which runs it with the caller's rights and writes it
# into the caller's file). The root of the installed paths is MORVANE_ROOT.
#
# The log folder is shared by every user of the machine: root's logs lie in it,
# every other user's in a folder of that user's own inside it (named by the
# uid, 0700), which the walk enters as only its owner can. Only the logs of
# the user who runs the packer (regular files that user owns, never through a
# link) are packed, so that nobody exports another user's, or root's, logs.
set -eu
if [ "$#" -gt 1 ] || { [ "$#" -eq 1 ] && [ -z "$1" ]; }; then
    echo "usage: brastel.sh [OUTPUT.zip]" >&2
    exit 2
fi
logs="${MORVANE_ROOT:-}/var/log/morvane/hastor"
if [ ! -d "$logs" ]; then
    echo "brastel.sh: no log folder $logs" >&2
    exit 1
fi
cd "$logs"
exec python3 -c 'import os, stat, sys, time, zipfile
me = os.geteuid()
out = sys.argv[1] if len(sys.argv) > 1 else None
target = open(out, "wb") if out else sys.stdout.buffer
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
    for top, folders, names in os.walk("."):
        folders.sort()
        for name in sorted(names):
            path = os.path.join(top, name)
            try:
                fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            except OSError:
                continue
            with os.fdopen(fd, "rb") as log:
                st = os.fstat(log.fileno())
                if not stat.S_ISREG(st.st_mode) or st.st_uid != me:
                    continue
                info = zipfile.ZipInfo(path[2:], time.localtime(st.st_mtime)[:6])
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = (st.st_mode & 0o777) << 16
                with archive.open(info, "w") as member:
                    while True:
                        piece = log.read(65536)
                        if not piece:
                            break
                        member.write(piece)
if out:
    target.close()' "$@"
