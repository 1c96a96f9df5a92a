#!/usr/bin/python3
"""Talks to python3-dbusmock's notification_daemon mock on the session bus, for the
end-to-end tests: lists the calls the server received, and acts as the user would.

  notification_driver.py calls                 one JSON object per line:
                                               {"time", "method", "args"}
  notification_driver.py invoke <id> <action>  emits ActionInvoked (a button or the body)
  notification_driver.py dismiss <id>          emits NotificationClosed, reason 2 (the user)
"""
import json
import sys

import dbus

BUS_NAME = 'org.freedesktop.Notifications'
PATH = '/org/freedesktop/Notifications'
MOCK = 'org.freedesktop.DBus.Mock'


def plain(value):
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.String, str)):
        return str(value)
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (int, dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32,
                          dbus.Int64, dbus.UInt64)):
        return int(value)
    return str(value)


def main(argv):
    mock = dbus.Interface(dbus.SessionBus().get_object(BUS_NAME, PATH), MOCK)
    if argv[1] == 'calls':
        for time, method, args in mock.GetCalls():
            print(json.dumps({'time': int(time), 'method': str(method), 'args': plain(args)}))
    elif argv[1] == 'invoke':
        mock.EmitSignal(BUS_NAME, 'ActionInvoked', 'us',
                        [dbus.UInt32(int(argv[2])), argv[3]])
    elif argv[1] == 'dismiss':
        mock.EmitSignal(BUS_NAME, 'NotificationClosed', 'uu',
                        [dbus.UInt32(int(argv[2])), dbus.UInt32(2)])
    else:
        sys.exit('unknown command ' + argv[1])


if __name__ == '__main__':
    main(sys.argv)
