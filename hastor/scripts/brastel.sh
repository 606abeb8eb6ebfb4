#!/bin/sh
# Packs the suite's log folder into a zip archive: into the file named by its
# one argument (hastor's terminal-manager link, which then sends and removes
# it, and the tray's log export, both run as the user), or to standard output
# without one (wardeck, which runs it with the caller's rights and writes it
# into the caller's file). The root of the installed paths is MORVANE_ROOT.
#
# The log folder is shared by every user of the machine; each user's logs,
# those of root's programs too, lie in a folder of that user's own inside it
# (named by the uid, 0700). Only that folder of the user who runs the packer
# is walked, and only regular files of that user with no other name are
# packed (never through a link). So nobody exports another user's logs or
# root's, nor a file of their own that is no log: a folder another user opens
# to all may hold a hard link to any file of ours that user can name (a shell
# history in an open home), and a file with a second name is no log of ours.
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
own = str(me)
out = sys.argv[1] if len(sys.argv) > 1 else None
target = open(out, "wb") if out else sys.stdout.buffer
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
    try:
        top = os.open(own, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        top = -1  # no folder of ours: nothing to pack
    if top >= 0 and os.fstat(top).st_uid != me:
        os.close(top)
        top = -1
    walk = os.fwalk(".", dir_fd=top) if top >= 0 else []
    for folder, folders, names, at in walk:
        folders.sort()
        for name in sorted(names):
            try:
                fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=at)
            except OSError:
                continue
            with os.fdopen(fd, "rb") as log:
                st = os.fstat(log.fileno())
                if not stat.S_ISREG(st.st_mode) or st.st_uid != me or st.st_nlink != 1:
                    continue
                path = os.path.normpath(os.path.join(own, folder, name))
                info = zipfile.ZipInfo(path, time.localtime(st.st_mtime)[:6])
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = (st.st_mode & 0o777) << 16
                with archive.open(info, "w") as member:
                    while True:
                        piece = log.read(65536)
                        if not piece:
                            break
                        member.write(piece)
    if top >= 0:
        os.close(top)
if out:
    target.close()' "$@"
