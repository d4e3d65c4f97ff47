#!/usr/bin/python3
"""Runs a command on the session bus, beside a fake systemd user manager when asked.

usage: systemd_user_mock.py [--default NAME=VALUE]... [--set NAME=VALUE]... -- COMMAND...

With at least one --default, a mock org.freedesktop.systemd1 manager is served whose Environment
property holds the --default texts. The command runs with an environment of exactly the session
bus address and the --set entries; its exit code is this script's.
"""
import argparse
import os
import subprocess
import sys

import dbus
import dbusmock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--default', action='append', default=[])
    parser.add_argument('--set', action='append', default=[])
    parser.add_argument('command', nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ['--'] else args.command

    env = {'DBUS_SESSION_BUS_ADDRESS': os.environ['DBUS_SESSION_BUS_ADDRESS']}
    for entry in args.set:
        name, _, value = entry.partition('=')
        env[name] = value

    server = None
    if args.default:
        server = dbusmock.DBusTestCase.spawn_server(
            'org.freedesktop.systemd1', '/org/freedesktop/systemd1',
            'org.freedesktop.systemd1.Manager', system_bus=False, stdout=subprocess.DEVNULL)
    try:
        if server is not None:
            bus = dbusmock.DBusTestCase.get_dbus(system_bus=False)
            manager = bus.get_object('org.freedesktop.systemd1', '/org/freedesktop/systemd1')
            manager.AddProperty('org.freedesktop.systemd1.Manager', 'Environment',
                                dbus.Array(args.default, signature='s'),
                                dbus_interface=dbusmock.MOCK_IFACE)
        return subprocess.call(command, env=env, timeout=20)
    finally:
        if server is not None:
            server.terminate()
            server.wait()


if __name__ == '__main__':
    sys.exit(main())
