#!/usr/bin/python3
"""Pi output to the sealed chat log, in rows per second, against Claude's in the same run.

A logged-in `tarn __daemon_serve` serves one Claude session (tests/standins/fake_claude.py) and one
Pi session (tests/standins/fake_pi.py in rpc mode). Each round sends "FLOOD n" to both, in
alternating order: the fake Claude prints n assistant lines, the fake pi n assistant message_end
events; each becomes one sealed chat-log append. A round's time runs from the send to the mesh
stand-in's receipt of the last append (its own clock), so polling costs nothing. The rounds are
codex_rows.py's, with pi in Codex's place (pi adds no closing text row).

Usage: /usr/bin/python3 bench/pi_rows.py [path/to/tarn] [ROWS] [ROUNDS]
       (default build/release/tarn, 2000 rows, 5 rounds)
Prints the median rows per second of each and the ratio pi/claude.
"""

from codex_rows import flood_against_claude

if __name__ == "__main__":
    flood_against_claude("pi", "TARNKIT_PI_COMMAND", "fake_pi.py", 0, "rpc mode")
