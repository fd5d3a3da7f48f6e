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

Any count may be written [K, N]: K uses pass first, then N are faulted. The log stand-in keeps its
per-log faults the same way (routes_logs.py).
"""


def take(standin, switch, key):
    """True (and one count used) when the switch holds a positive count for the document. A count
    written [K, N] lets K uses through first, then faults N (a cut after the K-th write)."""
    counts = standin.switch(switch) or {}
    name = f"{key[0]}/{key[1]}"
    rule = counts.get(name, 0)
    if isinstance(rule, list) and len(rule) == 2:
        if rule[0] > 0:
            rule[0] -= 1
            return False
        counts[name] = rule[1]
    if counts.get(name, 0) <= 0:
        return False
    counts[name] -= 1
    return True
