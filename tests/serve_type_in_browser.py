#!/usr/bin/env python3
"""Types queries into the search page in headless Chromium, driven over the
DevTools pipe (no network port, no extra module), and prints, for each, the
HTML of the results that the page's script put in place, then a line "----".
An empty query empties the box, and the page's address is printed too.

    serve_type_in_browser.py CHROMIUM PAGE_URL QUERY...
Exit status 0 when every query's results appeared, 1 when one did not."""
import json
import os
import subprocess
import sys
import tempfile
import time


class DevTools:
    def __init__(self, chromium, profile):
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()

        def wire():
            # The browser reads commands on fd 3 and writes answers on fd 4;
            # both are kept open (pass_fds) when the others are closed,
            # which happens after this runs.
            os.dup2(to_browser_read, 3)
            os.dup2(from_browser_write, 4)

        self.process = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--no-default-browser-check", "--remote-debugging-pipe",
             "--user-data-dir=" + profile, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=wire, pass_fds=(3, 4, to_browser_read, from_browser_write))
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.next_id = 0
        self.pending = b""

    def call(self, method, params=None, session=None, timeout=20):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while b"\0" in self.pending:
                raw, self.pending = self.pending.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise RuntimeError(f"{method}: {answer['error']}")
                    return answer.get("result", {})
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self.pending += chunk
        raise RuntimeError(f"{method}: no answer")

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except (RuntimeError, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def evaluate(tools, session, expression):
    result = tools.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)
    return result.get("result", {}).get("value")


def wait_for(tools, session, expression, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if evaluate(tools, session, expression):
            return True
        time.sleep(0.05)
    return False


def main():
    chromium, page_url, queries = sys.argv[1], sys.argv[2], sys.argv[3:]
    with tempfile.TemporaryDirectory(prefix="lorvi_serve_browser_") as profile:
        tools = DevTools(chromium, profile)
        try:
            target = tools.call("Target.createTarget", {"url": page_url})["targetId"]
            session = tools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            if not wait_for(tools, session, "document.readyState === 'complete' && !!document.getElementById('q')"):
                print("the page did not load", file=sys.stderr)
                return 1
            for query in queries:
                # Type, and wait for the script to put its results in place.
                evaluate(tools, session,
                         "(function (q) { var input = document.getElementById('q'); input.value = q;"
                         " input.dispatchEvent(new Event('input', {bubbles: true})); })(" + json.dumps(query) + ")")
                if query:
                    main_ready = ("(function () { var m = document.getElementById('results');"
                                  " return !!m.firstChild && m.firstChild.nodeName !== '#text'"
                                  " && m.firstChild.className !== 'intro' && location.search.indexOf('q=') >= 0"
                                  " && decodeURIComponent(location.search).indexOf(" + json.dumps(query) +
                                  ") >= 0; })()")
                else:
                    # An emptied box: the introduction, and no query in the address.
                    main_ready = ("(function () { var m = document.getElementById('results');"
                                  " return !!m.firstChild && m.firstChild.className === 'intro'"
                                  " && location.search.indexOf('q=') < 0; })()")
                if not wait_for(tools, session, main_ready):
                    print(f"no results appeared for {query!r}", file=sys.stderr)
                    return 1
                print(evaluate(tools, session, "document.getElementById('results').innerHTML"))
                if not query:
                    print("location=" + evaluate(tools, session, "location.search"))
                print("----")
            return 0
        finally:
            tools.close()


if __name__ == "__main__":
    sys.exit(main())
