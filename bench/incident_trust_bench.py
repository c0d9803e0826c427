"""How far the incidents can be trusted: thirty-eight simulated recordings (Nav2-like indoor
robots idling between goals, an outdoor rover, two robots recorded off-board, a sim-time run,
steps of the recording computer's clock, thirty slow minutes on a charger, rolling costmaps,
doorways, a mast in the LiDAR's view, slow topics, teleoperation in bursts, docking, a narrow
corridor, recovery behaviours, a re-initialised localizer, an elevator to another floor's map,
diagnostics standing at WARN, a battery telling its voltage only or sagging under load, a robot
pushed by hand, three LiDARs, an open field, a robot's clock ahead), a few with faults injected
(some the twins of a healthy one: a dock missed or rammed, a corridor wall scraped, phantom
obstacles, an ERROR among standing warnings), judged by `vantorel.open(...).incidents()` and
`why`. Prints one row per recording and the precision and recall over them all.

    python bench/incident_trust_bench.py [--short] [--keep DIR] [--cli] [--seed N]

An incident is right when it names an injected fault (its kind, its topic or robot, and a
span overlapping the fault's); each fault counts once, so a second incident of one fault is a
false alarm. "exact" asks its start and end within two of the topic's periods (or 0.5 s).
`why` at a fault's middle must name that fault's incident, and the topics it says kept
publishing during an incident must have published then. --short: the charger run lasts five
minutes instead of thirty. --cli also asks `vantorel why BAG +T` at each fault.
"""

from __future__ import annotations

import argparse
import math
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

import numpy as np  # noqa: E402

import vantorel  # noqa: E402
from scripted import NS, START_NS, T, Scenario, header  # noqa: E402
from simrobot import Drive, SimRobot, camera, driven, walls, wifi  # noqa: E402


@dataclass
class Fault:
    kinds: frozenset[str]
    subject: str  # a topic, or a robot for a communication loss
    start_s: float
    end_s: float
    period_s: float  # of the faulty topic: the tolerance of an exact span is two of them


@dataclass
class Case:
    name: str
    scenario: Scenario
    faults: list[Fault] = field(default_factory=list)


def fault(kinds: str, subject: str, start_s: float, end_s: float, period_s: float) -> Fault:
    return Fault(frozenset(kinds.split()), subject, start_s, end_s, period_s)


# ---- The recordings ---------------------------------------------------------------------------

GOALS = [(8, 30), (45, 70), (100, 125), (140, 170)]


def indoor(duration: float = 180, goals: list[tuple[float, float]] | None = None,
           local_costmap_hz: float = 2.0, **options: Any) -> tuple[Scenario, SimRobot]:
    bag = Scenario()
    robot = SimRobot(bag, goals=GOALS if goals is None else goals, odometry_noise_m=0.0005,
                     **options)
    robot.nav2(duration).nav2_stack(duration, local_costmap_hz=local_costmap_hz)
    return bag, robot


def indoor_idle() -> Case:
    # 2 % of the fast streams' messages lost at random (a loaded computer; a slow topic losing
    # two in a row misses two beats, a gap), a LiDAR's 250 ms hiccup and an IMU's 200 ms one
    # (with a message lost beside them, still under 0.5 s).
    bag, robot = indoor(seed=1, drops=0.02)
    robot.silence("/scan", 50.0, 50.25).silence("/imu", 80.0, 80.2)
    return Case("indoor, idle between goals", bag)


def shut_down() -> Case:
    # Ctrl-C of the launch: the drivers end within 1.5 s of each other, the recorder last.
    bag, _ = indoor(60, goals=[(10, 40)], seed=20, shutdown_s=1.5)
    return Case("indoor, shut down at the end", bag)


def parked_a_minute() -> Case:
    bag, _ = indoor(160, goals=[(10, 30), (100, 130)], seed=2)
    return Case("indoor, parked 70 s", bag)


def waypoints() -> Case:
    # A waypoint follower waiting 2 s at each waypoint: plans and commands pause together.
    goals = [(5 + 12 * k, 15 + 12 * k) for k in range(9)]
    bag, _ = indoor(120, goals=goals, seed=3)
    return Case("indoor, waypoints 2 s apart", bag)


