"""Progress bars on stderr (tqdm), shown only on a terminal and when not asked to be quiet."""

import sys

from qelvo._files import missing_module

_STAGES = {  # stage: (label, unit)
    "read": ("reading", "file"),
    "store": ("storing", "file"),
    "code": ("coding", "stack"),
    "restore": ("restoring", "file"),
    "check": ("checking", "file"),
    "tiles": ("decoding", "tile"),
    "groups": ("packing", "archive"),
}


class Progress:
    """Callable as progress(stage, done, total); one bar per stage, replaced when the stage changes.
    Tiles ("tiles", told from the threads that decode them) advance a bar of their own, or, while
    another stage's bar shows (files restored), that bar's note: so one large stack visibly moves
    tile by tile before its files are written."""

    def __init__(self, quiet):
        self._tqdm = None if quiet or not sys.stderr.isatty() else _tqdm_class()
        self._stage, self._bar = None, None

    def __call__(self, stage, done, total):
        if self._tqdm is None:
            return
        if stage == "tiles" and self._bar is not None and self._stage != "tiles":
            self._bar.set_postfix_str(f"tile {done}/{total}" if done < total else "")
            return
        if stage != self._stage:
            self.close()
            self._stage = stage
            label, unit = _STAGES[stage]
            self._bar = self._tqdm(total=total, desc=label, unit=unit, file=sys.stderr, leave=False)
        if total != self._bar.total:  # a new stack's tiles
            self._bar.reset(total=total)
        self._bar.update(max(done - self._bar.n, 0))  # tiles may be told out of order

    def close(self):
        if self._bar is not None:
            self._bar.close()
        self._stage, self._bar = None, None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _tqdm_class():
    """tqdm's bar, or None (said once on stderr: the command works on without bars)."""
    global _missing_said
    try:
        from tqdm import tqdm
    except ImportError:
        if not _missing_said:
            print(f"qelvo: note: {missing_module('tqdm', 'a progress bar')}", file=sys.stderr)
            _missing_said = True
        return None
    return tqdm


_missing_said = False
