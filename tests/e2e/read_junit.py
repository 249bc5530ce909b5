"""Reads a JUnit file the way report readers and dashboards do, and prints
what it makes of it as one JSON object.

Totals are taken from the root element when it has them, else added up over
its test suites, and passed is what the totals leave once failures, errors
and skipped cases are taken away (as readers count it). The test cases are
also read one by one: a case with a failure or an error failed, one with a
skipped element was skipped, any other passed. Each failure's, error's and
skipped element's message attribute is checked to be one line that the
element's text holds.
"""

import json
import sys
import xml.etree.ElementTree as ElementTree


def total(element, name):
    return int(element.get(name, "0"))


def main(path):
    root = ElementTree.parse(path).getroot()
    suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
    names = ("tests", "failures", "errors", "skipped")
    if root.tag == "testsuites" and root.get("tests") is not None:
        totals = {name: total(root, name) for name in names}
    else:
        totals = {name: sum(total(suite, name) for suite in suites) for name in names}

    cases = {"passed": [], "failed": [], "skipped": []}
    bad_messages = []
    for suite in suites:
        for case in suite.findall("testcase"):
            kinds = [child.tag for child in case]
            if "failure" in kinds or "error" in kinds:
                cases["failed"].append(case.get("name"))
            elif "skipped" in kinds:
                cases["skipped"].append(case.get("name"))
            else:
                cases["passed"].append(case.get("name"))
            for child in case:
                if child.tag not in ("failure", "error", "skipped"):
                    continue
                message = child.get("message", "")
                text = child.text or ""
                if "\n" in message or "\r" in message or (text and message not in text):
                    bad_messages.append(case.get("name") + ": " + repr(message))

    print(json.dumps({
        "totals": totals,
        "passed_by_totals": totals["tests"] - totals["failures"] - totals["errors"] - totals["skipped"],
        "cases": cases,
        "bad_messages": bad_messages,
    }))


if __name__ == "__main__":
    main(sys.argv[1])
