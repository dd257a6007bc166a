#!/usr/bin/env python3
"""The remote-control page in a real browser: headless chromium driven by chromedriver
talks to a copy of the real service, which starts a copy of the real player (null
outputs) on generated WAV files. Everything runs in a network namespace of its own,
so the fixed ports never meet another copy on the machine.

Exit code 77 (a CTest skip) only when chromium or chromedriver is not installed, or
when the kernel allows no network namespace.
"""
import argparse
import ctypes
import fcntl
import http.client
import math
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

SKIP = 77
PORT = 9527
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
PAGE = "http://127.0.0.1:%d/bin/remote.do" % PORT
PATIENCE = 15  # seconds for any one thing the page should come to show

WORDS = {"playing": "正在播放", "paused": "已暂停", "stopped": "已停止",
         "closed": "播放器已关闭", "error": "无法播放这个地址"}

ARGS = None  # the command line, parsed in main()


def enter_network_namespace():
    """A fresh network namespace with loopback up for this process and its children.
    Must run while the process has one thread. None, or why it cannot be done."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet, clone_newuser = 0x40000000, 0x10000000
    if libc.unshare(clone_newnet) != 0:
        uid, gid = os.getuid(), os.getgid()
        if libc.unshare(clone_newuser | clone_newnet) != 0:
            return "no network namespace: " + os.strerror(ctypes.get_errno())
        with open("/proc/self/setgroups", "w") as f:
            f.write("deny")
        with open("/proc/self/uid_map", "w") as f:
            f.write("0 %d 1" % uid)
        with open("/proc/self/gid_map", "w") as f:
            f.write("0 %d 1" % gid)
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH14x", b"lo", flags | iff_up))
    return None


def kill_the_rest_of_our_namespace():
    """Ends whatever outlived the tests in our namespace: detached players, browser
    helpers. Only processes of this namespace, which this program made."""
    mine = os.readlink("/proc/self/ns/net")
    try:
        if os.readlink("/proc/1/ns/net") == mine:
            return  # not a namespace of our own: nothing here is ours to end
    except OSError:
        pass
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                if os.readlink("/proc/%s/ns/net" % entry) == mine:
                    os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass


def write_wav(path, seconds):
    rate = 8000
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(
            struct.pack("<h", int(3000 * math.sin(i * 2 * math.pi * 440 / rate)))
            for i in range(int(rate * seconds))))


def wait_for(condition, what, timeout=PATIENCE):
    """Polls `condition` until it gives a true value (returned) or fails the test."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = condition()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise AssertionError("not within %ss: %s" % (timeout, what() if callable(what) else what))
        time.sleep(0.05)


# Stands in for a player that cannot open its url: it reports the url, then "error".
PLAYER_DOUBLE = """#!%s
import socket, sys
url = sys.argv[1] if len(sys.argv) > 1 else ""
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for report in (b"!" + url.encode("gbk", "replace"), b"error"):
    s.sendto(report, ("127.0.0.1", 9527))
"""


