#!/usr/bin/env python3
"""watch_opens.py FOLDER NAME COUNT READY SEEN: writes READY once it watches
FOLDER (inotify), then SEEN once COUNT opens of the file NAME in it have been
seen, and exits (2 after two minutes without them).

A Windows program under Wine opens the Unix file for every CreateFile, also
for one that then fails for sharing, so a test can tell that the program has
reached a file that another holds, and is waiting for it."""
import ctypes
import os
import select
import struct
import sys
import time

IN_OPEN = 0x20

folder, name, count, ready, seen = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3]), sys.argv[4], sys.argv[5]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK)
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_OPEN) < 0:
    sys.exit(f"watch_opens.py: cannot watch {folder}: {os.strerror(ctypes.get_errno())}")
open(ready, "w").close()
opens = 0
deadline = time.monotonic() + 120
while opens < count:
    left = deadline - time.monotonic()
    if left <= 0:
        sys.exit(2)
    if not select.select([fd], [], [], left)[0]:
        continue
    data = os.read(fd, 65536)
    offset = 0
    while offset < len(data):
        _, mask, _, length = struct.unpack_from("iIII", data, offset)
        event_name = data[offset + 16:offset + 16 + length].rstrip(b"\0")
        offset += 16 + length
        if mask & IN_OPEN and event_name == name:
            opens += 1
open(seen, "w").close()
