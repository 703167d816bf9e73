"""What the Python test scripts share: a check that prints an "ok" line for
each thing that held and raises Failure for the first that did not (the
script then prints "FAIL ..." and exits 1)."""


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("ok", what, flush=True)
