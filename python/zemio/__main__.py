"""python3 -m zemio: quick-look pictures from the command line.

    python3 -m zemio quicklook VOL QUERY OUT.png [line=NAME]
    python3 -m zemio foldmap FOLD_MAP OUT.png
"""
import sys

USAGE = """usage: python3 -m zemio quicklook VOL QUERY OUT.png [line=NAME]
       python3 -m zemio foldmap FOLD_MAP OUT.png"""


def main(argv):
    from . import quicklook
    from ._zemio import Error

    if len(argv) in (4, 5) and argv[0] == "quicklook":
        line = None
        if len(argv) == 5:
            if not argv[4].startswith("line="):
                print(USAGE, file=sys.stderr)
                return 2
            line = argv[4][len("line="):]
        draw = lambda: quicklook.quicklook(argv[1], argv[2], argv[3], line)
    elif len(argv) == 3 and argv[0] == "foldmap":
        draw = lambda: quicklook.foldmap(argv[1], argv[2])
    else:
        print(USAGE, file=sys.stderr)
        return 2
    try:
        draw()
    except (Error, OSError) as e:
        print("zemio Error: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