class Service:
    """A copy of castavel with bin/Lumivex beside it in a temporary folder, its own
    runtime directory, started and stopped by signal."""

    def __init__(self, root):
        self.root = root
        self.app = os.path.join(root, "app")
        self.run = os.path.join(root, "run")
        self.media = os.path.join(root, "media")
        os.makedirs(os.path.join(self.app, "bin"))
        os.makedirs(self.media)
        os.mkdir(self.run, 0o700)
        shutil.copy2(ARGS.castavel, os.path.join(self.app, "castavel"))
        self.player = os.path.join(self.app, "bin", "Lumivex")
        self.use_real_player()
        self.process = None
        self.stderr = open(os.path.join(root, "castavel.stderr"), "wb")

    def use_real_player(self):
        if os.path.lexists(self.player):
            os.unlink(self.player)
        shutil.copy2(ARGS.lumivex, self.player)

    def use_player_double(self):
        os.unlink(self.player)
        with open(self.player, "w") as f:
            f.write(PLAYER_DOUBLE % sys.executable)
        os.chmod(self.player, stat.S_IRWXU)

    def start(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR")}
        env.update(XDG_RUNTIME_DIR=self.run, LUMIVEX_NULL_OUTPUT="1")
        self.process = subprocess.Popen([os.path.join(self.app, "castavel")], cwd=self.app, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr)

        def listening():
            assert self.process.poll() is None, "castavel ended with %s" % self.process.returncode
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(listening, "castavel listens on %d" % PORT)

    def stop(self):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None

    def request(self, method, path):
        """(status, content type, body bytes) of one request."""
        c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
        try:
            c.request(method, path, body=b"" if method == "POST" else None)
            r = c.getresponse()
            return r.status, r.getheader("Content-Type"), r.read()
        finally:
            c.close()

    def players(self):
        """Ids of the running copies of the real player of this folder."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/exe" % entry) == self.player:
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def end_players(self):
        """Closes the player the polite way, and kills what is left after a bound."""
        if self.process is not None and self.players():
            self.request("GET", "/bin/player/close.do")
            deadline = time.monotonic() + 5
            while self.players() and time.monotonic() < deadline:
                time.sleep(0.05)
        for pid in self.players():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def media_file(self, name, seconds):
        path = os.path.join(self.media, name)
        write_wav(path, seconds)
        return path


class RemotePageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service as DriverService

        cls.root = tempfile.mkdtemp(prefix="castavel-remote-")
        cls.service = Service(cls.root)
        cls.service.start()

        profile = os.path.join(cls.root, "profile")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + profile):
            options.add_argument(flag)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["HOME"] = cls.root  # anything the browser writes stays in the temporary folder
        cls.driver_service = DriverService(CHROMEDRIVER, env=env,
                                           log_path=os.path.join(cls.root, "chromedriver.log"))
        cls.driver = webdriver.Chrome(service=cls.driver_service, options=options)
        cls.driver.set_page_load_timeout(30)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.quit()
        finally:
            cls.service.end_players()
            cls.service.stop()
            kill_the_rest_of_our_namespace()
            cls.service.stderr.close()
            if ARGS.keep:
                print("kept", cls.root)
            else:
                shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        if self.service.process is None:
            self.service.start()
        self.service.end_players()
        self.service.use_real_player()

    # ---- helpers ----

    def open_page(self):
        d = self.driver
        d.get(PAGE)
        d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": 360, "height": 640, "deviceScaleFactor": 1, "mobile": True})
        self.wait_state(lambda s: s["state"] not in ("connecting", "offline"), "the page shows a status")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def shown(self):
        return self.js("""
            return {state: document.getElementById('status').getAttribute('data-state'),
                    word: document.getElementById('state').textContent,
                    item: document.getElementById('item').textContent,
                    msg: document.getElementById('msg').textContent};""")

    def wait_state(self, predicate, what):
        box = {}

        def check():
            box["last"] = self.shown()
            return predicate(box["last"])
        wait_for(check, lambda: "%s; the page shows %r" % (what, box.get("last")))

    def wait_shows(self, state, item=None):
        def ok(s):
            return (s["state"] == state and s["word"] == WORDS[state]
                    and (item is None or s["item"] == item))
        self.wait_state(ok, "state %s with item %r" % (state, item))

    def click(self, element_id):
        """Clicks and returns the message line as it is right after the click."""
        self.driver.find_element("id", element_id).click()
        return self.shown()["msg"]

    def play(self, url):
        field = self.driver.find_element("id", "url")
        field.clear()
        field.send_keys(url)
        return self.click("play")

    # ---- the tests ----

    def test_page_over_http(self):
        answers = {m: self.service.request(m, "/bin/remote.do") for m in ("GET", "POST")}
        for method, (status, content_type, body) in answers.items():
            with self.subTest(method=method):
                self.assertEqual(status, 200)
                self.assertEqual(content_type, "text/html; charset=UTF-8")
                self.assertIn("<title>视频远程播放</title>", body.decode("utf-8"))
        self.assertEqual(answers["GET"][2], answers["POST"][2])
        index = self.service.request("GET", "/bin/index.do")[2].decode("utf-8")
        self.assertEqual(index.count('<a href="/bin/remote.do">remote.do</a>'), 1)

    def test_play_pause_resume_stop_close(self):
        # Blanks, "&", "+", "=", "%" and Chinese: the url must reach the player unchanged.
        wav = self.service.media_file("测试 音乐&1+1=2 %41.wav", 60)
        self.open_page()
        self.assertEqual(self.driver.title, "视频远程播放")
        msg = self.play(wav)
        self.assertIn("播放", msg, "feedback at once")
        self.wait_shows("playing", wav)

        self.assertIn("暂停/继续", self.click("pause"))
        self.wait_shows("paused", wav)
        self.click("pause")
        self.wait_shows("playing", wav)
        self.assertIn("停止", self.click("stop"))
        self.wait_shows("stopped", wav)
        self.assertIn("关闭", self.click("close"))
        self.wait_shows("closed", "")
        wait_for(lambda: not self.service.players(), "the player process ends")

        self.click("stop")
        self.wait_state(lambda s: s["msg"] == "停止：播放器没有运行", "stop without a player says so")

        # The phone remembers the url for the next visit.
        self.open_page()
        self.assertEqual(self.driver.find_element("id", "url").get_attribute("value"), wav)
        recent = self.driver.find_elements("css selector", "#recent button")
        self.assertEqual(recent[0].text, wav)

    def test_empty_field_sends_nothing(self):
        self.open_page()
        before = self.shown()["state"]
        self.assertEqual(self.play("   "), "请先输入要播放的地址")
        self.assertEqual(self.shown()["state"], before)
        self.assertEqual(self.service.players(), [])

    def test_a_url_that_cannot_be_played_shows_the_error(self):
        # The real player reports "!" + url and then "error" for a url it cannot open.
        missing = os.path.join(self.service.media, "没有这个文件.wav")
        self.open_page()
        self.play(missing)
        self.wait_shows("error", missing)

    def test_small_screen(self):
        self.service.use_player_double()
        long_url = "/media/" + "很长的名字" * 20 + "x" * 300 + ".wav"
        self.open_page()
        self.play(long_url)
        self.wait_shows("error", long_url)
        self.driver.save_screenshot(os.path.join(ARGS.out, "remote-360x640.png"))

        size = self.js("""
            var e = document.documentElement;
            return {inner: innerWidth, scroll: e.scrollWidth, client: e.clientWidth,
                    font: parseFloat(getComputedStyle(document.body).fontSize)};""")
        self.assertEqual(size["inner"], 360, "the viewport follows the device width")
        self.assertLessEqual(size["scroll"], size["client"], "no horizontal scrolling")
        self.assertGreaterEqual(size["font"], 16)
        targets = self.js("""
            return Array.prototype.map.call(document.querySelectorAll('input, button'), function (e) {
              var r = e.getBoundingClientRect();
              return {id: e.id || e.textContent.slice(0, 20), height: r.height, left: r.left,
                      right: r.right, font: parseFloat(getComputedStyle(e).fontSize)};
            });""")
        self.assertGreaterEqual(len(targets), 6)  # field, four buttons, one remembered url
        for t in targets:
            with self.subTest(target=t["id"]):
                self.assertGreaterEqual(t["height"], 44)
                self.assertGreaterEqual(t["left"], 0)
                self.assertLessEqual(t["right"], 360)
                self.assertGreaterEqual(t["font"], 15)
        controls = self.js("""
            return ['pause', 'stop', 'close'].map(function (id) {
              return document.getElementById(id).getBoundingClientRect().bottom;
            });""")
        self.assertLessEqual(max(controls), 640, "the commands fit on the first screen")

    def test_polls_only_while_visible(self):
        self.open_page()
        # Every request the page makes, with the page's visibility at that moment.
        self.js("""
            window.requestLog = [];
            var fetchBefore = window.fetch;
            window.fetch = function (url) {
              requestLog.push([String(url), document.visibilityState, performance.now()]);
              return fetchBefore.apply(this, arguments);
            };
            window.visibilityLog = [];
            document.addEventListener('visibilitychange', function () {
              visibilityLog.push([document.visibilityState, performance.now()]);
            });""")

        def polls(state):
            return [r for r in self.js("return requestLog;") if "status.do" in r[0] and r[1] == state]
        wait_for(lambda: len(polls("visible")) >= 2, "the page polls while visible")
        page = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        time.sleep(3.5)  # polls would have come by now, were the page still asking
        self.driver.close()
        self.driver.switch_to.window(page)
        visible_again = lambda: [r for r in polls("visible") if r[2] > self.js("return visibilityLog;")[-1][1] - 1]
        wait_for(visible_again, lambda: "a poll once visible again: %r %r"
                 % (self.js("return requestLog;"), self.js("return visibilityLog;")))
        self.assertEqual([v[0] for v in self.js("return visibilityLog;")], ["hidden", "visible"])
        self.assertEqual(polls("hidden"), [], self.js("return [requestLog, visibilityLog];"))

    def test_service_down_and_back(self):
        self.open_page()
        self.service.stop()
        self.wait_state(lambda s: s["state"] == "offline" and s["word"] == "无法连接",
                        "the page says it cannot connect")
        self.assertIn("停止", self.click("stop"))
        self.wait_state(lambda s: s["msg"] == "停止：无法连接，请稍后再试", "a command says it failed")
        self.service.start()
        self.wait_shows("closed", "")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--castavel", required=True)
    parser.add_argument("--lumivex", required=True)
    parser.add_argument("--out", required=True, help="where the screenshot goes")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    ARGS, rest = parser.parse_known_args()

    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            print("SKIP: %s is not installed (scripts/deps.sh installs chromium and "
                  "chromium-driver)" % program)
            return SKIP
    why = enter_network_namespace()
    if why:
        print("SKIP: " + why)
        return SKIP
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("python3-selenium is missing (scripts/deps.sh installs it)")
        return 1
    os.makedirs(ARGS.out, exist_ok=True)
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
