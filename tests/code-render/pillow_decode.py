#!/usr/bin/python3
"""Decodes a PNG with Pillow: prints "width height mode" and writes the
pixels, as RGBA bytes row by row, to the second argument."""
import sys

from PIL import Image

with Image.open(sys.argv[1]) as image:
    image.load()
    print(image.width, image.height, image.mode)
    with open(sys.argv[2], "wb") as out:
        out.write(image.tobytes())
