"""What the benchmarks print beside every figure: the processor they ran on."""

import platform
from pathlib import Path


def processor():
    """The processor's model name, as /proc/cpuinfo gives it."""
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or platform.machine()
