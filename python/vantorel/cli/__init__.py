"""The `vantorel` command: look into a ROS 2 or ROS 1 bag from the shell.

Every subcommand opens the bag with `vantorel.open` (any storage, compression or split,
as a file or a bag folder) and prints what the recording and its incidents say;
`--specified` prints what the module's specified methods answer for the one SQLite file
`Mission.from_ros_bag` reads. Errors end the command with one line on stderr and exit
status 1 (2 for a misused command line or a rules file that cannot be used, and for any
unreadable input of a gate, `check` or `failures --fail-on`, whose 1 means a verdict failed;
130 when interrupted).
"""

from vantorel.cli.app import build_parser, main
from vantorel.cli.common import UsageError, parse_time, progress
from vantorel.cli.inspect import print_why

__all__ = ["UsageError", "build_parser", "main", "parse_time", "print_why", "progress"]
