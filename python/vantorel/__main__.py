"""`python -m vantorel` runs the command-line tool."""

import sys

from vantorel.cli import main

sys.exit(main())
