"""python -m kelmor [--keyword TEXT]... [--library PATH] [--seconds N]: prints a WAKE line per
keyword heard."""

import argparse
import logging
import sys
import time

import kelmor

EPILOG = (
    "exit status: 0 after listening until stopped (--seconds, Ctrl-C); 1 when listening could "
    "not start (the library cannot be loaded, has no usable keyword model, a --keyword is "
    "refused, or no capture device can be opened), after a line 'kelmor: cannot listen: <why>'; "
    "2 for a bad argument"
)


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m kelmor", description=__doc__, epilog=EPILOG)
    parser.add_argument("--library", help="libkelmor_c.so / kelmor_c.dll, or its folder")
    parser.add_argument("--keyword", action="append", metavar="TEXT",
                        help="a keyword to listen for instead of the library's own, as a phrase "
                        "(optionally @NAME, :BOOST, #THRESHOLD); repeat for more")
    parser.add_argument("--noise-suppression", choices=kelmor.NOISE_SUPPRESSION,
                        help="with --keyword: the library's noise front end")
    parser.add_argument("--seconds", type=float, help="stop after this long")
    args = parser.parse_args()
    if args.keyword and args.library:
        parser.error("--keyword and --library do not go together")
    if args.noise_suppression and not args.keyword:
        parser.error("--noise-suppression goes with --keyword")
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")

    count = 0

    def on_wake(detection: kelmor.Detection) -> None:
        nonlocal count
        count += 1
        print(f"WAKE {count} {detection.keyword}", flush=True)

    try:
        with kelmor.Listener(on_wake=on_wake, library=args.library, keywords=args.keyword,
                             noise_suppression=args.noise_suppression):
            # One long sleep, not a polling loop: Ctrl-C interrupts it, and nothing else needs
            # this thread while the library's own thread listens.
            deadline = None if args.seconds is None else time.monotonic() + args.seconds
            while deadline is None or time.monotonic() < deadline:
                time.sleep(3600.0 if deadline is None else max(0.0, deadline - time.monotonic()))
    except kelmor.KelmorError as error:
        print(f"kelmor: cannot listen: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
