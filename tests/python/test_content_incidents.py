"""Incidents from what the sensors and the navigation stack said: an obstacle inside the
robot's margin, a planner going round in circles, a localizer losing track, a costmap jumping,
a robot hunting for its heading. Scripted bags with real decoded content; each healthy version
gives no incident of the kind, each fault one incident within two of its topic's periods."""

from __future__ import annotations

import math

import numpy as np
import pytest
from scripted import Scenario, seconds
from simrobot import walls

import vantorel

RAYS = 360


def kinds(recording, kind):
    return [i for i in recording.incidents() if i.kind == kind]


def rays(default=3.0, **at_degrees):
    """A scan's ranges: `default` everywhere, the given ranges at bearings (deg, left positive)."""
    ranges = np.full(RAYS, default, dtype=np.float32)
    for name, value in at_degrees.items():
        deg = int(name.removeprefix("b").replace("m", "-"))
        ranges[(deg + 180) % RAYS] = value
    return ranges


def drive_scan(ranges, speed=lambda t: 0.0, end=8.0):
    """A LiDAR at 10 Hz with `ranges(t)` and odometry at 20 Hz driving forward at speed(t)."""
    return (Scenario()
            .laser("/scan", 10, 0, end, ranges=ranges)
            .odometry("/odom", 20, 0, end, velocity=lambda t: (speed(t), 0.0)))


def test_a_wall_approached_and_touched(tmp_path):
    # Driving at 0.2 m/s toward a wall ahead, resting 0.30 m from it (0.08 m beyond a 0.22 m
    # footprint) from 3.5 s to 5.5 s, then backing off.
    def wall(t):
        return 1.0 - 0.2 * min(t, 3.5) + 0.2 * max(0.0, t - 5.5)

    def speed(t):
        return 0.2 if t < 3.5 else (-0.2 if t >= 5.5 else 0.0)

    bag = drive_scan(lambda t: rays(b0=wall(t)), speed).write(tmp_path / "wall")
    (near,) = kinds(vantorel.open(bag), "near_collision")
    assert near.start == pytest.approx(seconds(3.45), abs=0.2)
    assert near.end == pytest.approx(seconds(5.55), abs=0.2)
    assert near.severity == "low"
    assert near.evidence["min_range_m"] == pytest.approx(0.30, abs=1e-6)
    assert near.evidence["clearance_m"] == pytest.approx(0.08, abs=1e-6)
    assert near.evidence["bearing_deg"] == pytest.approx(0.0, abs=1.0)
    assert near.evidence["moving_toward"] is True
    assert "0.08 m beyond the footprint" in near.summary and "ahead" in near.summary
    assert near.actions[0].startswith("replay: ros2 bag play ")


@pytest.mark.parametrize(("range_m", "radius", "severity"), [
    (0.18, None, "critical"),   # the scanner's range inside the default footprint
    (0.27, None, "medium"),     # 0.05 m of clearance
    (0.42, 0.35, "low"),        # a larger robot from the rules
])
def test_resting_beside_a_wall_for_two_seconds(tmp_path, range_m, radius, severity):
    bag = drive_scan(lambda t: rays(b90=range_m if 2 <= t < 4 else 3.0)).write(tmp_path / "side")
    rules = None
    if radius is not None:
        rules = tmp_path / "rules.yaml"
        rules.write_text(f"robots:\n  '*': {{footprint_radius_m: {radius}}}\n")
    recording = vantorel.open(bag, rules=rules) if rules else vantorel.open(bag)
    (near,) = kinds(recording, "near_collision")
    assert (near.start, near.end) == pytest.approx((seconds(2.0), seconds(3.9)), abs=0.2)
    assert near.severity == severity
    assert near.evidence["bearing_deg"] == pytest.approx(90.0, abs=1.0)
    assert near.evidence["moving_toward"] is False


