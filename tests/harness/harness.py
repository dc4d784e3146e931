#!/usr/bin/env python3
"""Runs one test program inside a private world and tears it down afterwards.

    harness.py [--x [--wm]] [--screen WxH] [--pulse] [--netns] [--links N] [--dbus] [--wayland|--mutter] -- program args...

Always: a temporary HOME with its XDG folders and TMPDIR, so the program's files
never touch the machine's.
--x       Xvfb inside the program's network namespace, reached only through that
          namespace's abstract socket (-nolisten tcp -nolisten unix -noreset), so no
          socket file in /tmp/.X11-unix is made or replaced and no other X server
          can stand in for it; DISPLAY exported.
--wm      with --x: a small window manager (openbox) on that display, for tests of
          full screen, stacking and placement that only a window manager does.
--pulse   a PulseAudio daemon with a null sink "speakers", private XDG_RUNTIME_DIR.
--netns   a sender and a receiver network namespace joined by veth links; the
          program runs in the sender namespace. Exported:
            TELVANO_NS_SENDER, TELVANO_NS_RECEIVER
            TELVANO_SENDER_IP, TELVANO_RECEIVER_IP (first link)
            TELVANO_SENDER_IPS, TELVANO_RECEIVER_IPS (every link, comma-separated)
          Without --netns the program still gets a private network namespace with
          only loopback (nothing it does can reach a real network).
--dbus    a private session bus (dbus-daemon), DBUS_SESSION_BUS_ADDRESS exported.
--wayland a headless Wayland desktop in the sender namespace: the session bus, pipewire,
          wireplumber, sway (headless backend, one output HEADLESS-1 of --screen) and the
          screen-cast portal (xdg-desktop-portal with the permission store and its wlr
          backend, which reaches sway through screencopy_shim.py and asks its question of
          consent_chooser.sh). WAYLAND_DISPLAY, SWAYSOCK and XDG_SESSION_TYPE=wayland
          exported, and for the test of consent:
            TELVANO_CONSENT_FILE   the answer to the next questions ("no" refuses;
                                   HEADLESS-1 when the file is missing)
            TELVANO_CONSENT_LOG    one line per question asked
            TELVANO_SCREENCAST_BACKEND_PID  the portal backend (ending it ends every cast)
          TELVANO_WAYLAND_DEBUG=1 in the caller's environment: sway's -d log, the portal
          backend's TRACE log and its Wayland messages in the kept temporary folder (with
          TELVANO_KEEP_TMP=1).
--mutter  instead of --wayland: GNOME's compositor (mutter --headless, one virtual monitor of
          --screen) with its own screen-cast and remote-desktop services, pipewire,
          wireplumber and the desktop portal with its GNOME backend, whose dialogs appear
          on that monitor. WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland and
          XDG_CURRENT_DESKTOP=GNOME exported. With TELVANO_WAYLAND_DEBUG=1 mutter logs its
          remote-desktop, screen-cast and input events.
--host-display  keep the caller's X display (for trying the program by hand);
          falls back to --x when there is none, and then exports
          TELVANO_PRIVATE_DISPLAY=1 (nobody sees that display).

Every process started here is stopped by its PID; processes left in the receiver
namespace are killed; namespaces and the temporary folder are removed.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))


def log(msg):
    sys.stderr.write("harness: %s\n" % msg)


def run(*cmd, check=True):
    return subprocess.run(cmd, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class World:
    def __init__(self, args):
        self.args = args
        self.procs = []          # (name, Popen)
        self.namespaces = []
        self.env = dict(os.environ)
        self.tmp = tempfile.mkdtemp(prefix="telvano-test-")

    # --- folders -----------------------------------------------------------
    def make_home(self):
        home = os.path.join(self.tmp, "home")
        dirs = {
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "TMPDIR": os.path.join(self.tmp, "tmp"),
        }
        for key, path in dirs.items():
            os.makedirs(path, exist_ok=True)
            self.env[key] = path
        for sub in ("Documents", "Downloads", "Desktop"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        os.chmod(runtime, 0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.env["TELVANO_TEST_TMP"] = self.tmp
        self.env["TELVANO_SOURCE_DIR"] = self.env.get("TELVANO_SOURCE_DIR", SOURCE_DIR)
        self.env["TELVANO_PYTHON"] = sys.executable
        self.env["FONTCONFIG_FILE"] = os.path.join(SOURCE_DIR, "resources", "fonts.conf")
        # Sanitizer runs: real faults stop the test, Qt's own allocations are not leaks of ours.
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1")
        self.env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        self.host_display = os.environ.get("DISPLAY", "")
        self.host_xauthority = os.environ.get("XAUTHORITY") or os.path.expanduser("~/.Xauthority")
        self.env.pop("SESSION_MANAGER", None)
        # The host's desktop session never leaks in: a test is X11 unless it asks for --wayland.
        for key in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "SWAYSOCK"):
            self.env.pop(key, None)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env["QT_QPA_PLATFORM"] = "offscreen"
        self.env["NO_AT_BRIDGE"] = "1"

    # --- X server ----------------------------------------------------------
    def start_x(self, ns):
        # In a namespace of its own the abstract socket's name is free, and Xvfb takes
        # display 0 there. Its socket file would be /tmp/.X11-unix/X0 for every such
        # server on the machine, each replacing the one before: it makes none, so only
        # this namespace's clients reach it, each world its own server.
        read_fd, write_fd = os.pipe()
        screen = self.args.screen
        proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, "Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%sx24" % screen,
             "-nolisten", "tcp", "-nolisten", "unix", "-noreset", "+extension", "RANDR"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.procs.append(("Xvfb", proc))
        number = b""
        deadline = time.time() + 30
        while time.time() < deadline:
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
            if number.endswith(b"\n"):
                break
        os.close(read_fd)
        number = number.strip().decode()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number
        # ip netns exec becomes the server: the tests read its scheduling figures.
        self.env["TELVANO_X_PID"] = str(proc.pid)
        self.env["QT_QPA_PLATFORM"] = "xcb"
        log("Xvfb on :%s (%s)" % (number, screen))

    def start_wm(self, ns):
        proc = subprocess.Popen(["ip", "netns", "exec", ns, "openbox", "--sm-disable"], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(("openbox", proc))
        # Ready once it has announced itself on the root window.
        deadline = time.time() + 20
        while time.time() < deadline:
            if proc.poll() is not None:
                raise RuntimeError("openbox ended at start")
            probe = subprocess.run(["ip", "netns", "exec", ns, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            if b"window id" in probe.stdout:
                log("openbox on %s" % self.env["DISPLAY"])
                return
            time.sleep(0.05)
        raise RuntimeError("openbox did not start")

    # --- sound server ------------------------------------------------------
    def start_pulse(self):
        env = dict(self.env)
        cmd = ["pulseaudio", "-D", "-n", "--exit-idle-time=-1", "--disallow-exit",
               "--disallow-module-loading=0", "--log-target=stderr",
               "--load=module-native-protocol-unix",
               "--load=module-null-sink sink_name=speakers rate=48000 channels=2"]
        result = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if result.returncode != 0:
            raise RuntimeError("pulseaudio did not start: %s" % result.stderr.decode(errors="replace"))
        pidfile = os.path.join(self.env["XDG_RUNTIME_DIR"], "pulse", "pid")
        deadline = time.time() + 10
        while time.time() < deadline and not os.path.exists(pidfile):
            time.sleep(0.05)
        self.pulse_pidfile = pidfile
        self.env["PULSE_SERVER"] = "unix:" + os.path.join(self.env["XDG_RUNTIME_DIR"], "pulse", "native")
        subprocess.run(["pactl", "set-default-sink", "speakers"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log("pulseaudio in %s" % self.env["XDG_RUNTIME_DIR"])

    # --- session bus -------------------------------------------------------
    def start_dbus(self):
        read_fd, write_fd = os.pipe()
        socket_path = os.path.join(self.tmp, "session-bus")
        # A session bus that starts nothing on demand: a test meets only the services it (or
        # the harness) started, never a desktop service installed on the machine.
        config = os.path.join(self.tmp, "session-bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    '<busconfig><type>session</type><keep_umask/><listen>unix:path=%s</listen><auth>EXTERNAL</auth>\n'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>\n'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n' % socket_path)
        proc = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                                 "--print-address=%d" % write_fd],
                                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=self.env)
        os.close(write_fd)
        self.procs.append(("dbus-daemon", proc))
        address = b""
        while not address.endswith(b"\n"):
            chunk = os.read(read_fd, 256)
            if not chunk:
                break
            address += chunk
        os.close(read_fd)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address.decode().strip()


    # --- Wayland desktop ---------------------------------------------------
    def spawn(self, name, cmd, env, ns=None, user=None):
        """Starts a daemon of the world (in the namespace when given, as the user (uid, gid)
        when given), its output into the temp folder."""
        if user:
            cmd = ["setpriv", "--reuid=%d" % user[0], "--regid=%d" % user[1], "--clear-groups", "--"] + cmd
        full = (["ip", "netns", "exec", ns] + cmd) if ns else cmd
        logfile = open(os.path.join(self.tmp, name + ".log"), "wb")
        proc = subprocess.Popen(full, env=env, stdout=logfile, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        logfile.close()
        self.procs.append((name, proc))
        return proc

    def daemon_log(self, name):
        try:
            with open(os.path.join(self.tmp, name + ".log"), "rb") as f:
                return f.read()[-2000:].decode(errors="replace")
        except OSError:
            return ""

    def wait_for(self, what, test, proc, name, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = test()
            if found:
                return found
            if proc.poll() is not None:
                raise RuntimeError("%s ended (code %s) before %s:\n%s" % (name, proc.returncode, what,
                                                                          self.daemon_log(name)))
            time.sleep(0.05)
        raise RuntimeError("%s: no %s within %d s:\n%s" % (name, what, timeout, self.daemon_log(name)))

    def bus_has(self, bus_name):
        # On a busy machine one question can take longer than its time-out: not yet, then,
        # and the caller's wait asks again until its own deadline.
        try:
            result = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                     "string:" + bus_name], env=self.env, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, timeout=5)
        except subprocess.TimeoutExpired:
            return False
        return b"boolean true" in result.stdout

    def start_wayland(self, ns):
        runtime = self.env["XDG_RUNTIME_DIR"]
        width, height = self.args.screen.split("x")
        config_home = self.env["XDG_CONFIG_HOME"]
        # sway refuses to run as root: it runs as nobody, owning the runtime folder (where its
        # sockets go, and its configuration); everything else of the world stays root's.
        sway_user = (65534, 65534)
        os.chmod(self.tmp, 0o711)  # passable (not readable) on the way to the runtime folder
        os.chown(runtime, *sway_user)
        sway_config = os.path.join(runtime, "sway.conf")
        with open(sway_config, "w") as f:
            f.write("output HEADLESS-1 resolution %sx%s position 0 0 bg #202020 solid_color\n"
                    "default_border none\nfocus_follows_mouse no\n" % (width, height))
        os.makedirs(os.path.join(config_home, "xdg-desktop-portal-wlr"), exist_ok=True)
        with open(os.path.join(config_home, "xdg-desktop-portal-wlr", "config"), "w") as f:
            # The consent question goes to a stand-in for the user (consent_chooser.sh), which
            # says yes to HEADLESS-1 unless the test tells it otherwise, and counts the questions.
            f.write("[screencast]\nchooser_type=simple\nchooser_cmd=%s\nmax_fps=30\n"
                    % os.path.join(HERE, "consent_chooser.sh"))
        self.env["TELVANO_CONSENT_FILE"] = os.path.join(self.tmp, "consent")
        self.env["TELVANO_CONSENT_LOG"] = os.path.join(self.tmp, "consent.log")

        env = dict(self.env)
        env.pop("DISPLAY", None)
        env["XDG_SESSION_TYPE"] = "wayland"
        env["XDG_CURRENT_DESKTOP"] = "sway"

        self.start_pipewire(env, ns)

        sway_env = dict(env)
        sway_env.update({"WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
                         "WLR_HEADLESS_OUTPUTS": "1"})
        os.chmod(sway_config, 0o644)
        debug = bool(os.environ.get("TELVANO_WAYLAND_DEBUG"))
        sway = self.spawn("sway", ["sway", "--unsupported-gpu", "-c", sway_config] + (["-d"] if debug else []),
                          sway_env, ns, sway_user)

        def wayland_socket():
            names = [n for n in os.listdir(runtime) if n.startswith("wayland-") and not n.endswith(".lock")]
            return sorted(names)[0] if names else None

        def sway_socket():
            names = [n for n in os.listdir(runtime) if n.startswith("sway-ipc.") and n.endswith(".sock")]
            return os.path.join(runtime, names[0]) if names else None

        env["WAYLAND_DISPLAY"] = self.wait_for("Wayland socket", wayland_socket, sway, "sway")
        env["SWAYSOCK"] = self.wait_for("IPC socket", sway_socket, sway, "sway")
        self.wait_for("output", lambda: subprocess.run(["swaymsg", "-t", "get_outputs"], env=env,
                                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                                       timeout=5).stdout.find(b"HEADLESS-1") >= 0,
                      sway, "sway")

        # The portal reaches sway through a socket that adds a DMA-BUF entry to each
        # screen-copy frame's buffer list: without a render node sway offers shared memory
        # only, which the portal refuses (see screencopy_shim.py).
        shim_socket = os.path.join(runtime, "portal-wayland.sock")
        shim = self.spawn("screencopy-shim", [sys.executable, os.path.join(HERE, "screencopy_shim.py"),
                                              shim_socket, os.path.join(runtime, env["WAYLAND_DISPLAY"])], env, ns)
        self.wait_for("socket", lambda: os.path.exists(shim_socket), shim, "screencopy-shim")
        wlr_env = dict(env)
        wlr_env["WAYLAND_DISPLAY"] = shim_socket
        if debug:
            wlr_env["WAYLAND_DEBUG"] = "client"
        wlr = self.spawn("xdg-desktop-portal-wlr", ["/usr/libexec/xdg-desktop-portal-wlr", "-l", "TRACE" if debug else "INFO"],
                         wlr_env, ns)
        self.wait_for("bus name", lambda: self.bus_has("org.freedesktop.impl.portal.desktop.wlr"), wlr,
                      "xdg-desktop-portal-wlr")
        # A test may end the screen casts from the desktop's side by ending this process.
        self.env["TELVANO_SCREENCAST_BACKEND_PID"] = str(wlr.pid)
        # The portal keeps what a restore token stands for in the permission store (under
        # XDG_DATA_HOME, in the test's folder); without it every token is forgotten.
        store = self.spawn("xdg-permission-store", ["/usr/libexec/xdg-permission-store", "--replace"], env, ns)
        self.wait_for("bus name", lambda: self.bus_has("org.freedesktop.impl.portal.PermissionStore"), store,
                      "xdg-permission-store")
        portal = self.spawn("xdg-desktop-portal", ["/usr/libexec/xdg-desktop-portal", "-r"], env, ns)
        self.wait_for("bus name", lambda: self.bus_has("org.freedesktop.portal.Desktop"), portal,
                      "xdg-desktop-portal")
        for key in ("WAYLAND_DISPLAY", "SWAYSOCK", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"):
            self.env[key] = env[key]
        self.env.pop("DISPLAY", None)
        self.env["QT_QPA_PLATFORM"] = "offscreen"
        log("wayland desktop %s (%s) with the screen-cast portal" % (env["WAYLAND_DISPLAY"], self.args.screen))

    def start_pipewire(self, env, ns):
        """The desktop's media server and its session manager, which the portals' casts go through."""
        pw = self.spawn("pipewire", ["pipewire"], env, ns)
        self.wait_for("socket", lambda: os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], "pipewire-0")), pw,
                      "pipewire")
        self.spawn("wireplumber", ["wireplumber"], env, ns)

    def start_mutter(self, ns):
        """GNOME's compositor in its headless mode with one virtual monitor of --screen,
        its own screen-cast and remote-desktop services, and the desktop portal with its
        GNOME backend (whose remote-desktop question a test answers as the user would)."""
        runtime = self.env["XDG_RUNTIME_DIR"]
        env = dict(self.env)
        env.pop("DISPLAY", None)
        env["XDG_SESSION_TYPE"] = "wayland"
        env["XDG_CURRENT_DESKTOP"] = "GNOME"
        self.start_pipewire(env, ns)
        display = "wayland-mutter"
        if os.environ.get("TELVANO_WAYLAND_DEBUG"):
            env["MUTTER_DEBUG"] = "remote-desktop,screen-cast,input"
        mutter = self.spawn("mutter", ["mutter", "--headless", "--virtual-monitor", self.args.screen, "--no-x11",
                                       "--wayland-display", display], env, ns)
        self.wait_for("Wayland socket", lambda: os.path.exists(os.path.join(runtime, display)), mutter, "mutter")
        self.wait_for("bus name", lambda: self.bus_has("org.gnome.Mutter.RemoteDesktop"), mutter, "mutter")
        env["WAYLAND_DISPLAY"] = display
        store = self.spawn("xdg-permission-store", ["/usr/libexec/xdg-permission-store", "--replace"], env, ns)
        self.wait_for("bus name", lambda: self.bus_has("org.freedesktop.impl.portal.PermissionStore"), store,
                      "xdg-permission-store")
        gnome_env = dict(env)
        # No GPU: its dialogs are drawn in software.
        gnome_env.update({"GDK_BACKEND": "wayland", "GSK_RENDERER": "cairo"})
        gnome = self.spawn("xdg-desktop-portal-gnome", ["/usr/libexec/xdg-desktop-portal-gnome"], gnome_env, ns)
        self.wait_for("bus name", lambda: self.bus_has("org.freedesktop.impl.portal.desktop.gnome"), gnome,
                      "xdg-desktop-portal-gnome")
        portal = self.spawn("xdg-desktop-portal", ["/usr/libexec/xdg-desktop-portal", "-r"], env, ns)
        self.wait_for("bus name", lambda: self.bus_has("org.freedesktop.portal.Desktop"), portal,
                      "xdg-desktop-portal")
        for key in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"):
            self.env[key] = env[key]
        self.env.pop("DISPLAY", None)
        self.env["QT_QPA_PLATFORM"] = "offscreen"
        log("mutter headless desktop %s (%s) with the GNOME portal" % (display, self.args.screen))

    # --- network namespaces ------------------------------------------------
    def make_netns(self, links):
        tag = "%x" % os.getpid()
        sender = "tvs" + tag
        receiver = "tvr" + tag
        for ns in (sender, receiver):
            run("ip", "netns", "add", ns)
            self.namespaces.append(ns)
            run("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        base = (os.getpid() * 7) % 200 + 20
        sender_ips, receiver_ips = [], []
        for i in range(links):
            net = "10.%d.%d" % (77 + i, base)
            a, b = "v%ss%d" % (tag, i), "v%sr%d" % (tag, i)
            run("ip", "link", "add", a[:15], "type", "veth", "peer", "name", b[:15])
            run("ip", "link", "set", a[:15], "netns", sender)
            run("ip", "link", "set", b[:15], "netns", receiver)
            run("ip", "netns", "exec", sender, "ip", "addr", "add", net + ".1/24", "dev", a[:15])
            run("ip", "netns", "exec", receiver, "ip", "addr", "add", net + ".2/24", "dev", b[:15])
            run("ip", "netns", "exec", sender, "ip", "link", "set", a[:15], "up")
            run("ip", "netns", "exec", receiver, "ip", "link", "set", b[:15], "up")
            sender_ips.append(net + ".1")
            receiver_ips.append(net + ".2")
        # Without a default route a broadcast to 255.255.255.255 is "Network is unreachable".
        run("ip", "netns", "exec", sender, "ip", "route", "add", "default", "via", receiver_ips[0])
        run("ip", "netns", "exec", receiver, "ip", "route", "add", "default", "via", sender_ips[0])
        self.env.update({
            "TELVANO_NS_SENDER": sender,
            "TELVANO_NS_RECEIVER": receiver,
            "TELVANO_SENDER_IP": sender_ips[0],
            "TELVANO_RECEIVER_IP": receiver_ips[0],
            "TELVANO_SENDER_IPS": ",".join(sender_ips),
            "TELVANO_RECEIVER_IPS": ",".join(receiver_ips),
        })
        log("namespaces %s (%s) and %s (%s)" % (sender, ",".join(sender_ips), receiver, ",".join(receiver_ips)))
        return sender

    def make_loopback_ns(self):
        ns = "tvl%x" % os.getpid()
        run("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        run("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        self.env["TELVANO_NS_SENDER"] = ns
        return ns

    # --- teardown ----------------------------------------------------------
    def cleanup(self):
        for ns in self.namespaces:
            pids = subprocess.run(["ip", "netns", "pids", ns], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        pidfile = getattr(self, "pulse_pidfile", None)
        if pidfile and os.path.exists(pidfile):
            try:
                with open(pidfile) as f:
                    pid = int(f.read().strip())
                os.kill(pid, signal.SIGTERM)
                for _ in range(100):
                    os.kill(pid, 0)
                    time.sleep(0.02)
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, ValueError, OSError):
                pass
        for name, proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for ns in self.namespaces:
            run("ip", "netns", "del", ns, check=False)
        if os.environ.get("TELVANO_KEEP_TMP"):
            log("kept %s" % self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


def remove_stale_namespaces():
    """Namespaces of an earlier harness that was killed (a CTest time-out) are removed."""
    listing = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    for line in listing.decode().splitlines():
        name = line.split()[0] if line.split() else ""
        if len(name) < 4 or name[:3] not in ("tvl", "tvs", "tvr"):
            continue
        try:
            os.kill(int(name[3:], 16), 0)
        except ValueError:
            continue
        except ProcessLookupError:
            run("ip", "netns", "del", name, check=False)
        except PermissionError:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--x", action="store_true")
    parser.add_argument("--wm", action="store_true")
    parser.add_argument("--screen", default="1920x1080")
    parser.add_argument("--pulse", action="store_true")
    parser.add_argument("--netns", action="store_true")
    parser.add_argument("--links", type=int, default=1)
    parser.add_argument("--dbus", action="store_true")
    parser.add_argument("--wayland", action="store_true")
    parser.add_argument("--mutter", action="store_true")
    parser.add_argument("--host-display", action="store_true")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        parser.error("no program given")

    world = World(args)
    code = 1
    child = None

    def forward(signum, frame):
        if child and child.poll() is None:
            child.send_signal(signum)

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    try:
        remove_stale_namespaces()
        world.make_home()
        ns = world.make_netns(args.links) if args.netns else world.make_loopback_ns()
        if args.host_display and world.host_display:
            world.env["DISPLAY"] = world.host_display
            world.env["XAUTHORITY"] = world.host_xauthority
            world.env["QT_QPA_PLATFORM"] = "xcb"
        elif args.x or args.host_display:
            world.start_x(ns)
            if args.host_display:
                world.env["TELVANO_PRIVATE_DISPLAY"] = "1"
            if args.wm:
                world.start_wm(ns)
        if args.pulse:
            world.start_pulse()
        if args.dbus or args.wayland or args.mutter:
            world.start_dbus()
        if args.wayland:
            world.start_wayland(ns)
        elif args.mutter:
            world.start_mutter(ns)
        full = ["ip", "netns", "exec", ns] + command
        child = subprocess.Popen(full, env=world.env)
        code = child.wait()
        if code < 0:
            log("program ended by signal %d" % -code)
            code = 128 - code
    except Exception as exc:  # a broken world is a failed test, never a hang
        log("error: %s" % exc)
        code = 1
    finally:
        world.cleanup()
    sys.exit(code)


if __name__ == "__main__":
    main()
