#!/usr/bin/env python3
"""Sorts ThreadSanitizer report files: which reports hold a frame of this project.

usage: tsan-reports.py SOURCE_ROOT REPORT_DIR
A report is the project's when, in one of its access (or mutex operation) stacks, the
innermost frame outside the sanitizer's runtime is code of ours: a file under SOURCE_ROOT or
a frame of one of our instrumented binaries (our code, templates of the C++ library
included). A stack whose innermost frame lies in a system library is that library's own
access: every main-thread stack holds main(), so the outer frames decide nothing. The
stacks that say where a thread, a mutex or a heap block was made do not count, except for
a thread leak, which has no other: a thread made by our code that nobody joined is ours.
Exits 1 when a report is the project's.
"""
import collections
import os
import re
import sys

root, folder = sys.argv[1], sys.argv[2]
frame = re.compile(r"^\s+#\d+ ")
made = re.compile(r"(created (at|by)|allocated by|Location is|As if synchronized via sleep)")


def reports_of(text):
    block = []
    for line in text.splitlines():
        if line.startswith("WARNING: ThreadSanitizer:"):
            block = [line]
        elif block and line.startswith("=================="):
            yield block
            block = []
        elif block:
            block.append(line)
    if block:
        yield block


# The sanitizer's runtime, and the C++ library's compiled part, which acts for its caller
# (std::thread's start, string and stream code): neither decides whose access it is.
runtime = re.compile(r"(libtsan\.so|/libsanitizer/|libstdc\+\+\.so)")
# a frame in a shared library (ours are all linked statically into the executables)
system = re.compile(r"\([^ ()]*\.so[.0-9]*\+0x[0-9a-f]+\)\s*$")


def project_frames(block):
    """The innermost frames of ours, one per access stack that starts in our code. A thread
    leak has only the stack that made the thread: a thread of ours that nobody joined."""
    leak = "thread leak" in block[0]
    counted, innermost, out = True, True, []
    for line in block[1:]:
        if frame.match(line):
            if not counted or not innermost or runtime.search(line):
                continue
            innermost = False
            if root + "/" in line or not system.search(line):
                out.append(line.strip())
        elif line.startswith("  ") and not line.startswith("    "):
            counted = leak or not made.search(line)
            innermost = True
    return out


total, ours = 0, []
kinds = collections.Counter()
for name in sorted(os.listdir(folder)):
    with open(os.path.join(folder, name), errors="replace") as f:
        for block in reports_of(f.read()):
            total += 1
            kinds[block[0].split("ThreadSanitizer: ", 1)[1].split(" (pid")[0]] += 1
            frames = project_frames(block)
            if frames:
                ours.append((name, block, frames))

print(f"ThreadSanitizer: {total} reports in {len(os.listdir(folder))} report files; "
      f"{len(ours)} with a frame of this project")
for kind, n in kinds.most_common():
    print(f"  {n} x {kind}")
for name, block, frames in ours:
    print(f"--- {name}: {block[0]}")
    summary = next((l for l in block if l.startswith("SUMMARY:")), "")
    print("    " + summary)
    for f in frames[:6]:
        print("    " + f)
sys.exit(1 if ours else 0)