def lidar_restart() -> Case:
    bag, robot = indoor(90, goals=[(10, 60)], seed=4)
    # While driving: the localizer, starved of scans, says nothing either.
    robot.silence("/scan", 40.0, 44.0).silence("/amcl_pose", 40.0, 44.1)
    return Case("indoor, LiDAR restart 4.0 s", bag,
                [fault("topic_gap", "/scan", 40.0, 44.0, 0.1)])


def camera_unplugged() -> Case:
    bag, robot = indoor(90, goals=[(10, 40), (55, 80)], seed=5)
    camera(robot, 90)
    robot.silence("/camera/image_raw/compressed", 50.0, 90.0)
    robot.silence("/camera/camera_info", 50.0, 90.0)
    return Case("indoor, camera unplugged", bag,
                [fault("topic_stopped", "/camera/image_raw/compressed", 50.0, 90.0, 1 / 15)])


def imu_slow() -> Case:
    bag = Scenario()
    robot = SimRobot(bag, goals=[(10, 40), (55, 80)], seed=6, odometry_noise_m=0.0005)
    robot.nav2(90, imu_hz=200).nav2_stack(90)
    robot.slow("/imu", 30.0, 60.0, 5)
    return Case("indoor, IMU at 40 Hz for 30 s", bag,
                [fault("rate_drop", "/imu", 30.0, 60.0, 0.005)])


def rover() -> Case:
    bag = Scenario()
    # Teleoperated: commands only while the operator drives.
    robot = SimRobot(bag, goals=[(5, 25), (32, 33), (40, 80), (95, 110)], seed=7,
                     odometry_noise_m=0.001)
    robot.driver("/points", "sensor_msgs/msg/PointCloud2", 10, 0, 120, _cloud)
    robot.driver("/imu/data", "sensor_msgs/msg/Imu", 200, 0, 120, _imu)
    robot.driver("/gps/fix", "sensor_msgs/msg/NavSatFix", 5, 0, 120,
                 lambda stamp, t: _fix(stamp, robot.position(t)))
    robot.driver("/odometry/filtered", "nav_msgs/msg/Odometry", 30, 0, 120,
                 lambda stamp, t: _odometry(stamp, robot.noisy(robot.position(t), t)))
    robot.driver("/tf", "tf2_msgs/msg/TFMessage", 30, 0, 120, _tf)
    robot.driver("/cmd_vel", "geometry_msgs/msg/Twist", 20, 0, 120,
                 lambda stamp, t: _twist(0.8), robot.moving)
    robot.driver("/joy", "sensor_msgs/msg/Joy", 20, 0, 120, _joy, robot.moving)
    robot.driver("/diagnostics", "diagnostic_msgs/msg/DiagnosticArray", 1, 0, 120, _diagnostics)
    robot.driver("/camera/image_raw/compressed", "sensor_msgs/msg/CompressedImage", 10, 0, 120,
                 _jpeg)
    return Case("outdoor rover, teleoperated", bag)


def two_robots(lost: tuple[float, float] | None, shared_tf: bool,
               recorder_lost: tuple[float, float] | None = None) -> Scenario:
    bag = Scenario()
    shared = frozenset({"/rosout", "/parameter_events"} | ({"/tf"} if shared_tf else set()))
    for k, goals in ((1, GOALS[:2]), (2, [(20, 50), (80, 110)])):
        robot = SimRobot(bag, namespace=f"/robot{k}", goals=goals, seed=10 + k, shared=shared,
                         latency=wifi(k), odometry_noise_m=0.0005,
                         stamp_clock=lambda t, k=k: START_NS + round((t + 0.3 * k) * NS))
        if lost and k == 2:
            robot.lose_link(*lost)
        if recorder_lost:
            robot.lose_link(*recorder_lost)
        robot.nav2(120).nav2_stack(120)
    return bag


def off_board() -> Case:
    return Case("two robots off-board", two_robots(None, shared_tf=False))


def off_board_wifi_drop() -> Case:
    # While robot2 drives: its plans, commands and localizer are lost with the rest.
    return Case("two robots off-board, robot2 Wi-Fi 6 s", two_robots((30.0, 36.0), shared_tf=True),
                [fault("communication_loss", "robot2", 30.0, 36.0, 0.1)])


def off_board_recorder_drop() -> Case:
    return Case("two robots off-board, recorder link 3 s",
                two_robots(None, shared_tf=False, recorder_lost=(90.0, 93.0)),
                [fault("communication_loss", "", 90.0, 93.0, 0.1)])


