"""Runs a command with its standard output on a full, non-blocking pipe.

    python3 nonblocking_stdout.py COMMAND [ARG...]

The pipe is made non-blocking and filled with filler bytes before COMMAND
starts, so that its very first write finds no room (EAGAIN). The reader then
waits a moment, so that a command that does not wait for the pipe has failed
by then, and reads everything slowly. It checks that the filler came back
intact, passes on what COMMAND wrote after it on its own standard output, and
exits with COMMAND's status (128 + N for a command killed by signal N).
Standard error is COMMAND's own.
"""

import fcntl
import os
import subprocess
import sys
import time


def fill(fd):
    """Writes to the non-blocking fd until it takes nothing; returns the bytes written."""
    written = 0
    for size in (65536, 1):
        while True:
            try:
                written += os.write(fd, b"f" * size)
            except BlockingIOError:
                break
    return written


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("usage: nonblocking_stdout.py COMMAND [ARG...]\n")
        return 2
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    n_filler = fill(write_end)
    child = subprocess.Popen(sys.argv[1:], stdout=write_end)
    os.close(write_end)
    time.sleep(0.5)
    chunks = []
    while True:
        chunk = os.read(read_end, 16384)
        if not chunk:
            break
        chunks.append(chunk)
        if len(chunks) % 16 == 0:
            time.sleep(0.001)
    status = child.wait()
    data = b"".join(chunks)
    if data[:n_filler] != b"f" * n_filler:
        sys.stderr.write("nonblocking_stdout.py: the filler did not come back intact\n")
        return 3
    sys.stdout.buffer.write(data[n_filler:])
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
