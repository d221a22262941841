# SPDX-License-Identifier: MIT
"""What the toolkit Managers answer, the same documents as the demo Manager's: the echo of a
request's data, the status for the entry point "status", and for a request without request data
a fault, which each toolkit sends in its own way (a SOAP Fault where it has one)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proxy"))
from python_manager import answer  # noqa: E402

FAULT_TEXT = "Cannot read request: no requestdata element."


def respond(document, server):
    """(reply document, None) for a request document, or (None, the fault's text)."""
    text = answer(document, server)
    if "<quorixfault>" in text:
        return None, FAULT_TEXT
    return text, None
