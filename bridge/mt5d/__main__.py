import sys

from mt5d.bridge import main

sys.exit(main())
