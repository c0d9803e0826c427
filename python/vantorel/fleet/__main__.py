import sys

from vantorel.fleet import main

sys.exit(main())
