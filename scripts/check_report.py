"""The ending the repository checks share: each failure on its own line, then a summary; the exit
status says whether anything failed."""


def finish(failures, summary):
    for failure in failures:
        print(failure)
    print(summary)
    return 1 if failures else 0