def test_a_robots_own_margin_reaches_the_rule(tmp_path):
    # 0.30 m beside a wall for 2 s: 0.08 m beyond the default footprint, a near collision by
    # the default 0.10 m margin, none by a robot's 0.05 m one, and a wider one widens it.
    bag = drive_scan(lambda t: rays(b90=0.30 if 2 <= t < 4 else 3.0)).write(tmp_path / "side")
    assert kinds(vantorel.open(bag), "near_collision")
    margins = {"*": {"near_collision_clearance_m": 0.05}}
    assert not kinds(vantorel.open(bag, rules={"robots": margins}), "near_collision")
    wide = {"robots": {"*": {"near_collision_clearance_m": 0.5}}}
    (near,) = kinds(vantorel.open(drive_scan(lambda t: rays(b90=0.60 if 2 <= t < 4 else 3.0))
                                  .write(tmp_path / "wide"), rules=wide), "near_collision")
    assert near.evidence["threshold_m"] == 0.5 and "0.50 m margin" in near.explanation


@pytest.mark.parametrize("scan", [
    # Through a 0.9 m doorway at 0.3 m/s: the jambs 0.45 m either side for 1.5 s.
    lambda: drive_scan(lambda t: rays(b90=0.45, bm90=0.45) if 3 <= t < 4.5 else rays(),
                       lambda t: 0.3),
    # Along a corridor wall 0.40 m away for the whole run.
    lambda: drive_scan(lambda t: rays(b90=0.40), lambda t: 0.3),
    # Brushing past a post beside it for 0.5 s.
    lambda: drive_scan(lambda t: rays(b90=0.30) if 3 <= t < 3.5 else rays(), lambda t: 0.3),
    # Standing 0.5 m from a wall, and readings with no return (0, inf, NaN).
    lambda: drive_scan(lambda t: rays(b0=0.5, b10=0.0, b20=math.inf, b30=math.nan)),
])
def test_clear_passes_are_no_near_collision(tmp_path, scan):
    assert not kinds(vantorel.open(scan().write(tmp_path / "ok")), "near_collision")


@pytest.mark.parametrize(("ranges", "said"), [
    # A mast 0.19 m behind the scanner, inside the footprint, the whole drive.
    (lambda t: rays(b150=0.19), "0.19 m 150 deg left"),
    # A bumper 0.28 m ahead (beyond the footprint, within the margin) jittering by 1 cm.
    (lambda t: rays(b0=0.28 + 0.01 * math.sin(7 * t)), "0.27 m ahead"),
])
def test_the_robots_own_body_travelling_with_it_is_a_warning(tmp_path, ranges, said):
    # Driving 2.4 m at 0.3 m/s with a return that stays put in the scanner's frame.
    bag = (Scenario()
           .laser("/scan", 10, 0, 8, ranges=ranges)
           .odometry("/odom", 20, 0, 8, position=lambda t: (0.3 * t, 0.0),
                     velocity=lambda t: (0.3, 0.0))).write(tmp_path / "body")
    recording = vantorel.open(bag)
    assert not kinds(recording, "near_collision")
    (warning,) = [w for w in recording.warnings if "part of the robot" in w]
    assert warning.startswith("/scan: a return " + said)
    assert "ignore_topics" in warning
    ignored = vantorel.open(bag, rules={"incidents": {"near_collision": {
        "ignore_topics": ["/scan"]}}})
    assert not kinds(ignored, "near_collision") and ignored.incidents() == []
    assert not [w for w in ignored.warnings if "part of the robot" in w]


@pytest.mark.parametrize(("left", "right", "severity"), [
    (0.33, 0.31, None),        # a 0.64 m corridor for a 0.44 m robot, passed through its middle
    (0.43, 0.22, "critical"),  # the same corridor, the robot scraping its right wall
    (0.37, 0.26, "medium"),    # off its middle by 5.5 cm, 0.04 m from the right wall
    (0.245, 0.245, "high"),    # a middle 0.025 m from either wall
])
def test_a_narrow_corridor_is_judged_by_its_middle(tmp_path, left, right, severity):
    def ranges(t):
        return walls(left, right, rays=RAYS, far=3.0) if 2 <= t < 6 else rays()

    bag = drive_scan(ranges, lambda t: 0.5).write(tmp_path / "corridor")
    found = kinds(vantorel.open(bag), "near_collision")
    assert [i.severity for i in found] == ([severity] if severity else [])
    if severity:
        assert (found[0].start, found[0].end) == pytest.approx((seconds(2.0), seconds(5.9)),
                                                               abs=0.2)


