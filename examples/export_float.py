"""Write a float copy of a 4-bit weights file, e.g. to try `tarvix quantize`.

    python3 examples/export_float.py IN.safetensors OUT.safetensors

Every pre-quantized projection becomes the F32 matrix it stands for (each 4-bit
value times its group scale, input-major (in, out)) and its ".scale" tensor is
dropped; metadata and all other tensors are copied. The engine quantizes such
float weights while loading, and `tarvix quantize` does the same ahead of time.
"""
import sys

from tarvix.quantize import dequantize_bytes

if len(sys.argv) != 3:
    sys.exit(__doc__.strip().splitlines()[2].strip())
with open(sys.argv[1], "rb") as f:
    data = f.read()
out = dequantize_bytes(data)
with open(sys.argv[2], "wb") as f:
    f.write(out)
print("wrote %s: %d bytes (from %d)" % (sys.argv[2], len(out), len(data)))