def sim_time() -> Case:
    bag = Scenario()
    # Stamps in simulated time from 12.5 s, at 0.93 of real time; /clock at 100 Hz.
    sim = lambda t: round((12.5 + 0.93 * t) * NS)  # noqa: E731
    robot = SimRobot(bag, goals=GOALS[:3], seed=13, stamp_clock=sim, jitter=0.1)
    robot.nav2(140).nav2_stack(140)
    robot.driver("/clock", "rosgraph_msgs/msg/Clock", 100, 0, 140,
                 lambda stamp, t: T["rosgraph_msgs/msg/Clock"](clock=header(stamp, "").stamp))
    return Case("sim time, /clock", bag)


def sim_reset() -> Case:
    bag = Scenario()
    # The world reset at 60 s: simulated time, and the stamps, start again from 0.
    sim = lambda t: round((12.5 + t if t < 60 else t - 60) * NS)  # noqa: E731
    robot = SimRobot(bag, goals=[(10, 50), (70, 110)], seed=21, stamp_clock=sim)
    robot.nav2(120).nav2_stack(120)
    robot.driver("/clock", "rosgraph_msgs/msg/Clock", 100, 0, 120,
                 lambda stamp, t: T["rosgraph_msgs/msg/Clock"](clock=header(stamp, "").stamp))
    return Case("sim time, world reset", bag)


def ntp_step() -> Case:
    bag, _ = indoor(90, goals=[(10, 80)], seed=14)
    at_ns = START_NS + 45 * NS
    bag.receive_clock = lambda ns: ns - (2 * NS if ns >= at_ns else 0)
    return Case("NTP step back 2 s while driving", bag,
                [fault("clock_jump", "", 43.0, 45.0, 0.1)])


