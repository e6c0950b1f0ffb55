"""The resolution command: requirement input, the resolution, its verdict, and the files written from it.

``cli`` reads the arguments and maps failures onto exit statuses; ``inputs`` turns requirement
strings, requirement files and ``pyproject.toml`` into direct requests with chosen versions;
``session`` runs the resolution; ``verdict`` checks every requirement of every chosen release
against what was chosen; ``rendering`` writes the text report, the tree and the graph;
``outputs`` writes requirements.txt, pylock.toml, JSON and Graphviz files.

Only ``cli`` is imported to read the arguments: everything else, and what it needs (asyncio,
`packaging`, the resolver), comes once the arguments are known, so that ``--help`` stays fast.
"""
