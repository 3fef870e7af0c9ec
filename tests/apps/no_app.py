"""A module without application, app, asgi or wsgi: a bare target naming it fails."""
handler = None