def chrony_step() -> Case:
    bag, _ = indoor(90, goals=[(10, 40), (50, 80)], seed=19)
    at_ns = START_NS + 60 * NS
    bag.receive_clock = lambda ns: ns + (3 * NS // 2 if ns >= at_ns else 0)
    return Case("chrony step forward 1.5 s", bag,
                [fault("clock_jump", "", 60.0, 61.5, 0.1)])


def charger(minutes: float) -> Case:
    bag, robot = indoor(60 * minutes, goals=[], seed=15)
    robot.driver("/wifi/status", "diagnostic_msgs/msg/DiagnosticArray", 0.2, 0, 60 * minutes,
                 _diagnostics)
    return Case(f"{minutes:g} minutes on a charger", bag)


def rolling_costmaps() -> Case:
    bag, robot = indoor(120, goals=[(5, 60), (70, 115)], seed=16, local_costmap_hz=5)
    # The controller hangs 3 s while the planner goes on.
    robot.silence("/cmd_vel", 30.0, 33.0).silence("/cmd_vel_nav", 30.0, 33.0)
    robot.silence("/local_plan", 30.0, 33.0)
    return Case("rolling costmaps, controller hang 3 s", bag,
                [fault("topic_gap", "/cmd_vel", 30.0, 33.0, 0.05)])


def doorways() -> Case:
    def ranges(t: float) -> Any:
        rays = np.full(90, 3.5, dtype=np.float32)
        if any(a <= t % 20 < a + 1.6 for a in (12.0,)):  # an 0.8 m door frame each side
            rays[20:25] = 0.40
            rays[65:70] = 0.40
        return rays
    bag, _ = indoor(120, goals=[(5, 115)], seed=17, ranges=ranges)
    return Case("doorways", bag)


def mast() -> Case:
    # The LiDAR sees the robot's own mast 0.19 m behind it (inside the footprint) on every scan,
    # through drives and stops alike: the robot's body, a warning, no incident.
    def ranges(t: float) -> Any:
        rays = np.full(90, 3.5, dtype=np.float32)
        rays[80] = 0.19
        return rays
    bag, _ = indoor(120, goals=[(5, 50), (70, 115)], seed=19, ranges=ranges)
    return Case("indoor, a mast in the LiDAR's view", bag)


def slow_topic() -> Case:
    bag, robot = indoor(150, goals=[(10, 40), (80, 120)], seed=18)
    robot.driver("/wifi/status", "diagnostic_msgs/msg/DiagnosticArray", 0.2, 0, 150, _diagnostics)
    robot.driver("/dock/status", "diagnostic_msgs/msg/DiagnosticArray", 0.5, 0, 150, _diagnostics)
    robot.silence("/wifi/status", 90.0, 100.0)  # two beats
    robot.silence("/dock/status", 60.0, 62.0)  # one beat: no fault
    return Case("slow topics, 0.2 Hz missing two beats", bag,
                [fault("topic_gap", "/wifi/status", 90.0, 100.0, 5.0)])


def joystick() -> tuple[Drive, float]:
    """Bursts of commands (forward, turns in place, backing up, jogs to line up), the robot
    stopped and no command sent between them, accelerating at 1 m/s^2; and the drive's end."""
    pattern = [(2.0, 0.6, 0.0), (1.5, 0.0, 0.8), (1.0, -0.3, 0.0), (2.5, 0.5, 0.3),
               (1.0, 0.0, -0.8), (0.6, 0.3, 0.0), (0.6, -0.3, 0.0), (3.0, 0.8, 0.0)]
    segments, t = [], 3.0
    for k in range(24):
        d, vx, wz = pattern[k % len(pattern)]
        segments.append((t, t + d, vx, wz))
        t += d + 0.5 + (k * 7 % 5) / 2
    return Drive(segments), t


def teleoperated() -> Case:
    drive, end = joystick()
    bag = Scenario()
    driven(SimRobot(bag, seed=31, odometry_noise_m=0.0005), drive, end + 5)
    return Case("teleoperated in bursts", bag)


def sagging() -> Case:
    # The same bursts on a pack at 16.5 %, its charge told from the voltage: each acceleration
    # sags it to 12.5 % for a moment.
    drive, end = joystick()

    def battery(stamp: int, t: float) -> Any:
        from simrobot import _battery
        accelerating = abs(drive.at(t)[3] - drive.at(t - 0.2)[3]) > 0.1
        return _battery(stamp, 0.125 if accelerating else 0.165)
    bag = Scenario()
    driven(SimRobot(bag, seed=44, odometry_noise_m=0.0005), drive, end + 5, battery=battery)
    return Case("battery at 16 % sagging as it accelerates", bag)


def docking(charges: bool, rams: bool = False) -> Case:
    # To 1 m before the dock, then creeping at 0.05 m/s until its contacts touch the robot's
    # front: charging a second later, or, with the dock missed, the wall beside it touched. A
    # robot that rams the dock at 0.5 m/s charges as well.
    drive = Drive([(5, 25.6, 0.5, 0.0)] if rams else [(5, 25, 0.5, 0.0), (26, 45, 0.05, 0.0)])
    face = drive.at(60)[0] + 0.22
    docked = 27 if rams else 46

    def ranges(t: float) -> Any:
        rays = np.full(90, 3.5, dtype=np.float32)
        rays[43:48] = max(face - drive.at(t)[0], 0.22)
        return rays

    def battery(stamp: int, t: float) -> Any:
        from simrobot import _battery
        state = _battery(stamp, 0.4 + max(0.0, t - docked) / 2000 if charges else 0.4)
        state.power_supply_status = 1 if charges and t >= docked else 2
        return state
    bag = Scenario()
    driven(SimRobot(bag, seed=32, odometry_noise_m=0.0005, ranges=ranges), drive, 110,
           planning=lambda t: 5 <= t < (25.6 if rams else 45), battery=battery)
    if charges and not rams:
        return Case("docking, then charging", bag)
    near = next(k / 100 for k in range(2500, 6000) if face - drive.at(k / 100)[0] < 0.32)
    return Case("docking rammed at 0.5 m/s" if rams else "docking missed, a wall touched", bag,
                [fault("near_collision", "/scan", near, 110, 0.1)])


def corridor(scrapes: bool) -> Case:
    # A 0.65 m corridor between 8 m and 20 m of the drive at 0.8 m/s (0.09 m and 0.12 m either
    # side of a 0.44 m robot); in the twin the robot swerves onto its right wall for 3 s.
    drive = Drive([(5, 35, 0.8, 0.0)])

    def ranges(t: float) -> Any:
        if not 8 <= drive.at(t)[0] <= 20:
            return np.full(90, 3.5, dtype=np.float32)
        if scrapes and 20 <= t < 23:
            return walls(0.43, 0.22)
        return walls(0.34, 0.31)
    bag = Scenario()
    driven(SimRobot(bag, seed=33, odometry_noise_m=0.0005, ranges=ranges), drive, 45,
           planning=lambda t: 5 <= t < 35)
    if not scrapes:
        return Case("narrow corridor at 0.8 m/s", bag)
    return Case("narrow corridor, the right wall scraped", bag,
                [fault("near_collision", "/scan", 20.0, 23.0, 0.1)])


def recoveries() -> Case:
    # The controller gives up twice: costmaps cleared, a spin of 90 degrees, backing up 0.15 m,
    # a wait of 5 s, then the goal again.
    drive = Drive([(5, 20, 0.5, 0.0), (21, 22.6, 0.0, 1.0), (23, 26, -0.05, 0.0),
                   (31.5, 50, 0.5, 0.0), (51, 52.6, 0.0, -1.0), (53, 56, -0.05, 0.0),
                   (61.5, 80, 0.5, 0.0)])
    bag = Scenario()
    driven(SimRobot(bag, seed=34, odometry_noise_m=0.0005), drive, 90,
           planning=lambda t: 5 <= t < 20.5 or 31 <= t < 50.5 or 61 <= t < 80)
    return Case("recovery behaviours: spin, back up, wait", bag)


def relocalized() -> Case:
    # The localizer started 2 m off; at 38 s the operator sets /initialpose (0.25 m^2 either
    # way) and the pose jumps there, uncertain for 10 s.
    drive = Drive([(10, 30, 0.5, 0.0), (45, 70, 0.5, 0.0)])

    def pose(stamp: int, t: float) -> Any:
        from simrobot import _amcl
        x, y = drive.at(t)[:2]
        message = _amcl(stamp, (x + (2.0 if t < 38 else 0.0), y))
        if 38 <= t < 48:
            message.pose.covariance[0] = message.pose.covariance[7] = 0.25
        return message
    bag = Scenario()
    robot = driven(SimRobot(bag, seed=36, odometry_noise_m=0.0005), drive, 80,
                   planning=lambda t: 10 <= t < 30 or 45 <= t < 70, amcl=pose,
                   localized=lambda t: 10 <= t < 30 or 38 <= t < 70)
    robot.at("/initialpose", "geometry_msgs/msg/PoseWithCovarianceStamped", [38.0], pose)
    return Case("localizer re-initialised with /initialpose", bag)


def elevator(phantom: bool) -> Case:
    # Parked in an elevator from 20 s to 70 s: at 45 s the map server sends the new floor's map
    # (two and a half times the walls) and the global costmap takes it. In the twin no map
    # comes: the costmap's jump at 45 s is phantom obstacles.
    def grid(stamp: int, t: float) -> Any:
        from simrobot import _grid
        message = _grid(stamp, (0.0, 0.0), 40)
        message.data[:] = 0
        message.data[:: 7 if t < 45 else 3] = 100
        return message
    drive = Drive([(5, 20, 0.5, 0.0), (70, 90, 0.5, 0.0)])
    bag = Scenario()
    robot = driven(SimRobot(bag, seed=37, odometry_noise_m=0.0005), drive, 100,
                   planning=lambda t: 5 <= t < 20 or 70 <= t < 90)
    robot.at("/map", "nav_msgs/msg/OccupancyGrid", [0.03] if phantom else [0.03, 45.0], grid)
    robot.driver("/global_costmap/costmap", "nav_msgs/msg/OccupancyGrid", 1, 0, 100, grid)
    if not phantom:
        return Case("elevator to another floor's map", bag)
    return Case("elevator, phantom obstacles after", bag,
                [fault("costmap_anomaly", "/global_costmap/costmap", 45.0, 100.0, 1.0)])


def standing_warnings(fails: bool) -> Case:
    # A weak Wi-Fi and an uncalibrated IMU at WARN the whole run; in the twin the Wi-Fi drops
    # to ERROR (disconnected) from 60 s to 70 s.
    def statuses(stamp: int, t: float) -> Any:
        status = T["diagnostic_msgs/msg/DiagnosticStatus"]
        lost = fails and 60 <= t < 70
        return T["diagnostic_msgs/msg/DiagnosticArray"](header=header(stamp, ""), status=[
            status(level=0, name="motors", message="ok", hardware_id="base", values=[]),
            status(level=2 if lost else 1, name="wifi",
                   message="disconnected" if lost else "weak signal", hardware_id="wlan0",
                   values=[]),
            status(level=1, name="imu: calibration", message="not calibrated",
                   hardware_id="imu", values=[])])
    drive = Drive([(5, 40, 0.5, 0.0), (50, 100, 0.5, 0.0)])
    bag = Scenario()
    driven(SimRobot(bag, seed=38, odometry_noise_m=0.0005), drive, 120,
           planning=lambda t: 5 <= t < 40 or 50 <= t < 100, diagnostics=statuses)
    if not fails:
        return Case("diagnostics standing at WARN", bag)
    return Case("diagnostics at WARN, Wi-Fi ERROR 10 s", bag,
                [fault("diagnostic_error", "/diagnostics", 60.0, 70.0, 1.0)])


def voltage_only() -> Case:
    # A base driver that fills the battery's voltage and current, never its charge (0): the
    # voltage sags 1.2 V per m/s as the robot accelerates.
    drive = Drive([(5, 20, 0.8, 0.0), (25, 40, 0.8, 0.0)])

    def battery(stamp: int, t: float) -> Any:
        from simrobot import _battery
        state = _battery(stamp, 0.0)
        state.voltage = 25.2 - 0.0005 * t - 1.2 * drive.at(t)[3]
        state.current = -2.0 - 8.0 * drive.at(t)[3]
        state.power_supply_status = 0
        return state
    bag = Scenario()
    driven(SimRobot(bag, seed=39, odometry_noise_m=0.0005), drive, 50,
           planning=lambda t: 5 <= t < 20 or 25 <= t < 40, battery=battery)
    return Case("battery telling its voltage only", bag)


def pushed_by_hand() -> Case:
    # Between two goals someone pushes the robot 1.5 m in 6 s: odometry and the localizer move,
    # no command is sent.
    drive = Drive([(5, 20, 0.5, 0.0), (27, 33, 0.25, 0.0), (40, 55, 0.5, 0.0)])
    bag = Scenario()
    driven(SimRobot(bag, seed=35, odometry_noise_m=0.0005), drive, 60,
           planning=lambda t: 5 <= t < 20 or 40 <= t < 55,
           localized=lambda t: abs(drive.at(t)[3]) > 0.01, commanded=lambda t: not 27 <= t < 33)
    return Case("pushed by hand between goals", bag)


def two_lidars() -> Case:
    # A front LiDAR at 25 Hz and a rear one at 15 Hz beside the 10 Hz /scan.
    bag, robot = indoor(120, goals=[(5, 50), (70, 115)], seed=42)
    from simrobot import _scan
    robot.driver("/scan_front", "sensor_msgs/msg/LaserScan", 25, 0, 120,
                 lambda stamp, t: _scan(stamp, 5.0))
    robot.driver("/scan_rear", "sensor_msgs/msg/LaserScan", 15, 0, 120,
                 lambda stamp, t: _scan(stamp, 2.0))
    return Case("two more LiDARs at 25 and 15 Hz", bag)


def open_field() -> Case:
    # Nothing within the LiDAR's reach: every return inf.
    bag, _ = indoor(120, goals=[(5, 50), (70, 115)], seed=43,
                    ranges=lambda t: np.full(90, np.inf, dtype=np.float32))
    return Case("open field, every return inf", bag)


def clock_ahead() -> Case:
    # The robot's clock 2 s ahead of the recorder's: every header stamp 2 s past its receipt.
    bag = Scenario()
    robot = SimRobot(bag, goals=GOALS[:3], seed=41, odometry_noise_m=0.0005,
                     stamp_clock=lambda t: START_NS + round((t + 2.0) * NS))
    robot.nav2(140).nav2_stack(140)
    return Case("robot clock 2 s ahead of the recorder", bag)


def cases(short: bool) -> list[Callable[[], Case]]:
    return [indoor_idle, shut_down, parked_a_minute, waypoints, lidar_restart, camera_unplugged, imu_slow,
            rover, off_board, off_board_wifi_drop, off_board_recorder_drop, sim_time, sim_reset,
            ntp_step,
            chrony_step,
            lambda: charger(5 if short else 30), rolling_costmaps, doorways, mast, slow_topic,
            teleoperated, lambda: docking(True), lambda: docking(False),
            lambda: docking(True, rams=True), lambda: corridor(False),
            lambda: corridor(True), recoveries, relocalized, lambda: elevator(False),
            lambda: elevator(True), lambda: standing_warnings(False),
            lambda: standing_warnings(True), voltage_only, sagging, pushed_by_hand, two_lidars,
            open_field, clock_ahead]


# ---- Messages the simulated robot has no driver for ------------------------------------------

def _cloud(stamp: int, t: float) -> Any:
    field_type = T["sensor_msgs/msg/PointField"]
    fields = [field_type(name=n, offset=4 * i, datatype=7, count=1) for i, n in enumerate("xyz")]
    points = np.array([[3.0, 0.0, 0.0], [0.0, 3.0, 0.0]], dtype=np.float32)
    return T["sensor_msgs/msg/PointCloud2"](
        header=header(stamp, "lidar"), height=1, width=2, fields=fields, is_bigendian=False,
        point_step=12, row_step=24, data=np.frombuffer(points.tobytes(), dtype=np.uint8),
        is_dense=True)


def _imu(stamp: int, t: float) -> Any:
    zeros = np.zeros(9, dtype=np.float64)
    v = T["geometry_msgs/msg/Vector3"]
    return T["sensor_msgs/msg/Imu"](
        header=header(stamp, "imu"),
        orientation=T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0),
        orientation_covariance=zeros, angular_velocity=v(x=0.0, y=0.0, z=0.0),
        angular_velocity_covariance=zeros, linear_acceleration=v(x=0.0, y=0.0, z=9.81),
        linear_acceleration_covariance=zeros)


