#!/usr/bin/python3
"""A Secret Service that asks and never gets an answer, for the tests of the
keychain's deadlines and of the login window while the keyring prompts.

It replays what gnome-keyring 42.1 (Debian 12) did on a private session bus
under Xvfb with its prompter (gcr-prompter) showing, watched with
dbus-monitor: secret_service_recordings/new-keyring.txt (no login keyring
yet: "Choose password for new keyring") and locked-keyring.txt (a login
keyring that is locked: the unlock prompt). In both, Prompt.Prompt returns at
once and Completed comes only when somebody answers the dialog; a client that
cancels calls Prompt.Dismiss, and the keyring then emits Completed(true, ...)
and answers. Nobody answers here, so Completed comes only after a Dismiss.

Not replayed: the encrypted session. The real keyring accepted the
"dh-ietf1024-sha256-aes128-cbc-pkcs7" session; this one refuses it with
NotSupported, as a keyring without it does, and libsecret then opens the
"plain" session (so a secret reaches this mock unencrypted; it refuses the
item, as the keyring did).

Usage: secret_service_mock.py new-keyring|locked-keyring [RELEASE_SECONDS]
(the scenario to start with).
Starts a private session bus (dbusmock's, no service activation) with the
service on it and prints "address <bus address>". RELEASE_SECONDS (a safety
net for tests, not the keyring's behaviour): a prompt left pending that long
ends the mock, and with it the bus, so that a client blocked on the prompt
is released and its test fails instead of hanging. Then reads commands from
standard input, one per line, each answered with one line:

  calls            "ok" and the service's method calls so far, in order,
                   comma-separated
  prompts          "ok" and each prompt object with its calls:
                   "p1:Prompt,Dismiss u1:Prompt"
  scenario NAME    behaves as in the other recording from now on
  dismiss silent   a later Dismiss is not answered: the service hangs for
                   5 s (a keyring that does not answer; not recorded)
  dismiss answered Dismiss answered as recorded again
  quit             ends everything (so does the end of standard input)
"""

import os
import select
import shutil
import subprocess
import sys
import time

import dbus
import dbusmock

NAME = 'org.freedesktop.secrets'
ROOT = '/org/freedesktop/secrets'
SERVICE = 'org.freedesktop.Secret.Service'
COLLECTION = 'org.freedesktop.Secret.Collection'
PROMPT = 'org.freedesktop.Secret.Prompt'
SESSION = 'org.freedesktop.Secret.Session'
ALIAS = ROOT + '/aliases/default'
LOGIN = ROOT + '/collection/login'

SCENARIOS = ('new-keyring', 'locked-keyring')
# Whether Dismiss goes unanswered (a keyring that hangs; not recorded).
DISMISS_SILENT = [False]


def dismiss_code():
    """Dismiss as the keyring answered it: Completed(dismissed=true, result)
    first, then the reply. Silent: the service hangs for 5 s instead."""
    if DISMISS_SILENT[0]:
        return 'import time; time.sleep(5)'
    return ("self.EmitSignal('org.freedesktop.Secret.Prompt', 'Completed', 'bv', "
            "[True, self.dismissed_result])")


def prompt_code(prefix, result):
    """Method code that makes the next prompt object (a prompt that waits
    for an answer nobody gives) and sets `path` to it."""
    methods = [('Prompt', 's', '', ''), ('Dismiss', '', '', dismiss_code())]
    return f'''
count = sum(1 for p in objects if p.startswith('{ROOT}/prompt/{prefix}')) + 1
path = '{ROOT}/prompt/{prefix}%d' % count
self.AddObject(path, '{PROMPT}', {{}}, {methods!r})
objects[path].dismissed_result = {result}
'''


def configure(bus, scenario):
    """Makes the service behave as the keyring did in `scenario`."""
    root = dbus.Interface(bus.get_object(NAME, ROOT), dbusmock.MOCK_IFACE)
    collections = [LOGIN] if scenario == 'locked-keyring' else []
    collections.append(ROOT + '/collection/session')
    root.UpdateProperties(SERVICE, {'Collections': dbus.Array(collections, signature='o')})
    if scenario == 'new-keyring':
        # No default collection: creating the item fails, and the collection
        # libsecret then creates needs its password chosen in a prompt.
        root.AddMethods(SERVICE, [
            ('Unlock', 'ao', 'aoo', "ret = (dbus.Array([], signature='o'), dbus.ObjectPath('/'))"),
            ('CreateCollection', 'a{sv}s', 'oo',
             prompt_code('p', "dbus.ObjectPath('/', variant_level=1)") +
             "ret = (dbus.ObjectPath('/'), dbus.ObjectPath(path))"),
        ])
        alias_error = ("raise dbus.exceptions.DBusException("
                       f"'Object does not exist at path \u201c{LOGIN}\u201d', "
                       "name='org.freedesktop.DBus.Error.UnknownMethod')")
    else:
        # The login collection is locked: creating the item fails, and
        # unlocking it needs its password in a prompt.
        root.AddMethods(SERVICE, [
            ('Unlock', 'ao', 'aoo',
             "if not args[0]:\n"
             "    ret = (dbus.Array([], signature='o'), dbus.ObjectPath('/'))\n"
             "else:\n" +
             ''.join('    ' + line + '\n' for line in prompt_code(
                 'u', "dbus.Array([], signature='o', variant_level=1)").strip().splitlines()) +
             "    ret = (dbus.Array([], signature='o'), dbus.ObjectPath(path))"),
        ])
        alias_error = ("raise dbus.exceptions.DBusException("
                       "'Cannot create an item in a locked collection', "
                       "name='org.freedesktop.Secret.Error.IsLocked')")
    alias = dbus.Interface(bus.get_object(NAME, ALIAS), dbusmock.MOCK_IFACE)
    alias.AddMethod(COLLECTION, 'CreateItem', 'a{sv}(oayays)b', 'oo', alias_error)


