"""The script Orthanc's Python plugin runs ("PythonScript"): it makes the environment this file is
installed in importable and registers Qelvo's storage area (qelvo.orthanc).

The plugin imports this file as a top-level module named after it, with the file's folder (the
qelvo package) first on sys.path; it registers only then, never when imported as
qelvo._orthanc_script. (The module itself cannot be the script: the plugin would import a file
named orthanc.py as "orthanc", which is the plugin's own built-in module.) The package folder is
taken off sys.path again, since its modules would hide others of the same name (numcodecs), and the
site-packages folder above it goes first, so that the environment's packages win over those of the
system Python that Orthanc embeds.
"""

import os
import site
import sys


def use_own_environment():
    package = os.path.dirname(os.path.abspath(__file__))
    system = [entry for entry in sys.path if os.path.abspath(entry or os.curdir) != package]
    sys.path[:] = system
    site.addsitedir(os.path.dirname(package))  # appends site-packages and what its .pth files add
    sys.path[:] = sys.path[len(system):] + system


if __name__ == "_orthanc_script":
    use_own_environment()
    import qelvo.orthanc

    qelvo.orthanc.register()
