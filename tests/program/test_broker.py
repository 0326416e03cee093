"""The relay's broker link against a real broker (Debian's mosquitto, started here on a free loopback port with a
configuration of this test): presence, boards, events, commands and their refusals, a broker that goes and comes
back, and an ACL that refuses the relay."""

import json
import os
import pwd
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True

from program_test_runner import run_cases  # noqa: E402
from relay_process import (FAILED_START_ENVIRONMENT, RelayProcess, Workspace, accepts_connections, free_port,  # noqa: E402
                           log_messages, run_to_exit)
from test_client import client_binary, json_lines, run_client  # noqa: E402
from websocket_client import WebSocketClient  # noqa: E402

TIMEOUT_S = 15.0
IMAGE = bytes((index * 13 + 5) & 0xFF for index in range(64 * 1024))


class Broker:
    """mosquitto on a free loopback port, with no persistence (a restart forgets retained messages)."""

    def __init__(self, extra_lines=(), port=None):
        self.port = port or free_port()
        self.directory = tempfile.TemporaryDirectory(prefix="vantrel-broker-")
        self.extra_lines = list(extra_lines)
        self.process = None

    def path(self, name):
        return os.path.join(self.directory.name, name)

    def start(self):
        with open(self.path("broker.conf"), "w") as config:
            # Started as root, the broker would become the user mosquitto, who may not read the test's files.
            config.write(f"listener {self.port} 127.0.0.1\npersistence false\nlog_dest stdout\n"
                         f"user {pwd.getpwuid(os.getuid()).pw_name}\n")
            config.write("\n".join(self.extra_lines or ["allow_anonymous true"]) + "\n")
        self.log = open(self.path("broker.log"), "ab")
        self.process = subprocess.Popen(["mosquitto", "-c", self.path("broker.conf")], stdout=self.log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT_S
        while not accepts_connections(self.port) and time.monotonic() < deadline:
            time.sleep(0.05)
        return self

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=TIMEOUT_S)
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self.directory.cleanup()


