from dyad_tools.cli import main

raise SystemExit(main())
