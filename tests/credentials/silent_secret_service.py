'''A Secret Service that takes every call and never answers it.

Loaded by python3-dbusmock as a template; it owns the keychain's bus name so
that nothing else is started in its place.
'''

BUS_NAME = 'org.freedesktop.secrets'
MAIN_OBJ = '/org/freedesktop/secrets'
MAIN_IFACE = 'org.freedesktop.Secret.Service'
SYSTEM_BUS = False

# Long enough to outlast any caller's time limit; the test ends the mock.
SILENCE = 'time.sleep(3600)'


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('OpenSession', 'sv', 'vo', SILENCE),
        ('SearchItems', 'a{ss}', 'aoao', SILENCE),
        ('Unlock', 'ao', 'aoo', SILENCE),
        ('GetSecrets', 'aoo', 'a{o(oayays)}', SILENCE),
        ('ReadAlias', 's', 'o', SILENCE),
        ('CreateCollection', 'a{sv}s', 'oo', SILENCE),
    ])