def _fix(stamp: int, position: tuple[float, float]) -> Any:
    return T["sensor_msgs/msg/NavSatFix"](
        header=header(stamp, "gps"),
        status=T["sensor_msgs/msg/NavSatStatus"](status=0, service=1),
        latitude=48.0 + position[0] / 111_000, longitude=11.0, altitude=500.0,
        position_covariance=np.zeros(9, dtype=np.float64), position_covariance_type=0)


def _odometry(stamp: int, position: tuple[float, float]) -> Any:
    from simrobot import _odometry as odometry
    return odometry(stamp, position, False)


def _tf(stamp: int, t: float) -> Any:
    from simrobot import _tf as tf
    return tf(stamp, "rover", (0.0, 0.0))


def _twist(speed: float) -> Any:
    from simrobot import _twist as twist
    return twist(speed)


def _joy(stamp: int, t: float) -> Any:
    return T["sensor_msgs/msg/Joy"](header=header(stamp, "joy"),
                                    axes=np.array([0.5, 0.0], dtype=np.float32),
                                    buttons=np.zeros(4, dtype=np.int32))


def _diagnostics(stamp: int, t: float) -> Any:
    from simrobot import _diagnostics as diagnostics
    return diagnostics(stamp, t)


def _jpeg(stamp: int, t: float) -> Any:
    return T["sensor_msgs/msg/CompressedImage"](header=header(stamp, "camera"), format="jpeg",
                                                data=np.zeros(16, dtype=np.uint8))