def serve(case, scenario, release, servers):
    """Runs the service and its commands until told to stop."""
    address = os.environ['DBUS_SESSION_BUS_ADDRESS']
    servers.append(case.spawn_server(NAME, ROOT, SERVICE, stdout=subprocess.DEVNULL))
    bus = case.get_dbus()
    root = dbus.Interface(bus.get_object(NAME, ROOT), dbusmock.MOCK_IFACE)
    root.AddProperties(SERVICE, {'Collections': dbus.Array([], signature='o')})
    root.AddMethods(SERVICE, [
        ('OpenSession', 'sv', 'vo',
         "if args[0] != 'plain':\n"
         "    raise dbus.exceptions.DBusException('Algorithm is not supported',\n"
         "        name='org.freedesktop.DBus.Error.NotSupported')\n"
         f"self.AddObject('{ROOT}/session/s1', '{SESSION}', {{}}, [('Close', '', '', '')])\n"
         f"ret = (dbus.String('', variant_level=1), dbus.ObjectPath('{ROOT}/session/s1'))"),
        # Nothing of ours is stored yet: no unlocked and no locked items.
        ('SearchItems', 'a{ss}', 'aoao',
         "ret = (dbus.Array([], signature='o'), dbus.Array([], signature='o'))"),
    ])
    root.AddObject(ALIAS, COLLECTION, {}, [])
    configure(bus, scenario)
    current = [scenario]

    print('address ' + address, flush=True)

    def mock_at(path):
        return dbus.Interface(bus.get_object(NAME, path), dbusmock.MOCK_IFACE)

    def prompt_paths():
        found = []
        for prefix in ('p', 'u'):
            n = 1
            while True:
                path = f'{ROOT}/prompt/{prefix}{n}'
                try:
                    mock_at(path).GetCalls()
                except dbus.exceptions.DBusException:
                    break
                found.append(path)
                n += 1
        return found

    def prompt_calls():
        return [(p, [str(c[1]) for c in mock_at(p).GetCalls()]) for p in prompt_paths()]

    pending_since = None
    while True:
        ready, _, _ = select.select([sys.stdin], [], [], 0.2)
        if release:
            waiting = any('Prompt' in calls and 'Dismiss' not in calls
                          for _, calls in prompt_calls())
            if not waiting:
                pending_since = None
            elif pending_since is None:
                pending_since = time.monotonic()
            elif time.monotonic() - pending_since > release:
                print('released: a prompt was left pending', file=sys.stderr, flush=True)
                break
        if not ready:
            continue
        line = sys.stdin.readline()
        if not line:
            break
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == 'calls':
                calls = mock_at(ROOT).GetCalls()
                print('ok ' + ','.join(str(c[1]) for c in calls), flush=True)
            elif words[0] == 'prompts':
                print('ok ' + ' '.join(p.rsplit('/', 1)[1] + ':' + ','.join(calls)
                                       for p, calls in prompt_calls()), flush=True)
            elif words[0] == 'scenario' and len(words) == 2 and words[1] in SCENARIOS:
                current[0] = words[1]
                configure(bus, words[1])
                print('ok', flush=True)
            elif words[0] == 'dismiss' and len(words) == 2:
                DISMISS_SILENT[0] = words[1] == 'silent'
                configure(bus, current[0])
                for path in prompt_paths():
                    mock_at(path).AddMethod(PROMPT, 'Dismiss', '', '', dismiss_code())
                print('ok', flush=True)
            elif words[0] == 'quit':
                break
            else:
                print('error unknown command', flush=True)
        except Exception as e:  # pylint: disable=broad-except
            print('error ' + str(e).replace('\n', ' '), flush=True)


def main():
    scenario = sys.argv[1] if len(sys.argv) > 1 else 'new-keyring'
    release = float(sys.argv[2]) if len(sys.argv) > 2 else 0
    if scenario not in SCENARIOS:
        print('error unknown scenario ' + scenario, flush=True)
        return
    case = dbusmock.DBusTestCase
    case.start_session_bus()
    servers = []
    try:
        serve(case, scenario, release, servers)
    finally:
        for server in servers:
            if server.poll() is None:
                server.terminate()
                server.wait()
        case.stop_dbus(case.session_bus_pid)
        # The bus configuration dbusmock wrote for it.
        datadir = getattr(case, '_DBusTestCase__datadir', None)
        if datadir:
            shutil.rmtree(datadir, ignore_errors=True)

if __name__ == '__main__':
    main()
