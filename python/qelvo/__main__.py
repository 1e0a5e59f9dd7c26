"""`python -m qelvo`: the command line."""

import sys

from qelvo.cli import main

sys.exit(main())
