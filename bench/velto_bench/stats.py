"""Statistics over interleaved runs: medians, quantiles, per-round ratios."""

import statistics


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def quantile(xs, q):
    if not xs:
        return float("nan")
    s = sorted(xs)
    i = (len(s) - 1) * q
    lo, hi = int(i), min(int(i) + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (i - lo)


def summary(res):
    """Medians in milliseconds of one contender's results from interleaved()."""
    t = res["times"]
    return {
        "median": median(t) * 1000,
        "p25": quantile(t, 0.25) * 1000,
        "p75": quantile(t, 0.75) * 1000,
        "user": median(res["user"]) * 1000,
        "sys": median(res["sys"]) * 1000,
        "n": len(t),
    }


def round_ratios(res, base):
    """Per-round ratio of medians, contender over base."""
    return [median(a) / median(b) for a, b in zip(res["rounds"], base["rounds"])]
