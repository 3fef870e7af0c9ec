"""An application that cannot be imported, to test restarts of failing workers."""
raise ImportError("this module fails on purpose")