@pytest.mark.parametrize(("charges", "speed"), [(True, 0.05), (False, 0.05), (True, 0.5)])
def test_a_dock_driven_onto_is_no_near_collision(tmp_path, charges, speed):
    # Creeping at 0.05 m/s onto a dock ahead, touching it from 4 s: the battery charging from
    # 5 s is docked; without it, the robot drove into something; at 0.5 m/s it hit its dock.
    bag = (drive_scan(lambda t: rays(b0=max(0.22, 0.22 + speed * (4 - t))),
                      lambda t: speed if t < 4 else 0.0, end=12)
           .battery("/battery_state", 1, 0, 12, percentage=lambda t: 0.4,
                    status=lambda t: 1 if charges and t >= 5 else 2)
           .write(tmp_path / "dock"))
    found = kinds(vantorel.open(bag), "near_collision")
    assert [i.severity for i in found] == ([] if charges and speed < 0.3 else ["critical"])


def wall_ahead(t):
    return 1.0 - 0.2 * min(t, 3.5)


@pytest.mark.parametrize(("ranges", "x", "range_m"), [
    # A wall ahead closing in the scanner's frame as the robot advances on it.
    (lambda t: rays(b0=wall_ahead(t)), lambda t: 1.0 - wall_ahead(t), 0.30),
    # A cabinet 0.28 m to the left for 1.2 m of the drive: in one place in the scanner's frame
    # while it lasts, as a bumper would be, but not through the whole run.
    (lambda t: rays(b90=0.28 if 2 <= t < 6 else 3.0), lambda t: 0.3 * t, 0.28),
])
def test_obstacles_met_while_the_robot_travels_are_still_near_collisions(tmp_path, ranges, x,
                                                                         range_m):
    bag = (Scenario()
           .laser("/scan", 10, 0, 8, ranges=ranges)
           .odometry("/odom", 20, 0, 8, position=lambda t: (x(t), 0.0),
                     velocity=lambda t: (0.2, 0.0))).write(tmp_path / "w")
    recording = vantorel.open(bag)
    (near,) = kinds(recording, "near_collision")
    assert near.evidence["min_range_m"] == pytest.approx(range_m, abs=1e-6)
    assert not [w for w in recording.warnings if "part of the robot" in w]


def navigation(*, stuck=(5.0, 25.0), end=30.0, yaw=lambda t: 0.0, idle=None, asked=0.0):
    """A global plan at 1 Hz and the controller's local plan at 20 Hz except while `idle`; the
    robot drives at 0.3 m/s except while `stuck`."""
    def x(t):
        if stuck is None or t < stuck[0]:
            return 0.3 * t
        return 0.3 * (stuck[0] + max(0.0, t - stuck[1]))

    scenario = Scenario().odometry("/odom", 20, 0, end, position=lambda t: (x(t), 0.0), yaw=yaw)
    gaps = [idle] if idle else []
    scenario.path("/plan", 1, 0, end, gaps=gaps).path("/local_plan", 20, 0, end, gaps=gaps)
    if asked:
        scenario.cmd_vel("/cmd_vel", 20, 0, end, twist=lambda t: (asked, 0.0, 0.0))
    return scenario


@pytest.mark.parametrize(("asked", "told"), [(0.0, "no way along the plans"),
                                              (0.26, "the drive did not carry them out")])
def test_plans_without_progress_are_one_deadlock(tmp_path, asked, told):
    recording = vantorel.open(navigation(asked=asked).write(tmp_path / "stuck"))
    (deadlock,) = kinds(recording, "navigation_deadlock")
    assert deadlock.topic == "/plan"
    assert deadlock.start == pytest.approx(seconds(5.0), abs=2.0)
    assert deadlock.end == pytest.approx(seconds(25.0), abs=2.0)
    assert deadlock.evidence["progress_m"] < 0.2
    assert told in deadlock.explanation
    assert "/local_plan" not in deadlock.summary