# ---- Judging ---------------------------------------------------------------------------------

@dataclass
class Verdict:
    name: str
    incidents: int = 0
    right: int = 0
    false_alarms: list[str] = field(default_factory=list)
    faults: int = 0
    found: int = 0
    exact: int = 0
    why_right: int = 0
    misses: list[str] = field(default_factory=list)
    untrue_texts: list[str] = field(default_factory=list)
    seconds: float = 0.0


def names(incident: vantorel.Incident) -> set[str]:
    subjects = {incident.topic or "", incident.robot}
    subjects |= set(incident.evidence.get("silent_topics", []))
    return subjects


def offset(recording: vantorel.Recording, unix_s: float) -> float:
    return unix_s - recording.start


def judge(case: Case, folder: Path, cli: bool) -> Verdict:
    started = time.monotonic()
    path = folder / case.name.replace(" ", "_").replace(",", "")
    shutil.rmtree(path, ignore_errors=True)
    case.scenario.write(path)
    recording = vantorel.open(path)
    found = list(recording.incidents())
    verdict = Verdict(case.name, incidents=len(found), faults=len(case.faults))
    start_s = START_NS / NS
    claimed: set[str] = set()
    for f in case.faults:
        a, b = start_s + f.start_s, start_s + f.end_s
        tolerance = max(2 * f.period_s, 0.5)
        match = next((i for i in found if i.id not in claimed and i.kind in f.kinds
                      and f.subject in names(i) and i.start <= b + tolerance
                      and i.end >= a - tolerance), None)
        if match is None:
            verdict.misses.append(f"{'/'.join(sorted(f.kinds))} {f.subject or 'recording'}"
                                  f" {f.start_s:g}-{f.end_s:g} s")
            continue
        claimed.add(match.id)
        verdict.found += 1
        if abs(match.start - a) <= tolerance and abs(match.end - b) <= tolerance:
            verdict.exact += 1
        middle = f"+{(f.start_s + f.end_s) / 2 - (recording.start - start_s):.3f}"
        why = recording.why(middle)
        if why["incident"] and why["incident"]["id"] == match.id:
            verdict.why_right += 1
        else:
            verdict.misses.append(f"why {middle} names {why['incident'] and why['incident']['kind']}")
        if cli:
            shown = subprocess.run([sys.executable, "-m", "vantorel", "why", str(path), middle],
                                   capture_output=True, text=True, timeout=300)
            if " ".join(match.summary.split()) not in " ".join(shown.stdout.split()):
                verdict.misses.append(f"vantorel why {middle} does not show the fault")
    for incident in found:
        if incident.id in claimed:
            verdict.right += 1
        else:
            verdict.false_alarms.append(
                f"{incident.kind} +{offset(recording, incident.start):.2f}-"
                f"{offset(recording, incident.end):.2f}: {incident.summary}")
        verdict.untrue_texts += untrue(recording, incident)
    verdict.seconds = time.monotonic() - started
    return verdict