class Listener:
    """The broker's own client tools on behalf of the test: mosquitto_sub keeps every message of its topics, in
    order, and mosquitto_pub publishes."""

    def __init__(self, broker, topics):
        self.broker = broker
        self.messages = []
        self.lock = threading.Lock()
        arguments = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-F", "%r %t %p"]
        for topic in list(topics) + ["vantrel-test/ready"]:
            arguments += ["-t", topic]
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # mosquitto_sub has no word for "subscribed": a message of the test's own shows it.
        for _ in range(50):
            self.publish("vantrel-test/ready", "1")
            if self.wait_for(lambda m: m[0] == "vantrel-test/ready", timeout=0.2):
                break

    def _read(self):
        for line in self.process.stdout:
            retain, topic, payload = (line.decode(errors="replace").rstrip("\n").split(" ", 2) + ["", ""])[:3]
            with self.lock:
                self.messages.append((topic, payload, retain == "1"))

    def publish(self, topic, payload, qos=1):
        data = payload if isinstance(payload, bytes) else payload.encode()
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-q", str(qos), "-t", topic,
                        "-s" if data else "-n"], input=data, check=True, timeout=TIMEOUT_S)

    def publish_lines(self, topic, lines):
        """Each line one message, as fast as the tool sends them."""
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-q", "0", "-t", topic,
                        "-l"], input="\n".join(lines).encode() + b"\n", check=True, timeout=TIMEOUT_S)

    def wait_for(self, predicate, timeout=TIMEOUT_S):
        """The first message (topic, payload, retain) that satisfies predicate; None when none came in time."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                for message in self.messages:
                    if predicate(message):
                        return message
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.02)

    def on(self, topic):
        with self.lock:
            return [payload for name, payload, _ in self.messages if name == topic]

    def close(self):
        self.process.kill()
        self.process.wait(timeout=TIMEOUT_S)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def events(listener, relay_name):
    return [json.loads(payload) for payload in listener.on(f"vantrel/{relay_name}/events")]


def simulator(context, broker, relay_name, workspace, extra=(), environment=None, boards=3):
    port = free_port()
    args = ["-p", str(port), "-n", str(boards), "-m", f"mqtt://127.0.0.1:{broker.port}", "-r", relay_name] + list(extra)
    relay = RelayProcess(os.path.join(os.path.dirname(context.binary), "vantrelRelaySim"), args, workspace.path,
                         environment)
    relay.web_port = port
    relay.wait_listening(port)
    return relay


def fleet(context, broker, args, cwd):
    """(status, standard output, standard error) of vantrel fleet with the broker."""
    return run_client(context, None, ["fleet", "--broker", f"mqtt://127.0.0.1:{broker.port}"] + args, cwd)


def command(listener, relay_name, command_id, port, payload):
    listener.publish(f"vantrel/{relay_name}/command", json.dumps({"id": command_id, "port": port, "payload": payload}))


def stop_cleanly(context, relay):
    context.expect_equal(relay.stop(), 0, "exit status after SIGINT")
    context.expect_equal(relay.stderr(), "", "standard error of the relay")


def presence_case(context):
    with Workspace(context.repo_root) as workspace, Broker() as broker, \
            Listener(broker, ["vantrel/+/status"]) as listener:
        for name, ending, expected in [("gone", signal.SIGKILL, "offline (last will)"),
                                       ("stopped", signal.SIGINT, "offline (said on the orderly stop)")]:
            with simulator(context, broker, name, workspace) as relay:
                context.expect(listener.wait_for(lambda m, n=name: m[0] == f"vantrel/{n}/status" and m[1] == "online"),
                               f"{name}: online")
                relay.process.send_signal(ending)
                relay.wait_exit()
            context.expect(listener.wait_for(lambda m, n=name: m[0] == f"vantrel/{n}/status" and m[1] == "offline"),
                           f"{name}: {expected}")
        with Listener(broker, ["vantrel/+/status"]) as late:
            context.expect(late.wait_for(lambda m: m[0] == "vantrel/stopped/status" and m[1] == "offline" and m[2]),
                           "the offline state is retained")


def boards_case(context):
    with Workspace(context.repo_root) as workspace, Broker() as broker:
        with simulator(context, broker, "lab", workspace, ["-M"]) as relay:
            with Listener(broker, ["vantrel/lab/reply/#"]) as commander:
                command(commander, "lab", "ask-1", "simACM1", {"getVersion": {}})
                context.expect(commander.wait_for(lambda m: m[0] == "vantrel/lab/reply/ask-1" and
                                                  "versionMajor" in m[1]),
                               "the version reply on the command's reply topic")
            time.sleep(1)
            # A subscriber that comes late gets the list at once, with what the board's version reply said.
            with Listener(broker, ["vantrel/+/boards"]) as late:
                seen = late.wait_for(lambda m: m[0] == "vantrel/lab/boards" and m[2])
                boards = json.loads(seen[1])["boards"] if seen else []
                context.expect_equal([board["port"] for board in boards], ["simACM0", "simACM1", "simACM2"],
                                     "boards of a late subscriber")
                asked = [board for board in boards if board["port"] == "simACM1"]
                context.expect(asked and asked[0].get("version") == "1.4.2" and asked[0]["flashSizeKiB"] == 1024 and
                               asked[0]["mode"] == "application" and len(asked[0]["serial"]) == 24,
                               f"the asked board's identity: {asked}")
            stop_cleanly(context, relay)


def write_case(context):
    with Workspace(context.repo_root) as workspace, Broker() as broker:
        with simulator(context, broker, "line", workspace, ["-M", "-d", "200"]) as relay, \
                Listener(broker, ["vantrel/line/events", "vantrel/line/reply/#"]) as listener:
            command(listener, "line", "w1", "simACM0", {"request_bootloader": {"bootloaderType": "bootloader",
                                                                               "usbConfigType": "cdc"}})
            context.expect(listener.wait_for(lambda m: m[0] == "vantrel/line/reply/w1" and
                                             "requestBootloaderStatus" in m[1]), "switched to the bootloader")
            # The image before the command that announces it: the relay holds it until that comes.
            listener.publish("vantrel/line/image/w1", IMAGE)
            command(listener, "line", "w1", "simACM0", {"write_firmware_image": {"name": "app.bin", "size": len(IMAGE)}})
            ended = listener.wait_for(lambda m: m[0] == "vantrel/line/events" and "writeEnded" in m[1], timeout=60)
            told = events(listener, "line")
            kinds = [event["event"] for event in told if event["port"] == "simACM0"]
            context.expect(ended and kinds[0] == "writeStarted" and kinds[-1] == "writeEnded" and
                           set(kinds[1:-1]) <= {"writeProgress"}, f"events of the write: {kinds}")
            end = told[-1] if told else {}
            context.expect(end.get("outcome") == "completed" and end.get("bytesVerified") == len(IMAGE) and
                           end.get("bytesTotal") == len(IMAGE) and end.get("seconds", 0) > 0,
                           f"the write's outcome and figures: {end}")
            progress = kinds.count("writeProgress")
            context.expect(1 <= progress <= 2 * end.get("seconds", 0) + 2,
                           f"progress at most twice a second: {progress} in {end.get('seconds')} s")
            replies = listener.on("vantrel/line/reply/w1")
            context.expect(any("romFinish" in reply for reply in replies), "the write's end reaches its command")
            stop_cleanly(context, relay)


def refused_case(context):
    with Workspace(context.repo_root) as workspace, Broker() as broker:
        workspace.write("app.bin", IMAGE)
        context.allow_error("the firmware file is larger than the board's flash")
        for label, extra in [("without -M", []), ("with -M", ["-M"])]:
            with simulator(context, broker, "quiet", workspace, extra) as relay, \
                    Listener(broker, ["vantrel/quiet/#"]) as listener:
                listener.wait_for(lambda m: m[0] == "vantrel/quiet/status" and m[1] == "online")
                command(listener, "quiet", "c1", "simACM0", {"getVersion": {}})
                answered = listener.wait_for(lambda m: m[0] == "vantrel/quiet/reply/c1", timeout=3)
                context.expect(bool(answered) == (extra == ["-M"]), f"{label}: command answered: {answered}")
                # Images beyond any write, empty, and too large for the board's flash (its reply comes after the
                # others were read).
                for name, image in [("c3", b"\0" * ((16 << 20) + 1)), ("c4", b"")]:
                    listener.publish(f"vantrel/quiet/image/{name}", image)
                command(listener, "quiet", "c2", "simACM0", {"write_firmware_image": {"name": "big", "size": 2 << 20}})
                refused = listener.wait_for(lambda m: m[0] == "vantrel/quiet/reply/c2", timeout=3)
                context.expect(bool(refused and "firmwareFileTooLarge" in refused[1]) == bool(extra),
                               f"{label}: an image too large for the board is refused: {refused}")
                if not extra:
                    status, _, stderr = fleet(context, broker, ["rollout", workspace.file("app.bin"), "--where",
                                                                "relay=quiet"], workspace.path)
                    context.expect(status == 1 and "takes no commands through the broker: start it with -M" in stderr,
                                   f"a rollout to a relay without -M: {status} {stderr!r}")
                stop_cleanly(context, relay)
                context.expect(("not taken" in relay.stdout()) == (extra == []), f"{label}: the start-up line")
                lines = [line for line in log_messages(relay.stdout(), "WARNING") if "Refusing the image" in line]
                context.expect(len(lines) == (2 if extra else 0) and (not extra or "larger than the 16 MiB" in lines[0]
                                                                       and "empty" in lines[1]),
                               f"{label}: oversized and empty images refused: {lines}")


# (--where terms and options, exit status, stages started, boards verified, a piece of standard error): rollouts to
# the relays of fleet_case, whose board versions are known only once asked; line's first board fails every write.
ROLLOUTS = [
    (["--where", "version<1.4.2"], 0, 0, 0, ""),
    (["--where", "relay=lab", "--where", "version>=1.4", "--stage", "2"], 0, 2, 3, ""),
    (["--where", "relay=line", "--stage", "1"], 1, 1, 0, "line/simACM0: the board wrote something different"),
]


def fleet_case(context):
    with Workspace(context.repo_root) as workspace, Broker(["allow_anonymous true", "log_type all"]) as broker, \
            Listener(broker, ["vantrel/+/boards", "vantrel/+/events"]) as listener:
        workspace.write("app.bin", IMAGE)
        context.allow_error("Verification failed")
        context.allow_error("the board did not take the image as sent")
        with simulator(context, broker, "old", workspace) as old:
            listener.wait_for(lambda m: m[0] == "vantrel/old/boards")
            stop_cleanly(context, old)
        with simulator(context, broker, "lab", workspace, ["-M"]) as lab, \
                simulator(context, broker, "line", workspace, ["-M", "-w", "0"], boards=2) as line:
            for name in ["lab", "line"]:
                listener.wait_for(lambda m, n=name: m[0] == f"vantrel/{n}/boards")
            status, stdout, _ = fleet(context, broker, ["boards", "--json"], workspace.path)
            relays = {relay["relay"]: (relay["status"], [board["port"] for board in relay["boards"]])
                      for relay in json.loads(stdout)["relays"]} if status == 0 else {}
            context.expect_equal(relays, {"lab": ("online", ["simACM0", "simACM1", "simACM2"]),
                                          "line": ("online", ["simACM0", "simACM1"]),
                                          "old": ("offline", ["simACM0", "simACM1", "simACM2"])}, "fleet boards")
            watcher = subprocess.Popen([client_binary(context), "fleet", "--broker", f"mqtt://127.0.0.1:{broker.port}",
                                        "watch", "--json", "--timeout", "120"], stdout=subprocess.PIPE)
            deadline = time.monotonic() + TIMEOUT_S
            while "vantrel/+/events" not in open(broker.path("broker.log")).read() and time.monotonic() < deadline:
                time.sleep(0.05)
            for terms, expected, stages, verified, piece in ROLLOUTS:
                status, stdout, stderr = fleet(context, broker, ["rollout", "app.bin", "--json"] + terms,
                                               workspace.path)
                told = json_lines(stdout)
                started = [event for event in told if event.get("event") == "stageStarted"]
                done = sum(event["verified"] for event in told if event.get("event") == "stageEnded")
                context.expect(status == expected and len(started) == stages and done == verified and
                               piece in stderr, f"rollout {terms}: {status}, {len(started)} stages, {done} verified, "
                                                f"{stderr!r}")
            listener.wait_for(lambda m: m[0] == "vantrel/line/events" and "writeEnded" in m[1])
            watcher.send_signal(signal.SIGINT)
            watched = json_lines(watcher.communicate(timeout=TIMEOUT_S)[0].decode())
            ends = sorted((event["relay"], event["port"], event["outcome"]) for event in watched
                          if event.get("event") == "writeEnded")
            context.expect(watcher.returncode == 0 and ends == [("lab", f"simACM{i}", "completed") for i in range(3)] +
                           [("line", "simACM0", "failed")], f"the writes' ends watched: {ends}")
            for relay in [lab, line]:
                stop_cleanly(context, relay)


def gone_and_back_case(context):
    with Workspace(context.repo_root) as workspace, Broker() as broker:
        workspace.write("app.bin", IMAGE)
        with simulator(context, broker, "away", workspace) as relay:
            relay.wait_for_output("Broker link up")
            broker.stop()
            context.expect(relay.wait_for_output("Broker link lost"), "the loss is logged")
            # Meanwhile an editor writes a board: its events wait for the broker.
            with WebSocketClient(relay.web_port, "vantrel-configurator") as editor:
                for payload in [{"request_bootloader": {"bootloaderType": "bootloader", "usbConfigType": "cdc"}},
                                {"write_firmware": {"file": "app.bin"}}]:
                    editor.send_text(json.dumps({"port": "simACM2", "payload": payload}))
                context.expect(relay.wait_for_output("simACM2: Firmware write of app.bin completed", timeout=60),
                               "the write completed while the broker was gone")
            time.sleep(2.5)
            broker.start()
            with Listener(broker, ["vantrel/away/#"]) as listener:
                ended = listener.wait_for(lambda m: "writeEnded" in m[1], timeout=70)
                kinds = [event["event"] for event in events(listener, "away")]
                context.expect(ended and "writeStarted" in kinds, f"the queued events arrive: {kinds}")
                context.expect(listener.wait_for(lambda m: m[0] == "vantrel/away/boards"),
                               "the board list is retained again")
            output = relay.stdout()
            context.expect(output.count("Broker link lost") == 1 and "Broker link back" in output,
                           "one line per change of state")
            stop_cleanly(context, relay)


def hostile_case(context):
    with Workspace(context.repo_root) as workspace, Broker() as broker:
        with simulator(context, broker, "target", workspace, ["-M"]) as relay, \
                Listener(broker, ["vantrel/target/reply/#"]) as listener:
            topic = "vantrel/target/command"
            for payload in [b"not json", b"[1,2]", b'{"port":"simACM0"}', b'{"id":"a/b","port":"simACM0"}',
                            b"[" * 100000, b'{"id":"big","pad":"' + b"x" * 100000 + b'"}']:
                listener.publish(topic, payload)
            listener.publish_lines(topic, [json.dumps({"id": f"f{index}", "set_auto_refresh_ports": True})
                                           for index in range(600)])
            time.sleep(2)
            # The relay still serves editors and takes a command after the flood.
            context.allow_error("ended while a reply was being sent")
            with WebSocketClient(relay.web_port, "vantrel-configurator") as editor:
                context.expect("server" in editor.receive_text(timeout=TIMEOUT_S), "an editor is still greeted")
            command(listener, "target", "after", "simACM0", {"getVersion": {}})
            context.expect(listener.wait_for(lambda m: m[0] == "vantrel/target/reply/after"),
                           "a command after the flood is answered")
            refusals = [line for line in log_messages(relay.stdout(), "WARNING") if "roker command" in line]
            for piece in ["no JSON object", '"id" is no text', "the relay takes at most", "beyond 50 a second"]:
                context.expect(any(piece in line for line in refusals), f"a refusal line with {piece!r}")
            context.expect(len(refusals) <= 60, f"refusals are rate-limited: {len(refusals)} lines")
            stop_cleanly(context, relay)


def acl_case(context):
    with Workspace(context.repo_root) as workspace:
        directory = tempfile.TemporaryDirectory(prefix="vantrel-acl-")
        passwords, acl = os.path.join(directory.name, "passwords"), os.path.join(directory.name, "acl")
        subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "relay", "secret"], check=True, capture_output=True)
        with open(acl, "w") as rules:
            rules.write("user relay\ntopic write vantrel/guarded/status\n")
        secret = workspace.write("mqtt-password", "secret\n")
        with Broker([f"password_file {passwords}", f"acl_file {acl}", "allow_anonymous false"]) as broker:
            with simulator(context, broker, "guarded", workspace, ["-M", "-m", f"mqtt://relay@127.0.0.1:{broker.port}"],
                           {"VANTREL_MQTT_PASSWORD_FILE": secret}) as relay:
                context.expect(relay.wait_for_output("The broker refused the relay's message on vantrel/guarded/boards"),
                               f"the refused board list is logged: {relay.stdout()[-600:]}")
                stop_cleanly(context, relay)
            wrong = workspace.write("wrong-password", "guess\n")
            with simulator(context, broker, "guarded", workspace, ["-m", f"mqtt://relay@127.0.0.1:{broker.port}"],
                           {"VANTREL_MQTT_PASSWORD_FILE": wrong}) as relay:
                context.expect(relay.wait_for_output("The broker refused the relay: Not authorized"),
                               f"a wrong password is logged: {relay.stdout()[-600:]}")
                stop_cleanly(context, relay)
        directory.cleanup()


def unusable_settings_case(context):
    with Workspace(context.repo_root) as workspace:
        for args, environment, line in [
                (["-m", "http://broker"], {}, "-m http://broker: the broker's URL begins with mqtt:// or mqtts://"),
                (["-m", "mqtt://ops:secret@broker"], {}, "no password in the URL"),
                (["-m", "mqtt://broker", "-r", "a/b"], {}, "cannot be one level of a topic"),
                (["-m", "mqtt://ops@broker"], {"VANTREL_MQTT_PASSWORD_FILE": workspace.file("missing")},
                 "Cannot read the broker password file")]:
            result = run_to_exit(context.binary, ["-p", str(free_port())] + args, workspace.path,
                                 extra_environment=dict(FAILED_START_ENVIRONMENT, **environment))
            context.expect(result.status == 1 and any(line in message for message in
                                                      log_messages(result.stdout, "FATAL")),
                           f"{args}: status {result.status}, {result.stdout[-300:]}")


def tls_case(context):
    with Workspace(context.repo_root) as workspace:
        certificate, key = workspace.file("broker.crt"), workspace.file("broker.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", certificate],
                       check=True, capture_output=True)
        with Broker([f"certfile {certificate}", f"keyfile {key}", "allow_anonymous true"]) as broker:
            url = f"mqtts://127.0.0.1:{broker.port}"
            for name, extra, trusted in [("trusting", ["-A", certificate], True), ("stranger", [], False)]:
                with simulator(context, broker, name, workspace, ["-m", url] + extra) as relay:
                    context.expect(relay.wait_for_output("Broker link up" if trusted else "Broker link not up"),
                                   f"{name}: {relay.stdout()[-400:]}")
                    stop_cleanly(context, relay)


CASES = [
    ("TLS: a broker whose certificate the -A file vouches for, and one the system's store does not",
     tls_case),
    ("settings the broker link cannot use end the start", unusable_settings_case),
    ("presence, last will and the orderly offline", presence_case),
    ("retained boards for a late subscriber, with what a command asked", boards_case),
    ("events of a write started through the broker", write_case),
    ("commands and images refused without -M, taken with it", refused_case),
    ("the fleet in the client: boards of every relay, staged rollouts and their halt, watch", fleet_case),
    ("broker gone and back: the events of meanwhile arrive", gone_and_back_case),
    ("malformed, oversized and flooding broker messages", hostile_case),
    ("the broker's ACL and password refusals in the log", acl_case),
]

if __name__ == "__main__":
    run_cases(CASES)
