"""The frames of a descriptor's captures: grey images (PNG, TIFF and the
other formats Pillow reads), or stacks that frame_stats recorded.

`check_capture` opens everything a capture names before a pixel is read:
each image's size and bit depth against the descriptor's n line, each
stack's header and frame count, and at least two frames in all.
`capture_chunks` then gives the capture's frames a few at a time, and
checks each sample against the n line's bit depth as it goes.  Images are
read with Pillow (Debian's python3-pil), imported only when an image is.
"""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np

from .descriptor import Capture, Descriptor, DescriptorError, Source
from .frames import FrameFile, StackError, read_frames, unread_note
from .geometry import COLS, ROWS

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def _container_bits(image, path: str) -> int | None:
    """Bits per sample of a grey image as stored (8 or 16), or None if it
    is not a grey image of one sample per pixel."""
    if image.mode == "L":
        return 8
    if image.mode.startswith("I;16"):
        return 16
    if image.mode == "I":
        # Pillow opens 16-bit grey PNG (and some TIFF) as 32-bit integers:
        # the file says what was stored.
        if image.format == "PNG":
            with open(path, "rb") as f:
                head = f.read(26)
            if head.startswith(PNG_MAGIC) and head[25] == 0:  # colour type 0: grey
                return head[24]
        elif image.format == "TIFF":
            bits = image.tag_v2.get(258)
            if bits in ((16,), 16):
                return 16
    return None


def _describe(image) -> str:
    return {"1": "a 1-bit", "P": "a palette", "RGB": "an RGB", "RGBA": "an RGBA",
            "LA": "a grey and alpha", "F": "a floating-point", "I": "a 32-bit"}.get(
                image.mode, f"a {image.mode}") + " image"


def _check_image(image, source: Source, descriptor: Descriptor) -> None:
    """DescriptorError unless the image is one grey image of the n line's
    size, stored in 8 bits for up to 8 bits per pixel, else in 16."""
    if getattr(image, "n_frames", 1) != 1:
        raise DescriptorError(source.line, f"{source.shown}: holds {image.n_frames} images; "
                              "an i line names one image (or a frame_stats stack)")
    bits = _container_bits(image, source.path)
    if bits is None:
        raise DescriptorError(source.line, f"{source.shown}: is {_describe(image)}: expected a "
                              "grey image of 8 to 16 bits")
    want = 8 if descriptor.bits <= 8 else 16
    if bits != want:
        article = "an" if bits == 8 else "a"
        raise DescriptorError(source.line, f"{source.shown}: is {article} {bits}-bit image, the "
                              f"n line (line {descriptor.n_line}) says {descriptor.bits} bits "
                              f"per pixel (stored in {want}-bit images)")
    if image.size != (descriptor.width, descriptor.height):
        raise DescriptorError(source.line, f"{source.shown}: is {image.size[0]} x "
                              f"{image.size[1]} pixels, the n line (line {descriptor.n_line}) "
                              f"says {descriptor.width} x {descriptor.height}")


def _open_image(source: Source, descriptor: Descriptor):
    """The image, opened (its header read) and checked against the n line."""
    try:
        from PIL import Image, UnidentifiedImageError
    except ImportError as err:
        raise DescriptorError(source.line, f"{source.shown}: reading images needs Pillow "
                              f"(Debian's python3-pil): {err}") from None
    try:
        image = Image.open(source.path)
    except FileNotFoundError:
        raise DescriptorError(source.line, f"{source.shown}: no such file") from None
    except UnidentifiedImageError:
        raise DescriptorError(source.line, f"{source.shown}: not an image Pillow can read "
                              "(PNG, TIFF, ...)") from None
    except OSError as err:
        raise DescriptorError(source.line, f"{source.shown}: cannot read it: "
                              f"{err.strerror or err}") from None
    try:
        _check_image(image, source, descriptor)
    except DescriptorError:
        image.close()
        raise
    return image


def _open_stack(source: Source, descriptor: Descriptor) -> FrameFile:
    if (descriptor.width, descriptor.height) != (COLS, ROWS):
        raise DescriptorError(source.line, f"{source.shown}: a frame_stats stack holds "
                              f"{COLS} x {ROWS} frames, the n line (line {descriptor.n_line}) "
                              f"says {descriptor.width} x {descriptor.height}")
    try:
        return read_frames(source.path)
    except FileNotFoundError:
        raise DescriptorError(source.line, f"{source.shown}: no such file") from None
    except OSError as err:
        raise DescriptorError(source.line, f"{source.shown}: cannot read it: "
                              f"{err.strerror or err}") from None
    except StackError as err:
        raise DescriptorError(source.line, f"{source.shown}: {err}") from None


def capture_frames(capture: Capture, descriptor: Descriptor, notes: list[str]) -> int:
    """How many frames the capture holds, every image and stack it names
    opened and checked; DescriptorError if one does not fit or there are
    fewer than two.  A NumPy stack is read as numpy.load reads it, the
    frames its header counts; what follows them is said in `notes`."""
    frames = 0
    for source in capture.sources:
        if source.stack:
            stack = _open_stack(source, descriptor)
            if unread_note(stack):
                notes.append(f"{source.shown}: {unread_note(stack)}")
            frames += stack.frames
        else:
            _open_image(source, descriptor).close()
            frames += 1
    if frames < 2:
        what = "one frame" if frames == 1 else "no frames"
        raise DescriptorError(capture.line, f"{what} at this level: its temporal noise needs "
                              "at least two images")
    return frames


def _check_range(chunk: np.ndarray, source: Source, descriptor: Descriptor) -> None:
    """Every sample within the n line's bits."""
    top = int(chunk.max())
    if top > descriptor.top_code:
        raise DescriptorError(source.line, f"{source.shown}: holds the value {top}, above the "
                              f"{descriptor.bits}-bit range of the n line (line "
                              f"{descriptor.n_line}, 0 to {descriptor.top_code})")


def capture_chunks(capture: Capture, descriptor: Descriptor) -> Iterator[np.ndarray]:
    """The capture's frames in order, as uint16 arrays of shape (n, height,
    width), a few frames at a time; DescriptorError for a frame that does
    not fit the n line."""
    for source in capture.sources:
        if source.stack:
            frames = _open_stack(source, descriptor)
            try:
                for chunk in frames.chunks():
                    _check_range(chunk, source, descriptor)
                    yield chunk
            except StackError as err:
                raise DescriptorError(source.line, f"{source.shown}: {err}") from None
            except OSError as err:
                raise DescriptorError(source.line, f"{source.shown}: cannot read it: "
                                      f"{err.strerror or err}") from None
        else:
            with _open_image(source, descriptor) as image:
                try:
                    pixels = np.asarray(image)
                except OSError as err:
                    raise DescriptorError(source.line, f"{source.shown}: cannot read it: "
                                          f"{err}") from None
            _check_range(pixels, source, descriptor)
            yield pixels.astype(np.uint16)[None]