@pytest.mark.parametrize("scenario", [
    # Turning in place for 12 s toward the next waypoint (90 degrees), then driving on.
    lambda: navigation(stuck=(5.0, 17.0),
                       yaw=lambda t: min(max(t - 5.0, 0.0), 12.0) / 12.0 * math.pi / 2),
    # Idle between two goals: no plans while standing, 8 s standing with plans on either side.
    lambda: navigation(stuck=(5.0, 45.0), end=50.0, idle=(11.0, 40.0)),
    # Driving all the way.
    lambda: navigation(stuck=None),
])
def test_progress_and_idle_time_are_no_deadlock(tmp_path, scenario):
    assert not kinds(vantorel.open(scenario().write(tmp_path / "ok")), "navigation_deadlock")


@pytest.mark.parametrize("rate", [1, 10])
def test_a_localizer_losing_track_for_twelve_seconds_is_one_loss(tmp_path, rate):
    bag = (Scenario()
           .amcl_pose("/amcl_pose", rate, 0, 30, variance=lambda t: 2.0 if 10 <= t < 22 else 0.01)
           .odometry("/odom", 20, 0, 30)
           .write(tmp_path / "lost"))
    (loss,) = kinds(vantorel.open(bag), "localization_loss")
    assert loss.start == pytest.approx(seconds(10.0), abs=1.0 / rate)
    assert loss.end == pytest.approx(seconds(22.0), abs=1.0 / rate)
    assert loss.evidence["recovered"] is True


def test_dead_reckoning_growing_in_the_odom_frame_is_no_loss(tmp_path):
    bag = (Scenario()
           .amcl_pose("/odometry/pose", 10, 0, 30, variance=lambda t: 0.5 * t, frame="odom")
           .odometry("/odom", 20, 0, 30)
           .write(tmp_path / "drift"))
    assert not kinds(vantorel.open(bag), "localization_loss")


RES = 0.05


def world_cells(origin, width, height, *, wall=False, phantom=None):
    """A grid of the world at `origin`: two pillars beside the path at x 3 m and 8 m (0.5 m by
    0.9 m) and, with `wall`, a wall along the path at y 1.0..1.2 m; `phantom`, (col, row) of
    its corner in the grid, adds 20 x 20 cells that are not in the world."""
    x = origin[0] + (np.arange(width) + 0.5) * RES
    y = origin[1] + (np.arange(height) + 0.5) * RES
    gx, gy = np.meshgrid(x, y)
    beside = (gy > -1.4) & (gy < -0.5)
    taken = beside & (((gx > 3.0) & (gx < 3.5)) | ((gx > 8.0) & (gx < 8.5)))
    if wall:
        taken |= (gy > 1.0) & (gy < 1.2)
    cells = np.where(taken, 100, 0).astype(np.int8)
    if phantom is not None:
        col, row = phantom
        cells[row:row + 20, col:col + 20] = 100
    return cells


def rolling(*, wall=False, burst=None):
    """A 3 x 3 m local costmap at 5 Hz centred on a robot driving along x at 0.5 m/s, its
    origin snapped to the cells; `burst`, (start, end) seconds of phantom obstacles."""
    def window(t):
        origin = (round((0.5 * t - 1.5) / RES) * RES, -1.5)
        phantom = (35, 20) if burst and burst[0] <= t < burst[1] else None
        return world_cells(origin, 60, 60, wall=wall, phantom=phantom), origin
    return (Scenario()
            .grid("/local_costmap/costmap", 5, 0, 24, world=window, resolution=RES)
            .odometry("/odom", 20, 0, 24, position=lambda t: (0.5 * t, 0.0),
                      velocity=lambda t: (0.5, 0.0)))


def slam(t):
    """A map growing 1 m on either side each second, around what was mapped before."""
    grown = int(t)
    origin = (-1.0 - grown, -1.5)
    return world_cells(origin, 40 + 40 * grown, 60, wall=True), origin


@pytest.mark.parametrize("scenario", [
    lambda: rolling(),  # pillars entering and leaving the window, down to no occupied cell
    lambda: rolling(wall=True),
    lambda: Scenario().grid("/map", 1, 0, 10, world=slam, resolution=RES)
                      .odometry("/odom", 20, 0, 10),
], ids=["rolling window", "rolling window along a wall", "growing map"])
def test_moving_and_growing_grids_are_no_costmap_anomaly(tmp_path, scenario):
    assert not kinds(vantorel.open(scenario().write(tmp_path / "ok")), "costmap_anomaly")


