#!/usr/bin/env python3
"""Prints the summary that ends scripts/test.sh: the tests that were skipped, grouped by the
reason each gave, the tests that failed, the figures of the tests and of the fuzzing, and a
closing line "N passed, N failed, N skipped" over the tests and the fuzz targets together.

    test_summary.py JUNIT CTEST_STATUS FUZZ_RESULTS FUZZ_STATUS SECONDS LOG

JUNIT is ctest's JUnit report of the run (--output-junit), FUZZ_RESULTS the file in which
scripts/fuzz.sh names each target "clean" or "failed", the statuses those of ctest and fuzz.sh,
SECONDS the fuzzing time per target and LOG the file that holds every test's output. A report
or a results file that is missing or unreadable is said so, and counts as one failure: the
closing line never shows a run that failed as passed.
"""
import sys
import xml.etree.ElementTree as ElementTree


def skip_reason(output, ctest_message):
    """The reason a skipped test gave: what googletest printed after "Skipped", else the last
    line the test printed, else ctest's own word for it."""
    lines = output.splitlines()
    for at, line in enumerate(lines):
        if line.endswith(": Skipped"):
            reason = []
            for following in lines[at + 1:]:
                if following.startswith("[  SKIPPED ]"):
                    break
                if following.strip():
                    reason.append(following.strip())
            return " ".join(reason) if reason else "no reason given (a skip without a message)"
    printed = [line.strip() for line in lines if line.strip()]
    if printed:
        return printed[-1]
    if ctest_message == "disabled":
        return "disabled in its CMakeLists.txt"
    return ctest_message or "no reason given"


def skip_message(case):
    """ctest's word for a test that did not run: SKIP_REGULAR_EXPRESSION_MATCHED or
    SKIP_RETURN_CODE=N for one that skipped itself, else why it could not start."""
    marker = case.find("skipped")
    return marker.get("message", "") if marker is not None else ""


def read_tests(path):
    """(passed, [(name, reason)] skipped, [(name, what)] failed), or None when unreadable."""
    try:
        suite = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    passed, skipped, failed = 0, [], []
    for case in suite.iter("testcase"):
        name = case.get("name", "?")
        status = case.get("status", "")
        output = case.findtext("system-out") or ""
        if status == "run":
            passed += 1
        elif status == "disabled" or (status == "notrun" and skip_message(case).startswith("SKIP_")):
            skipped.append((name, skip_reason(output, status if status == "disabled" else skip_message(case))))
        elif status == "notrun":
            # ctest counts a test that could not start (no executable, a missing file or
            # fixture) as failed.
            failed.append((name, "did not run: " + (skip_message(case) or "no reason given")))
        else:
            marker = case.find("failure")
            message = marker.get("message", "") if marker is not None else ""
            failed.append((name, message or "failed"))
    return passed, skipped, failed


def read_fuzz(path):
    """([clean targets], [failed targets]), or None when fuzz.sh left no results."""
    try:
        with open(path, encoding="utf-8") as results:
            lines = [line.split() for line in results if line.strip()]
    except OSError:
        return None
    clean = [words[0] for words in lines if len(words) == 2 and words[1] == "clean"]
    failed = [words[0] for words in lines if not (len(words) == 2 and words[1] == "clean")]
    return clean, failed


def wrapped(names, indent, width=100):
    """The names separated by commas, in lines of about width characters; a name is never cut."""
    lines, line = [], ""
    for name in names:
        piece = name if not line else ", " + name
        if line and len(indent) + len(line) + len(piece) > width:
            lines.append(indent + line + ",")
            line = name
        else:
            line += piece
    lines.append(indent + line)
    return "\n".join(lines)


def main(argv):
    if len(argv) != 7:
        print("usage: test_summary.py JUNIT CTEST_STATUS FUZZ_RESULTS FUZZ_STATUS SECONDS LOG", file=sys.stderr)
        return 2
    junit, ctest_status, fuzz_results, fuzz_status, seconds, log = argv[1:]
    ctest_status, fuzz_status = int(ctest_status), int(fuzz_status)

    print()
    print("==== Summary of scripts/test.sh")
    tests = read_tests(junit)
    problems = 0  # failures that no test or fuzz target stands for
    if tests is None:
        passed, skipped, failed = 0, [], []
        print(f"Tests: no report from ctest ({junit} is missing or unreadable; ctest's status was {ctest_status})")
        problems += 1
    else:
        passed, skipped, failed = tests
        if skipped:
            print(f"Skipped tests ({len(skipped)}), by the reason each gave:")
            reasons = {}
            for name, reason in skipped:
                reasons.setdefault(reason, []).append(name)
            for reason, names in reasons.items():
                print(f"  {reason} ({len(names)}):")
                print(wrapped(names, "    "))
        if failed:
            print(f"Failed tests ({len(failed)}), their output is above:")
            for name, what in failed:
                print(f"  {name} ({what})")
        if ctest_status != 0 and not failed:
            print(f"ctest ended with status {ctest_status} without a failed test (see its output above)")
            problems += 1
        print(f"Tests: {passed} passed, {len(failed)} failed, {len(skipped)} skipped (every test's output: {log})")

    fuzz = read_fuzz(fuzz_results)
    if fuzz is None:
        clean, fuzz_failed = [], []
        print(f"Fuzzing: did not run its targets (fuzz.sh ended with status {fuzz_status}; see above)")
        problems += 1
    else:
        clean, fuzz_failed = fuzz
        if fuzz_failed:
            print(f"Fuzzing: problems in {len(fuzz_failed)} of {len(clean) + len(fuzz_failed)} targets "
                  f"({', '.join(fuzz_failed)}; details above)")
        elif fuzz_status != 0:
            print(f"Fuzzing: every target ran clean, but fuzz.sh ended with status {fuzz_status} (see above)")
            problems += 1
        else:
            print(f"Fuzzing: clean: {len(clean)} targets ran {seconds} s each with no crash, leak or sanitizer report")

    total_failed = len(failed) + len(fuzz_failed) + problems
    counted = "the tests and the fuzz targets together"
    if problems:
        counted += f", with {problems} more failure{'s' if problems > 1 else ''} for what did not run or report"
    print(f"Total, {counted}:")
    line = f"{passed + len(clean)} passed, {total_failed} failed"
    if skipped:
        line += f", {len(skipped)} skipped"
    print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
