"""`vantorel at`: the state of every robot at one instant."""

from __future__ import annotations

import argparse
import json
import math
import re
from typing import IO

from vantorel.cli.common import Commands, add_slice_options, load_recording, progress
from vantorel.incidents import utc_text_ns
from vantorel.state import State, level_text


def _age(seconds: float) -> str:
    return f"({seconds:.3f} s old)"


def print_state(state: State, out: IO[str]) -> None:
    """Each robot's readings with their ages, then incidents, diagnostics and log lines."""
    print(f"{utc_text_ns(state.time_ns)}, {state.offset:.3f} s from the start", file=out)
    for name, robot in state.robots.items():
        print(f"\n{name}", file=out)
        if robot.pose is not None:
            p = robot.pose
            frame = p.frame or "frame not recorded"
            print(f"  pose      x {p.x:.3f}  y {p.y:.3f}  yaw {p.yaw:.3f} rad  {frame}"
                  f"  {p.topic} {_age(p.age)}", file=out)
        if robot.velocity is not None:
            v = robot.velocity
            print(f"  velocity  {v.linear[0]:.3f} m/s  {v.angular[2]:.3f} rad/s"
                  f"  {v.topic} {_age(v.age)}", file=out)
        if robot.scan is not None:
            s = robot.scan
            closest = ("no valid return" if s.closest is None or s.bearing is None else
                       f"closest {s.closest:.3f} m at {math.degrees(s.bearing):.1f}°")
            print(f"  scan      {len(s.ranges)} ranges, {closest}  {s.topic} {_age(s.age)}",
                  file=out)
        if robot.costmap is not None:
            c = robot.costmap
            print(f"  costmap   {c.width}x{c.height} cells of {c.resolution:g} m,"
                  f" {c.occupied} occupied  {c.topic} {_age(c.age)}", file=out)
        if robot.imu is not None:
            i = robot.imu
            a, w = i.linear_acceleration, i.angular_velocity
            print(f"  imu       acceleration {a[0]:.2f} {a[1]:.2f} {a[2]:.2f} m/s²,"
                  f" rate {w[2]:.3f} rad/s  {i.topic} {_age(i.age)}", file=out)
        if robot.battery is not None:
            b = robot.battery
            print(f"  battery   {b.percentage} %  {b.voltage} V  {b.topic} {_age(b.age)}",
                  file=out)
        if robot.fix is not None:
            f = robot.fix
            print(f"  fix       {f.latitude:.7f} {f.longitude:.7f}  {f.topic} {_age(f.age)}",
                  file=out)
        for slot, reason in robot.missing.items():
            print(f"  {slot:<9} none: {reason}", file=out)
    if state.incidents:
        print("\nIncidents under way:", file=out)
        for incident in state.incidents:
            print(f"  {incident.kind} on {incident.topic or 'several topics'} since"
                  f" {utc_text_ns(incident.start_ns)}: {incident.summary}", file=out)
    if state.diagnostics:
        print("\nDiagnostics:", file=out)
        for d in state.diagnostics:
            print(f"  {d.level_text:<5} {d.name}: {d.message} {_age(d.age)}", file=out)
    if state.logs:
        print("\nLog lines up to then:", file=out)
        for log in state.logs:
            print(f"  {utc_text_ns(log.time_ns)} {level_text(log.level):<5} {log.node}:"
                  f" {log.message}", file=out)


def command_at(args: argparse.Namespace, out: IO[str]) -> int:
    recording = load_recording(args.bag, args=args)
    with progress("indexing"):
        state = recording.at(args.time)
    if args.json:
        json.dump(state.to_dict(), out, indent=2, ensure_ascii=False)
        out.write("\n")
    else:
        print_state(state, out)
    return 0


def register(commands: Commands) -> None:
    at = commands.add("at", command_at, "the state of every robot at TIME")
    at.add_argument("bag", metavar="BAG")
    at.add_argument("time", metavar="TIME", help="Unix seconds, RFC 3339 such as"
                    " 2024-03-01T12:00:08Z, or an offset from the start: +300, 300s, 5:00")
    at.add_argument("--json", action="store_true", help="print the state as JSON")
    add_slice_options(at)
    at._negative_number_matcher = re.compile(r"^-(\d+\.?\d*|\.\d+)$")