def test_a_burst_of_phantom_obstacles_is_one_costmap_anomaly(tmp_path):
    bag = rolling(wall=True, burst=(6.0, 9.0)).write(tmp_path / "burst")
    (jump,) = kinds(vantorel.open(bag), "costmap_anomaly")
    assert jump.start == pytest.approx(seconds(6.0), abs=0.2)
    assert jump.end == pytest.approx(seconds(9.0), abs=0.2)
    assert jump.count == 15  # the updates with the phantom
    assert jump.evidence["current_occupied"] - jump.evidence["previous_occupied"] == 400
    assert "back to its state before the jump 3.0 s later" in jump.explanation


@pytest.mark.parametrize("loaded", [True, False])
def test_a_new_map_loaded_is_no_costmap_anomaly(tmp_path, loaded):
    # The global costmap (1 Hz) takes another floor's map at 10 s, after the map server sent it
    # at 9.5 s (an elevator ride); without a map loaded then, the same change is an anomaly.
    def floor(t):
        return 100 if t < 9.5 else 400

    bag = (Scenario()
           .grid("/global_costmap/costmap", 1, 0, 20, occupied=floor)
           .grid("/map", 1 / 9.5 if loaded else 0.1, 0, 19 if loaded else 5, occupied=floor)
           .write(tmp_path / "floors"))
    found = kinds(vantorel.open(bag), "costmap_anomaly")
    assert [i.topic for i in found] == ([] if loaded else ["/global_costmap/costmap"])


def turning(wz, end=20.0):
    """Odometry at 20 Hz turning at wz(t) rad/s, driving 0.3 m/s for the first 10 s and then
    standing at the goal."""
    return (Scenario()
            .odometry("/odom", 20, 0, end, position=lambda t: (0.3 * min(t, 10.0), 0.0),
                      velocity=lambda t: (0.3 if t < 10 else 0.0, wz(t)))
            .imu("/imu", 100, 0, end, yaw_rate=wz))


def test_yaw_hunting_at_the_goal_is_one_oscillation(tmp_path):
    # At the goal from 10 s to 15 s the yaw rate swings at 2 Hz, 0.4 rad/s either way.
    def wz(t):
        return 0.4 * math.sin(2 * math.pi * 2 * (t - 10)) if 10 <= t < 15 else 0.0

    (hunt,) = kinds(vantorel.open(turning(wz).write(tmp_path / "hunt")), "oscillation")
    assert hunt.start == pytest.approx(seconds(10.0), abs=0.5)
    assert hunt.end == pytest.approx(seconds(15.0), abs=0.5)
    assert hunt.evidence["yaw_flips"] == hunt.count >= 15
    assert hunt.evidence["max_yaw_rate_rad_s"] == pytest.approx(0.4, abs=0.03)  # sampled at 20 Hz
    assert hunt.evidence["net_displacement_m"] == pytest.approx(0.0, abs=1e-9)


def hunting(t):
    """At the goal from 10 s to 15 s the yaw rate swings at 2 Hz, 0.4 rad/s either way."""
    return 0.4 * math.sin(2 * math.pi * 2 * (t - 10)) if 10 <= t < 15 else 0.0


def test_an_imu_tells_the_hunting_of_a_robot_whose_odometry_has_no_twist(tmp_path):
    # Odometry that carries no twist (a pose-only driver), and a gyro shaking at 100 Hz.
    shake = np.random.default_rng(3).uniform(-0.3, 0.3, 100 * 20 + 1)

    def gyro(t):
        return hunting(t) + float(shake[round(t * 100)])

    def bag(yaw_rate, name):
        return (Scenario()
                .odometry("/odom", 20, 0, 20, position=lambda t: (0.3 * min(t, 10.0), 0.0))
                .imu("/imu", 100, 0, 20, yaw_rate=yaw_rate).write(tmp_path / name))

    (hunt,) = kinds(vantorel.open(bag(gyro, "hunt")), "oscillation")
    assert hunt.topic == "/imu" and hunt.evidence["yaw_source"] == "/imu"
    assert hunt.start == pytest.approx(seconds(10.0), abs=0.5)
    assert hunt.end == pytest.approx(seconds(15.0), abs=0.5)
    assert hunt.evidence["net_displacement_m"] == pytest.approx(0.0, abs=1e-9)
    assert hunt.actions[0].startswith("replay: ") and "--topics /imu" in hunt.actions[0]
    # The shaking alone, while driving and standing, is no oscillation.
    shaking = bag(lambda t: float(shake[round(t * 100)]), "shaking")
    assert not kinds(vantorel.open(shaking), "oscillation")


