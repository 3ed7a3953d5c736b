"""The camera's frame: what every reader, figure and picture counts on.

A frame is 120 rows of 160 little-endian 16-bit samples, row by row from the
top: 38,400 bytes, with no header.
"""

ROWS = 120
COLS = 160
PIXELS = ROWS * COLS
SAMPLE_DTYPE = "<u2"
FRAME_BYTES = PIXELS * 2
MAX_SAMPLE = 65535
