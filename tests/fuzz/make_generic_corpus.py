"""Writes the seed corpus of the generic decoder fuzz target: the message decoders' seeds (the
same type numbers), and a custom type with nested, bounded and fixed arrays serialised by
rosbags as CDR in both byte orders and as ROS 1.

    python tests/fuzz/make_generic_corpus.py [out_dir]   (default tests/fuzz/corpus/generic_decoder)
"""

from __future__ import annotations

import shutil
import sys
from pathlib import Path

import numpy as np
from rosbags.typesys import Stores, get_typestore, get_types_from_msg

CUSTOM = "custom_msgs/msg/Drive"
CUSTOM_NUMBER = 14
MOTOR = "string<=16 name\nfloat32 current\nint64[] ticks\nuint8 ID=1\n"
DRIVE = ("custom_msgs/Motor[<=4] motors\nstring<=8[2] names\nfloat64[3] gains\nbool[] flags\n"
         "std_msgs/Header header\n")


def main() -> None:
    here = Path(__file__).parent
    out = Path(sys.argv[1] if len(sys.argv) > 1 else here / "corpus/generic_decoder")
    out.mkdir(parents=True, exist_ok=True)
    for seed in (here / "corpus/message_decoders").iterdir():
        shutil.copy(seed, out / seed.name)
    for store_name, ros1 in ((Stores.ROS2_HUMBLE, False), (Stores.ROS1_NOETIC, True)):
        store = get_typestore(store_name)
        types = get_types_from_msg(MOTOR, "custom_msgs/msg/Motor")
        types.update(get_types_from_msg(DRIVE, CUSTOM))
        store.register(types)
        Motor, Drive = store.types["custom_msgs/msg/Motor"], store.types[CUSTOM]
        Header = store.types["std_msgs/msg/Header"]
        Time = store.types["builtin_interfaces/msg/Time"]
        stamp = Time(sec=5, nanosec=7)
        header = Header(seq=3, stamp=stamp, frame_id="base") if ros1 else Header(stamp=stamp, frame_id="base")
        msg = Drive(motors=[Motor(name="left", current=1.5, ticks=np.array([1, -2], dtype=np.int64)),
                            Motor(name="right", current=-0.5, ticks=np.array([], dtype=np.int64))],
                    names=["a", "bb"], gains=np.array([0.1, 0.2, 0.3]),
                    flags=np.array([True, False]), header=header)
        if ros1:
            (out / "Drive_ros1.bin").write_bytes(bytes([CUSTOM_NUMBER]) + bytes(store.serialize_ros1(msg, CUSTOM)))
            continue
        for little in (True, False):
            payload = bytes(store.serialize_cdr(msg, CUSTOM, little_endian=little))
            (out / f"Drive_{'le' if little else 'be'}.cdr").write_bytes(bytes([CUSTOM_NUMBER]) + payload)


if __name__ == "__main__":
    main()