@pytest.mark.parametrize("twist", [True, False], ids=["odometry twist", "imu only"])
def test_a_route_of_turns_is_no_oscillation(tmp_path, twist):
    # Two turns in place toward waypoints and a gentle curve, with a gyro noisy and shaking at
    # 23 Hz; the odometry's twist telling the same turns, or none.
    rng = np.random.default_rng(7)
    shake = rng.normal(0, 0.02, 6001) + 0.15 * np.sin(2 * np.pi * 0.23 * np.arange(6001))

    def wz(t):
        if 10 <= t < 13 or 30 <= t < 33:
            return (1 if t < 20 else -1) * 0.52 * math.sin(math.pi * (t % 10) / 3)
        return 0.2 * math.sin(2 * math.pi * (t - 40) / 10) if 40 <= t < 50 else 0.0

    def velocity(t):
        if not twist:
            return (0.0, 0.0)
        return (0.0 if 10 <= t < 13 or 30 <= t < 33 else 0.4, wz(t))

    bag = (Scenario()
           .odometry("/odom", 50, 0, 60, position=lambda t: (0.4 * t, 0.0), velocity=velocity)
           .imu("/imu", 100, 0, 60, yaw_rate=lambda t: wz(t) + float(shake[round(t * 100)])))
    assert not kinds(vantorel.open(bag.write(tmp_path / "route")), "oscillation")


def test_odometry_and_imu_telling_one_hunt_are_one_oscillation(tmp_path):
    (hunt,) = kinds(vantorel.open(turning(hunting).write(tmp_path / "both")), "oscillation")
    assert hunt.topic == "/odom"  # the odometry's twist speaks for the heading


def swinging(vy, end=12.0):
    """A holonomic base driving 0.3 m/s along x with a lateral speed vy(t)."""
    def position(t):
        return (0.3 * t, 0.0)  # the swing's few centimetres do not matter to the rule

    return Scenario().odometry("/odom", 20, 0, end, position=position,
                               twist=lambda t: (0.3, vy(t), 0.0))


def test_a_lateral_swing_is_one_oscillation(tmp_path):
    # From 4 s to 8 s the base swings sideways at 1 Hz, 0.15 m/s either way.
    def vy(t):
        return 0.15 * math.sin(2 * math.pi * (t - 4)) if 4 <= t < 8 else 0.0

    (swing,) = kinds(vantorel.open(swinging(vy).write(tmp_path / "swing")), "oscillation")
    assert swing.start == pytest.approx(seconds(4.0), abs=0.5)
    assert swing.end == pytest.approx(seconds(8.0), abs=0.5)
    assert swing.evidence["lateral_flips"] == swing.count >= 6
    assert swing.evidence["max_lateral_m_s"] == pytest.approx(0.15, abs=0.01)
    assert "lateral speed flipped sign" in swing.summary


@pytest.mark.parametrize("vy", [
    lambda t: 0.2,  # crabbing steadily
    lambda t: 0.03 * math.sin(2 * math.pi * 2 * t),  # small corrections under the floor
], ids=["crabbing", "corrections"])
def test_steady_or_small_lateral_motion_is_no_oscillation(tmp_path, vy):
    assert not kinds(vantorel.open(swinging(vy).write(tmp_path / "ok")), "oscillation")


@pytest.mark.parametrize("wz", [
    lambda t: 0.5,  # turning steadily
    lambda t: 0.05 * math.sin(2 * math.pi * 5 * t),  # a standing robot's gyro noise
    lambda t: 0.4 * math.sin(2 * math.pi * 0.1 * t),  # a slalom: a turn every 5 s
], ids=["steady turn", "standing noise", "slalom"])
def test_turning_and_standing_are_no_oscillation(tmp_path, wz):
    assert not kinds(vantorel.open(turning(wz).write(tmp_path / "ok")), "oscillation")