def untrue(recording: vantorel.Recording, incident: vantorel.Incident) -> list[str]:
    """What the incident's evidence says kept publishing but did not, or paused but spoke."""
    why = incident.why()
    wrong = []
    a, b = incident.start_ns, incident.end_ns
    if b - a < NS:
        return wrong
    for name in why.get("kept_publishing", []):
        times = recording.topic_times(name)
        if not any(a < t < b for t in times):
            wrong.append(f"{incident.kind}: {name} said to keep publishing, silent")
    for name in incident.evidence.get("silent_topics", []):
        if name not in why.get("paused", []):
            wrong.append(f"{incident.kind}: {name} silent by the incident, not said to pause")
    quarter = (b - a) // 4
    for name in why.get("paused", []):
        times = recording.topic_times(name)
        if sum(1 for t in times if a + quarter < t < b - quarter) > 2:
            wrong.append(f"{incident.kind}: {name} said to pause, spoke")
    return wrong


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--keep", type=Path)
    parser.add_argument("--cli", action="store_true")
    parser.add_argument("--only", help="run the recordings whose name holds this")
    parser.add_argument("--seed", type=int, default=0,
                        help="added to every simulated robot's seed: other jitter, phases, drops")
    args = parser.parse_args()
    if args.seed:
        original = SimRobot.__init__

        def shifted(self: SimRobot, *given: Any, seed: int = 0, **options: Any) -> None:
            original(self, *given, seed=seed + args.seed, **options)
        SimRobot.__init__ = shifted  # type: ignore[method-assign]
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.keep or Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        verdicts = []
        for make in cases(args.short):
            case = make()
            if args.only and args.only not in case.name:
                continue
            print(f"... {case.name}", file=sys.stderr, flush=True)
            verdicts.append(judge(case, folder, args.cli))
    print(f"{'recording':44} {'incidents':>9} {'right':>5} {'false':>5} {'faults':>6}"
          f" {'found':>5} {'exact':>5} {'why':>3} {'s':>6}")
    for v in verdicts:
        print(f"{v.name:44} {v.incidents:9} {v.right:5} {len(v.false_alarms):5} {v.faults:6}"
              f" {v.found:5} {v.exact:5} {v.why_right:3} {v.seconds:6.1f}")
    incidents = sum(v.incidents for v in verdicts)
    right = sum(v.right for v in verdicts)
    faults = sum(v.faults for v in verdicts)
    found = sum(v.found for v in verdicts)
    precision = right / incidents if incidents else 1.0
    recall = found / faults if faults else 1.0
    print(f"\nprecision {precision:.2f} ({right} of {incidents} incidents name a fault)"
          f"  recall {recall:.2f} ({found} of {faults} faults found,"
          f" {sum(v.exact for v in verdicts)} exactly, why names"
          f" {sum(v.why_right for v in verdicts)})")
    for v in verdicts:
        for line in v.false_alarms:
            print(f"  false alarm, {v.name}: {line}")
        for line in v.misses:
            print(f"  miss, {v.name}: {line}")
        for line in v.untrue_texts:
            print(f"  untrue, {v.name}: {line}")
    return 0 if math.isclose(precision, 1.0) and math.isclose(recall, 1.0) else 1


if __name__ == "__main__":
    sys.exit(main())
