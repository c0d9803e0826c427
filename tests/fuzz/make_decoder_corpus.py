"""Writes the seed corpus of the message decoders fuzz target: each message of the decoder
tests serialised by rosbags in both byte orders, behind the byte that names its type; and
compressed images holding real PNG and JPEG headers.

    python tests/fuzz/make_decoder_corpus.py [out_dir]   (default tests/fuzz/corpus/message_decoders)
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
import numpy as np  # noqa: E402
from test_decoders import ALL_MESSAGES, TS, T, encoded_images, header  # noqa: E402

# The order of the fuzz target's type table.
TYPE_ORDER = [msgtype for msgtype, _ in ALL_MESSAGES]


def main() -> None:
    default = Path(__file__).parent / "corpus/message_decoders"
    out = Path(sys.argv[1] if len(sys.argv) > 1 else default)
    out.mkdir(parents=True, exist_ok=True)
    for msgtype, msg in ALL_MESSAGES:
        for little_endian in (True, False):
            payload = bytes(TS.serialize_cdr(msg, msgtype, little_endian=little_endian))
            name = msgtype.split("/")[-1] + ("_le" if little_endian else "_be")
            (out / f"{name}.cdr").write_bytes(bytes([TYPE_ORDER.index(msgtype)]) + payload)
    msgtype = "sensor_msgs/msg/CompressedImage"
    for i, (form, data) in enumerate(encoded_images()):
        msg = T[msgtype](header=header("camera"), format=form, data=np.frombuffer(data, np.uint8))
        payload = bytes(TS.serialize_cdr(msg, msgtype))
        (out / f"CompressedImage_{form}{i}.cdr").write_bytes(
            bytes([TYPE_ORDER.index(msgtype)]) + payload)


if __name__ == "__main__":
    main()
