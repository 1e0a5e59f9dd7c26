"""Progress bars on stderr (tqdm), shown only on a terminal and when not asked to be quiet."""

import sys

_STAGES = {  # stage: (label, unit)
    "read": ("reading", "file"),
    "store": ("storing", "file"),
    "code": ("coding", "stack"),
    "write": ("writing", "file"),
    "groups": ("packing", "archive"),
}


class Progress:
    """Callable as progress(stage, done, total); one bar per stage, replaced when the stage changes."""

    def __init__(self, quiet):
        self._tqdm = None if quiet or not sys.stderr.isatty() else _tqdm_class()
        self._stage, self._bar = None, None

    def __call__(self, stage, done, total):
        if self._tqdm is None:
            return
        if stage != self._stage:
            self.close()
            self._stage = stage
            label, unit = _STAGES[stage]
            self._bar = self._tqdm(total=total, desc=label, unit=unit, file=sys.stderr, leave=False)
        self._bar.update(done - self._bar.n)

    def close(self):
        if self._bar is not None:
            self._bar.close()
        self._stage, self._bar = None, None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _tqdm_class():
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm
