# `python3 -m tarvix ...` runs the same command line as the `tarvix` script.
import sys

from .cli import main

sys.exit(main())
