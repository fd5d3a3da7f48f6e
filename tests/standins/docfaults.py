"""Per-document faults of the document stand-in, each a switch mapping "<workspace>/<document>"
to a count that every use lowers by one:

  docs_refuse        {"ws1/session-x": N}: the next N connections to that document are refused
                     with HTTP 503 before the upgrade
  docs_fail_patches  {"ws1/session-x": N}: the next N patches of that document are answered
                     {"type": "error", "message": <switch docs_patch_failure_message, default
                     "injected patch failure">} and not applied
  docs_hold_patches  {"ws1/session-x": N}: the next N patches of that document are neither applied
                     nor answered
  docs_fail_gets     {"ws1/session-x": N}: the next N gets of that document are answered
                     {"type": "error", "message": "injected get failure"}
  docs_conflict_patches {"ws1/lab-index": N}: the next N patches of that document, with or without
                     a version, are answered with a conflict frame (the current version and
                     document) and not applied

The log stand-in keeps its per-log faults the same way (routes_logs.py).
"""


def take(standin, switch, key):
    """True (and one count used) when the switch holds a positive count for the document."""
    counts = standin.switch(switch) or {}
    name = f"{key[0]}/{key[1]}"
    if counts.get(name, 0) <= 0:
        return False
    counts[name] -= 1
    return True
