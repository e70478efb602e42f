# tarvix: the command line and Python helpers around the tarvix_rs engine
# (weights inspection, 4-bit conversion, the shipped demo model's location).
# The engine itself is tarvix_rs.TarvixEngine.
__version__ = "0.1.0"

from .models import demo_dir  # noqa: E402,F401
