"""Private module of Quillon, created by the extension module when it is
imported and registered in sys.modules (it is not an attribute of Quillon)."""

class InternalFailure(BaseException):
    """An internal failure of the Quillon engine; the message names it."""
