"""The plots' one way to matplotlib: drawn off-screen, and said plainly where it is missing."""

NOT_INSTALLED = "(no plot: matplotlib is not installed; Debian's python3-matplotlib has it)"


def pyplot():
    """matplotlib.pyplot with a backend that needs no display, or None without matplotlib."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    return plt
