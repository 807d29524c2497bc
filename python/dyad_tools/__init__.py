"""Tools around the dyad module: the `dyad` command, reading point files,
checking a decomposition and drawing one."""
